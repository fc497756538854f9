// The application host against a real etcd: registration, deregistration, re-registration.

#include "service/app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "common/json.h"

#include "service/app/endpoints.h"
#include "service/app/registrar.h"

namespace service::app {
namespace {

using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("SVC_TEST_ETCD_ENDPOINT");
    if (endpoint == nullptr) GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set";
    config::EtcdSettings settings;
    settings.Endpoints = {endpoint};
    settings.DialTimeout = 3;
    auto client = etcd::NewConn(settings);
    ASSERT_TRUE(client.ok()) << client.error().Error();
    etcd_ = *client;
    config_.ServerName = "app-test-" + std::to_string(getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    config_.Server.HTTP.Host = "127.0.0.1";
    config_.Server.GRPC.Host = "127.0.0.1";
  }
  void TearDown() override {
    if (etcd_) (void)etcd_->Delete(Ctx(), Prefix(), true);
  }

  static common::Context Ctx() { return common::Context().WithTimeout(5s); }
  std::string Prefix() const { return std::string(kRegistryPrefix) + config_.ServerName + "/"; }

  std::vector<ServiceInstance> Registered() {
    std::vector<ServiceInstance> out;
    auto got = etcd_->Get(Ctx(), Prefix(), true);
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return out;
    for (const auto& kv : got->kvs) {
      ServiceInstance instance;
      EXPECT_TRUE(common::json::Unmarshal(kv.value, instance).ok());
      EXPECT_EQ(kv.key, Prefix() + instance.id);
      out.push_back(instance);
    }
    return out;
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  etcd::ClientSharedPtr etcd_;
  config::Config config_;
};

TEST_F(AppTest, RegistersThePrimaryAndOneInstancePerExtraHost) {
  config_.Server.Metadata = {{"zone", "a"}};
  config_.Endpoints = {{{{"k", "v"}}, "10.9.8.7"}, {{}, ""}, {{}, "fd00::1"}};
  auto stop = InitApp(etcd_, Http{}, Grpc{}, config_);
  ASSERT_TRUE(stop.ok()) << stop.error().Error();

  auto instances = Registered();
  ASSERT_EQ(instances.size(), 3u);
  const ServiceInstance* primary = nullptr;
  for (const auto& i : instances) {
    if (i.metadata.count("zone")) primary = &i;
  }
  ASSERT_NE(primary, nullptr);
  ASSERT_EQ(primary->endpoints.size(), 2u);
  auto http_port = EndpointPort(primary->endpoints, {"http"});
  auto grpc_port = EndpointPort(primary->endpoints, {"grpc"});
  ASSERT_TRUE(http_port && grpc_port);
  EXPECT_EQ(primary->endpoints[0], "http://127.0.0.1:" + std::to_string(*http_port));
  EXPECT_EQ(primary->id.size(), 36u);
  std::set<std::string> extra_endpoints;
  std::set<std::string> ids;
  for (const auto& i : instances) {
    ids.insert(i.id);
    if (&i == primary) continue;
    EXPECT_EQ(i.name, config_.ServerName);
    for (const auto& e : i.endpoints) extra_endpoints.insert(e);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(extra_endpoints,
            (std::set<std::string>{"http://10.9.8.7:" + std::to_string(*http_port),
                                   "grpc://10.9.8.7:" + std::to_string(*grpc_port),
                                   "http://[fd00::1]:" + std::to_string(*http_port),
                                   "grpc://[fd00::1]:" + std::to_string(*grpc_port)}));

  (*stop)();
  // The primary's key goes at once; the extra instances lapse with their leases.
  auto after = Registered();
  EXPECT_EQ(after.size(), 2u);
  for (const auto& i : after) EXPECT_EQ(i.metadata.count("zone"), 0u);
}

TEST_F(AppTest, RegistersAgainWhenTheLeaseIsRevokedFromOutside) {
  auto stop = InitApp(etcd_, Http{}, Grpc{}, config_);
  ASSERT_TRUE(stop.ok()) << stop.error().Error();
  auto got = etcd_->Get(Ctx(), Prefix(), true);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs.size(), 1u);
  int64_t lease = got->kvs[0].lease;
  std::string key = got->kvs[0].key;
  ASSERT_TRUE(etcd_->Revoke(Ctx(), lease).ok());
  EXPECT_TRUE(WaitFor(
      [&] {
        auto again = etcd_->Get(Ctx(), key);
        return again.ok() && again->kvs.size() == 1 && again->kvs[0].lease != lease;
      },
      10s));
  (*stop)();
}

TEST_F(AppTest, RefusesToStartWithoutANameOrWithAnUnknownMode) {
  config_.ServerName = "";
  auto unnamed = InitApp(etcd_, Http{}, Grpc{}, config_);
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().Error(), "服务名为空");
  config_.ServerName = "x";
  config_.RunMode = "production";
  auto bad_mode = InitApp(etcd_, Http{}, Grpc{}, config_);
  ASSERT_FALSE(bad_mode.ok());
  EXPECT_NE(bad_mode.error().Error().find("production"), std::string::npos);
}

}  // namespace
}  // namespace service::app
