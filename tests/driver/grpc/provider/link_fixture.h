#pragma once

// An in-process driver link: the gRPC server on a free loopback port with DriverProvider and a
// Driver, plus fakes of the instance store and the configuration push. Drivers are played by the
// SDK with scripted behaviours.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/executor/thread_pool.h"
#include "service/grpc/server.h"

#include "driver/bll/driver.h"
#include "driver/grpc/provider/driver_provider.h"

#include "tools/driver_sdk/driver_client.h"
#include "tools/driver_sim/behaviour.h"

namespace driver::provider::testing {

using namespace std::chrono_literals;

// Resolves lookups from a map keyed "project/id" under a mutex; a pair never added with Add gets a
// 400 error.
class FakeInstanceLookup : public InstanceLookup {
 public:
  common::Result<InstanceInfo> Get(const common::Context&, const std::string& project_id,
                                   const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = groups_.find(project_id + "/" + id);
    if (it == groups_.end()) return common::New400Response(130030011, "未查到对应的驱动实例");
    return InstanceInfo{id, it->second};
  }
  void Add(const std::string& project_id, const std::string& id, const std::string& group) {
    std::lock_guard lock(mu_);
    groups_[project_id + "/" + id] = group;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> groups_;
};

// Records every reload request in arrival order and always succeeds; Calls returns a copy taken
// under the lock, so tests can read it while streams keep calling.
class FakeReloader : public Reloader {
 public:
  struct Call {
    std::string location, project_id, group_id;
  };
  common::Status Reload(const common::Context&, const std::string& location,
                        const std::string& project_id, const std::string& group_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back({location, project_id, group_id});
    return common::OkStatus();
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// Builds a behaviour with only mode and result set, leaving the other fields at their defaults.
inline driver_sim::Behaviour Mode(std::string mode, common::json::Value result = nullptr) {
  driver_sim::Behaviour b;
  b.mode = std::move(mode);
  b.result = std::move(result);
  return b;
}

// Polls `condition` until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service ids used by tests must resolve to an instance of p1 before drivers connect.
    for (const char* id : {"s1", "s2", "s3"}) instances_.Add("p1", id, "group-1");
    StartServer();
  }
  void TearDown() override {
    // Clients go first, so their streams close against a still running server. The server then
    // stops with no grace period, and the pool stops last.
    drivers_.clear();
    server_->Stop(0ms);
    workers_.Stop();
  }

  void StartServer() {
    // auth_ is copied into deps_ on every start, so a test that sets auth_ and calls StartServer
    // again gets a provider using it.
    deps_.auth = auth_;
    // A replaced provider stays until the end: pool tasks of its last calls may still be
    // returning from it.
    if (provider_) retired_.push_back(std::move(provider_));
    provider_ = std::make_unique<DriverProvider>(deps_);
    // A port of 0 lets the system pick a free port, and target_ is built from the port actually
    // bound.
    server_ = std::make_unique<service::grpcserver::GrpcServer>(
        service::grpcserver::GrpcServerOptions{"127.0.0.1", 0, 0});
    server_->AddService(provider_.get());
    auto started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().Error();
    target_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  driver_sdk::Identity Identity(const std::string& service_id, const std::string& name = "Modbus",
                                const std::string& driver_type = "modbus",
                                const std::string& project = "p1") {
    return {project, driver_type, name, service_id};
  }

  // A simulated driver with `script`; kept until the test ends.
  driver_sdk::DriverClient& NewDriver(driver_sdk::Identity identity,
                                      const driver_sim::Script& script = {}) {
    driver_sdk::ConnectOptions options;
    options.target = target_;
    options.identity = std::move(identity);
    return NewDriver(std::move(options), script);
  }
  driver_sdk::DriverClient& NewDriver(driver_sdk::ConnectOptions options,
                                      const driver_sim::Script& script = {}) {
    // Clients are held through unique_ptr, so references returned to tests stay valid as the
    // vector grows.
    drivers_.push_back(std::make_unique<driver_sdk::DriverClient>(std::move(options)));
    // Scripted behaviours that answer late are scheduled on delays_.
    driver_sim::Apply(script, *drivers_.back(), delays_);
    return *drivers_.back();
  }

  bool Registered(const std::string& service_id) {
    // A service counts as registered while driver_'s service list finds its id.
    return driver_.Service().GetServiceById(service_id).ok();
  }

  common::Context Ctx(std::chrono::milliseconds timeout = 5s) {
    return common::Context().WithTimeout(timeout);
  }

  bll::Driver driver_{bll::DriverOptions{std::chrono::seconds(5)}};
  FakeInstanceLookup instances_;
  FakeReloader reloader_;
  service::executor::ThreadPool workers_{"driver-link-test", 4};
  service::grpcserver::UnaryChain chain_;
  const service::auth::Auther* auth_ = nullptr;
  // deps_ holds the members declared above it, so it must stay declared after them to be built
  // from initialised objects.
  DriverProviderDeps deps_{driver_, workers_, chain_, nullptr, &instances_, &reloader_};
  std::vector<std::unique_ptr<DriverProvider>> retired_;
  std::unique_ptr<DriverProvider> provider_;
  std::unique_ptr<service::grpcserver::GrpcServer> server_;
  std::string target_;
  driver_sim::DelayRunner delays_;
  std::vector<std::unique_ptr<driver_sdk::DriverClient>> drivers_;
};

}  // namespace driver::provider::testing
