#include "driver/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace driver::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drv-config-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Loads with the given environment only and a store of the test's own.
common::Result<Config> LoadIsolated(const std::string& path, service::config::Environment env = {},
                                    service::config::DocumentReader reader = {}) {
  service::config::SettingsStore store;
  LoadOptions options;
  options.env = std::move(env);
  options.store = &store;
  options.etcd_reader = std::move(reader);
  return Load(path, options);
}

std::string Printed(const Config& config) {
  std::ostringstream out;
  PrintWithJSON(config, out);
  return out.str();
}

constexpr const char* kYaml = R"(App:
  ServerName: driver
  Log:
    Level: 4
  Redis:
    Addrs: [127.0.0.1:6379]
    Password: ENC(cmVkaXMtcHc=)
Operation:
  Host: ops:10088
Service:
  CloseDriverInstruct: "true"
)";

TEST(LoadTest, ExampleConfigurationLoads) {
  auto config = LoadIsolated(SVC_EXAMPLE_CONFIG);
  ASSERT_TRUE(config.ok()) << config.error().Error();
  EXPECT_EQ(config->App.ServerName, "driver");
  EXPECT_EQ(config->App.RunMode, "debug");
  EXPECT_EQ(config->App.Database.DBType, "sqlite3");
  EXPECT_EQ(config->App.Database.Sqlite3.Path, "./data/driver.db");
  EXPECT_EQ(config->App.Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
  EXPECT_EQ(config->App.Etcd.Endpoints, std::vector<std::string>{"127.0.0.1:2379"});
  EXPECT_EQ(config->App.Log.Level, 4);
  EXPECT_FALSE(config->App.PrintConfig);
  EXPECT_TRUE(config->App.JWTAuth.SigningKey.empty());
  EXPECT_TRUE(config->Operation.PrivateKey.empty());
}

TEST(LoadTest, DecodesTheDriverSectionsAndKeepsOperationDefaultsEmpty) {
  TempDir dir;
  auto config = LoadIsolated(dir.Write("config.yaml", kYaml));
  ASSERT_TRUE(config.ok()) << config.error().Error();
  EXPECT_EQ(config->App.Redis.Password, "redis-pw");
  EXPECT_EQ(config->Operation.Host, "ops:10088");
  EXPECT_EQ(config->Operation.Schema, "");  // the backend client applies "http"
  EXPECT_TRUE(config->Service.CloseDriverInstruct);
  EXPECT_FALSE(config->Service.CloseLogWithService);
}

TEST(LoadTest, ServiceTimeoutDefaultsTo60) {
  struct Case {
    const char* service;
    int64_t want;
  };
  const Case cases[] = {{"", 60},
                        {"Service:\n  Timeout: 0\n", 60},
                        {"Service:\n  Timeout: 5\n", 5},
                        {"service:\n  timeout: \"7\"\n", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    TempDir dir;
    auto config = LoadIsolated(dir.Write("config.yaml", std::string("App: {}\n") + c.service));
    ASSERT_TRUE(config.ok()) << config.error().Error();
    EXPECT_EQ(config->Service.Timeout, c.want);
  }
}

TEST(LoadTest, EnvironmentOverridesKeysSpelledLikeTheFile) {
  struct Case {
    const char* name;
    int64_t want;
  };
  const Case cases[] = {{"App.Log.Level", 5}, {"app.log.level", 4}, {"App.Log.level", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto config = LoadIsolated(dir.Write("config.yaml", kYaml), {{c.name, "5"}});
    ASSERT_TRUE(config.ok()) << config.error().Error();
    EXPECT_EQ(config->App.Log.Level, c.want);
  }
}

TEST(LoadTest, EnvironmentTextInPlaceOfASectionIsAShapeError) {
  TempDir dir;
  auto config = LoadIsolated(dir.Write("config.yaml", kYaml), {{"App.Log", "5"}});
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().Error(), HasSubstr("App.Log: expected a section, got text \"5\""));
}

TEST(LoadTest, FormatFollowsTheExtension) {
  TempDir dir;
  auto yml = LoadIsolated(dir.Write("config.yml", kYaml));
  ASSERT_FALSE(yml.ok());
  EXPECT_EQ(yml.error().Error(),
            "config local load err, unsupported key: " + dir.Path("config.yml") + " format: yml");

  auto yaml = LoadIsolated(dir.Write("config.yaml", kYaml));
  ASSERT_TRUE(yaml.ok()) << yaml.error().Error();
  auto json = LoadIsolated(dir.Write("config.json", R"j({
    "App": {"ServerName": "driver", "Log": {"Level": 4},
            "Redis": {"Addrs": ["127.0.0.1:6379"], "Password": "ENC(cmVkaXMtcHc=)"}},
    "Operation": {"Host": "ops:10088"}, "Service": {"CloseDriverInstruct": true}})j"));
  ASSERT_TRUE(json.ok()) << json.error().Error();
  auto xml = LoadIsolated(dir.Write("config.xml", R"(<config>
    <App><ServerName>driver</ServerName><Log><Level>4</Level></Log>
      <Redis><Addrs>127.0.0.1:6379</Addrs><Password>ENC(cmVkaXMtcHc=)</Password></Redis></App>
    <Operation><Host>ops:10088</Host></Operation>
    <Service><CloseDriverInstruct>true</CloseDriverInstruct></Service></config>)"));
  ASSERT_TRUE(xml.ok()) << xml.error().Error();

  for (Config* c : {&*yaml, &*json, &*xml}) c->App.PrintConfig = true;
  EXPECT_EQ(Printed(*json), Printed(*yaml));
  EXPECT_EQ(Printed(*xml), Printed(*yaml));
  EXPECT_EQ(json->App.Redis.Password, "redis-pw");
  EXPECT_EQ(xml->App.Redis.Password, "redis-pw");
}

TEST(LoadTest, FailuresGiveOneMessageNamingTheFileAndTheCause) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {dir.Path("absent.yaml"),
       "config local load err, open " + dir.Path("absent.yaml") + ": No such file or directory"},
      {dir.Write("broken.yaml", "App: {ServerName: [x\n"),
       "config local load err, parse " + dir.Path("broken.yaml") + ": "},
      {dir.Write("shape.yaml", "Service:\n  Timeout: soon\n"),
       "config local scan err, decode settings from " + dir.Path("shape.yaml") +
           " and the environment: Service.Timeout: cannot decode text \"soon\" as an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto config = LoadIsolated(c.path);
    ASSERT_FALSE(config.ok());
    EXPECT_THAT(config.error().Error(), StartsWith(c.want));
  }
}

TEST(LoadTest, EtcdDocumentsFillWhatTheFileLeavesOut) {
  TempDir dir;
  auto path = dir.Write("config.yaml",
                        "App:\n  ServerName: from-file\n  EtcdConfig: /kelvra/driver\n"
                        "  Etcd:\n    Endpoints: 127.0.0.1:2379\n");
  std::string asked;
  auto reader =
      [&](const service::config::EtcdSettings&,
          const std::string& prefix) -> common::Result<std::vector<service::config::Document>> {
    asked = prefix;
    return std::vector<service::config::Document>{
        {prefix + "/driver.yaml", "App:\n  ServerName: from-etcd\n  RunMode: release\n"}};
  };
  auto config = LoadIsolated(path, {}, reader);
  ASSERT_TRUE(config.ok()) << config.error().Error();
  EXPECT_EQ(asked, "/kelvra/driver");
  EXPECT_EQ(config->App.ServerName, "from-file");
  EXPECT_EQ(config->App.RunMode, "release");

  auto no_key = LoadIsolated(
      dir.Write("nokey.yaml", "App:\n  Etcd:\n    Endpoints: [127.0.0.1:2379]\n"), {}, reader);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Error(), "get etcd config err, path invalid");
}

TEST(PrintWithJSONTest, PrintsIndentedJsonWithSecretsMasked) {
  Config config;
  config.App.PrintConfig = true;
  config.App.ServerName = "driver";
  config.App.Etcd.Password = "secret-etcd";
  config.App.Database.MySQL.Password = "secret-mysql";
  config.App.Database.Postgres.Password = "secret-pg";
  config.App.JWTAuth.SigningKey = "secret-jwt";
  config.App.Redis.Password = "secret-redis";
  config.App.API.SK = "secret-sk";
  config.Operation.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----secret";
  config.Service.Timeout = 60;

  std::string out = Printed(config);
  for (const char* secret : {"secret-etcd", "secret-mysql", "secret-pg", "secret-jwt",
                             "secret-redis", "secret-sk", "BEGIN RSA"}) {
    EXPECT_THAT(out, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(out, StartsWith("{\n \"App\": {\n  \"ServerName\": \"driver\",\n"));
  EXPECT_THAT(out, HasSubstr("\n \"Operation\": {\n  \"Schema\": \"\",\n  \"Host\": \"\",\n"
                             "  \"PrivateKey\": \"******\"\n },\n"));
  EXPECT_THAT(out, HasSubstr("\n \"Service\": {\n  \"Timeout\": 60,\n"));
  EXPECT_THAT(out, ::testing::EndsWith("}\n}\n"));

  config.App.PrintConfig = false;
  EXPECT_EQ(Printed(config), "");
}

TEST(MustLoadTest, LoadsOnceAndIgnoresLaterCalls) {
  TempDir dir;
  MustLoad(dir.Write("config.yaml", "App:\n  ServerName: first\n"));
  EXPECT_EQ(Get().App.ServerName, "first");
  EXPECT_EQ(Get().Service.Timeout, 60);
  MustLoad(dir.Path("absent.yaml"));  // would end the process if it ran
  EXPECT_EQ(Get().App.ServerName, "first");
}

}  // namespace
}  // namespace driver::config
