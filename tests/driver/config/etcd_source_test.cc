// Configuration documents read from a real etcd, merged under the file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/etcd/client.h"
#include "service/etcd/document_reader.h"

#include "driver/config/config.h"

namespace {

// The test needs a live etcd at the endpoint named by SVC_TEST_ETCD_ENDPOINT and skips without
// one. The file sets ServerName and points EtcdConfig at the prefix. The etcd document sets
// ServerName, RunMode and Service.Timeout. The three checks at the end show the file winning on
// the shared key while etcd fills in the keys the file leaves out.
TEST(EtcdConfigSourceTest, FileWinsOverEtcdDocumentsWhichFillTheRest) {
  const char* endpoint = std::getenv("SVC_TEST_ETCD_ENDPOINT");
  if (endpoint == nullptr) GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set";
  service::config::EtcdSettings etcd;
  etcd.Endpoints = {endpoint};
  etcd.DialTimeout = 3;
  auto client = service::etcd::NewConn(etcd);
  ASSERT_TRUE(client.ok()) << client.error().Error();
  // The process id keeps the keys of concurrent runs against the same etcd apart.
  std::string prefix = "/kelvra-test/config-" + std::to_string(getpid());
  common::Context ctx = common::Context().WithTimeout(std::chrono::seconds(5));
  ASSERT_TRUE(
      (*client)
          ->Put(ctx, prefix + "/driver.yaml",
                "App:\n  ServerName: from-etcd\n  RunMode: release\nService:\n  Timeout: 7\n")
          .ok());
  // A key without an extension contributes nothing.
  ASSERT_TRUE((*client)->Put(ctx, prefix + "/notes", "App: {ServerName: ignored}").ok());

  auto dir = std::filesystem::temp_directory_path() / ("etcd-source-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yaml") << "App:\n  ServerName: from-file\n  EtcdConfig: " << prefix
                                     << "\n  Etcd:\n    Endpoints: [" << endpoint << "]\n";
  driver::config::LoadOptions options;
  options.env = service::config::Environment{};
  service::config::SettingsStore store;
  options.store = &store;
  options.etcd_reader = service::etcd::EtcdDocumentReader();
  auto loaded = driver::config::Load((dir / "config.yaml").string(), options);
  (void)(*client)->Delete(ctx, prefix, true);
  std::filesystem::remove_all(dir);

  // The checks come only after the keys under the prefix are deleted and the directory is removed,
  // so a failing check still leaves nothing behind.
  ASSERT_TRUE(loaded.ok()) << loaded.error().Error();
  EXPECT_EQ(loaded->App.ServerName, "from-file");
  EXPECT_EQ(loaded->App.RunMode, "release");
  EXPECT_EQ(loaded->Service.Timeout, 7);
}

}  // namespace
