// A driver's record update travels the whole way: the driver's UpdateTableData call over gRPC,
// the service's provider, the platform client found through etcd, and the platform simulator's
// data service, whose record changes.

#include "driver/router/platform_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "service/executor/thread_pool.h"
#include "service/grpc/server.h"
#include "service/logger/logger.h"

#include "platform/client/client.h"

#include "driver/bll/driver.h"
#include "driver/grpc/provider/driver_provider.h"

#include "tools/driver_sdk/driver_client.h"
#include "tools/platform_sim/simulator.h"

namespace driver::router {
namespace {

using std::chrono::seconds;

// Connects to etcd and starts the platform simulator, which registers under a per-test prefix. The
// platform client finds the simulator through that prefix, and `PlatformTables` wraps the client.
// The driver provider, given those tables, is served on a local gRPC server, and `driver_client_`
// calls it as a driver would.
class PlatformTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("SVC_TEST_ETCD_ENDPOINT");
    // An unset or empty endpoint skips the test instead of failing it.
    if (endpoint == nullptr || *endpoint == '\0') {
      GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set; start etcd with scripts/test-servers.sh";
    }
    // Discards log output during the test; `TearDown` restores it with nullptr.
    service::logger::SetOutputForTest([](std::string_view) {});
    service::etcd::ClientOptions etcd_options;
    etcd_options.endpoints = {endpoint};
    auto etcd = service::etcd::Client::Connect(etcd_options);
    ASSERT_TRUE(etcd.ok()) << etcd.error().Error();
    etcd_ = std::move(etcd).value();
    static std::atomic<int> counter{0};
    // The process id plus a counter shared by every test in the process gives each test its own
    // root. Registry keys therefore never collide across runs, and `TearDown` can delete the whole
    // root recursively.
    root_ = "/platform-tables-test/" + std::to_string(getpid()) + "-" + std::to_string(++counter);

    platform_sim::Options sim_options;
    sim_options.etcd_endpoints = {endpoint};
    sim_options.registry_prefix = root_ + "/microservices";
    // Seeds one access token for ak-1/sk-1, table t1, and record r1, which the test updates.
    auto sim = platform_sim::Simulator::Start(sim_options, nlohmann::json::parse(R"({
      "tokens": [{"ak": "ak-1", "sk": "sk-1", "accessToken": "tok", "expiresAt": 4102444800}],
      "tables": [{"id": "t1", "title": "Sensors"}],
      "records": {"t1": [{"id": "r1", "name": "Sensor 1", "temperature": 20}]}
    })"));
    ASSERT_TRUE(sim.ok()) << sim.error().Error();
    sim_ = std::move(sim).value();

    service::config::APIConfig api;
    api.Type = "tenant";
    // These credentials match the simulator's token entry.
    api.AK = "ak-1";
    api.SK = "sk-1";
    api.Timeout = 5;
    platform::ClientOptions client_options;
    // The same prefix the simulator registered under, so the client finds it through etcd.
    client_options.registry_prefix = sim_options.registry_prefix;
    auto client = platform::NewClient(etcd_, api, client_options);
    ASSERT_TRUE(client.ok()) << client.error().Error();
    platform_ = std::move(client).value();
    // `tables_` holds `*platform_.client`. It is declared after `platform_`, so it is destroyed
    // first.
    tables_ = std::make_unique<PlatformTables>(*platform_.client);

    provider::DriverProviderDeps deps{driver_, workers_, chain_};
    deps.tables = tables_.get();
    provider_ = std::make_unique<provider::DriverProvider>(deps);
    server_ = std::make_unique<service::grpcserver::GrpcServer>(
        service::grpcserver::GrpcServerOptions{"127.0.0.1", 0, 0});
    server_->AddService(provider_.get());
    ASSERT_TRUE(server_->Start().ok());
    driver_sdk::ConnectOptions options;
    options.target = "127.0.0.1:" + std::to_string(server_->port());
    options.identity = {"p1", "modbus", "Modbus", "s1"};
    driver_client_ = std::make_unique<driver_sdk::DriverClient>(options);
  }

  void TearDown() override {
    // Teardown runs in dependency order. The driver client closes before the server stops, with no
    // grace period. The platform client is cleaned up before the simulator goes, and the etcd keys
    // under `root_` are removed last.
    driver_client_.reset();
    if (server_) server_->Stop(std::chrono::milliseconds(0));
    workers_.Stop();
    if (platform_.cleanup) platform_.cleanup();
    sim_.reset();
    if (etcd_) {
      (void)etcd_->Delete(common::Context::Background().WithTimeout(seconds(5)), root_, true);
      (void)etcd_->Close();
    }
    service::logger::SetOutputForTest(nullptr);
  }

  service::etcd::ClientSharedPtr etcd_;
  std::string root_;
  std::unique_ptr<platform_sim::Simulator> sim_;
  platform::ClientHandle platform_;
  std::unique_ptr<PlatformTables> tables_;
  bll::Driver driver_;
  service::executor::ThreadPool workers_{"test-workers", 2};
  service::grpcserver::UnaryChain chain_;
  std::unique_ptr<provider::DriverProvider> provider_;
  std::unique_ptr<service::grpcserver::GrpcServer> server_;
  std::unique_ptr<driver_sdk::DriverClient> driver_client_;
};

TEST_F(PlatformTablesTest, DriversUpdateRecordsThroughThePlatform) {
  auto answer = driver_client_->UpdateTableData(
      "p1", R"({"table":"t1","id":"r1","data":{"temperature":21.5}})");
  ASSERT_TRUE(answer.ok()) << answer.status.error_message();
  EXPECT_TRUE(answer.response.status());
  EXPECT_EQ(answer.response.code(), 200);
  EXPECT_EQ(nlohmann::json::parse(answer.response.result()),
            nlohmann::json::parse(R"({"matchedCount":1,"modifiedCount":1})"));

  // The simulator records each call it received. Exactly one update must have arrived, carrying
  // project p1, a platform token, and the data unchanged.
  auto calls = sim_->CallsOf(platform_sim::kTableDataUpdate);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].project, "p1");
  EXPECT_FALSE(calls[0].authorization.empty()) << "the platform token travels with the call";
  EXPECT_EQ(calls[0].request["data"], nlohmann::json::parse(R"({"temperature":21.5})"));

  // The platform's refusal reaches the driver as the call's error.
  auto missing = driver_client_->UpdateTableData("p1", R"({"table":"t1","id":"nope","data":{}})");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.status.error_message().empty());
}

}  // namespace
}  // namespace driver::router
