#pragma once

// ServiceConn: the platform client's connection to one platform service, found by name in the
// registry. The connection is absent until Connect succeeds (a failed set-up is retried by the
// next caller); it then follows the service's instances and keeps one channel, with the call
// stubs of that service, per instance address. Owned by GrpcPlatformClient; every method may be
// called from any thread at once.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"

#include "service/logger/internal/mutex.h"

#include "platform/client/balancer.h"
#include "platform/client/registry.h"

#include "core/core.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "spm/spm.grpc.pb.h"

namespace platform::internal {

// The call stubs of one channel; only those of the channel's service are set.
struct Stubs {
  std::unique_ptr<spm::UserService::StubInterface> spm_user;
  std::unique_ptr<core::AppService::StubInterface> core_app;
  std::unique_ptr<core::UserService::StubInterface> core_user;
  std::unique_ptr<core::LogService::StubInterface> core_log;
  std::unique_ptr<core::TableSchemaService::StubInterface> core_table_schema;
  std::unique_ptr<core::TableDataService::StubInterface> core_table_data;
  std::unique_ptr<core::DeptService::StubInterface> core_dept;
  std::unique_ptr<core::SystemVariableService::StubInterface> core_system_variable;
  std::unique_ptr<flow::FlowService::StubInterface> flow;
  std::unique_ptr<engine::EngineService::StubInterface> engine;
};

// The stubs that a service name gets (none for services this system never calls).
Stubs MakeStubs(const std::string& service_name, const std::shared_ptr<grpc::Channel>& channel);

struct Endpoint {
  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  Stubs stubs;
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// Go's text of a gRPC status ("rpc error: code = Unavailable desc = ..."), the form the
// platform's peers log and compare.
std::string StatusText(const grpc::Status& status);

// "map[a:1 b:2]": a metadata map in the form the client's log lines use.
std::string MapText(const StringMap& map);

class ServiceConn {
 public:
  ServiceConn(std::string name, StringMap match, Registry& registry);
  ~ServiceConn();
  ServiceConn(const ServiceConn&) = delete;
  ServiceConn& operator=(const ServiceConn&) = delete;

  const std::string& name() const { return name_; }

  // Sets up the connection unless it is present; serialised, so at most one set-up succeeds.
  // `config_text` describes the client's settings for the log line (no secrets).
  common::Status Connect(const std::string& config_text);
  bool Connected() const;

  // An instance for one call: the node filter on instance metadata, then weighted round robin.
  // Fails with the text of an unavailable status when the connection is absent or no instance
  // passes.
  common::Result<EndpointPtr> Pick(const common::Context& ctx);

  // Stops following the registry and drops the channels; calls fail afterwards.
  common::Status Close();

  InstanceListPtr InstancesForTest() const;

 private:
  EndpointPtr EndpointFor(const Instance& instance, const InstanceListPtr& list);

  const std::string name_;
  const StringMap match_;
  Registry& registry_;

  service::logger::internal::Mutex connect_mu_;  // serialises Connect; taken before mu_
  mutable service::logger::internal::Mutex mu_;
  std::shared_ptr<Resolver> resolver_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  InstanceListPtr seen_list_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, EndpointPtr> endpoints_ ABSL_GUARDED_BY(mu_);

  WeightedRoundRobin balancer_;
};

}  // namespace platform::internal
