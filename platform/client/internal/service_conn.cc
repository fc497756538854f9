/*
 * Implements ServiceConn. Connect asks the registry for a resolver. Pick reads that resolver's
 * current instance list, keeps the instances whose metadata pass MatchNode against the
 * connection's match map, and lets the weighted round robin choose one of them. EndpointFor then
 * returns the cached channel and stubs for the chosen address. connect_mu_ serialises Connect and
 * Close, while mu_ guards the resolver, the closed flag and the endpoint cache; mu_ is not held
 * across the registry call or the resolver's Close. After Close, Connect is refused and Pick
 * fails.
 */
#include "platform/client/internal/service_conn.h"

#include <utility>
#include <vector>

#include "service/grpc/status_name.h"
#include "service/logger/logger.h"

namespace platform::internal {

namespace {

using service::logger::internal::MutexLock;

// Trace id plus the time left before the deadline in milliseconds, which is negative once it has
// passed, or <nil> without a deadline, e.g. "{trace_id:abc deadline:250ms}".
std::string ContextText(const common::Context& ctx) {
  std::string text = "{trace_id:" + ctx.TraceId() + " deadline:";
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - common::Context::Clock::now());
    text += std::to_string(left.count()) + "ms";
  } else {
    text += "<nil>";
  }
  return text + "}";
}

}  // namespace

std::string StatusText(const grpc::Status& status) {
  return common::Sprintf("rpc error: code = %s desc = %s",
                         service::grpcserver::StatusCodeName(status.error_code()),
                         status.error_message());
}

// StringMap is a std::map, so the keys come out sorted: {b:2, a:1} gives "map[a:1 b:2]", and an
// empty map gives "map[]".
std::string MapText(const StringMap& map) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) text += ' ';
    first = false;
    text += k;
    text += ':';
    text += v;
  }
  return text + "]";
}

// An unknown service name returns a Stubs with every member null.
Stubs MakeStubs(const std::string& service_name, const std::shared_ptr<grpc::Channel>& channel) {
  Stubs stubs;
  if (service_name == "spm") {
    stubs.spm_user = spm::UserService::NewStub(channel);
  } else if (service_name == "core") {
    stubs.core_app = core::AppService::NewStub(channel);
    stubs.core_user = core::UserService::NewStub(channel);
    stubs.core_log = core::LogService::NewStub(channel);
    stubs.core_table_schema = core::TableSchemaService::NewStub(channel);
    stubs.core_table_data = core::TableDataService::NewStub(channel);
    stubs.core_dept = core::DeptService::NewStub(channel);
    stubs.core_system_variable = core::SystemVariableService::NewStub(channel);
  } else if (service_name == "flow") {
    stubs.flow = flow::FlowService::NewStub(channel);
  } else if (service_name == "flow-engine") {
    stubs.engine = engine::EngineService::NewStub(channel);
  }
  return stubs;
}

ServiceConn::ServiceConn(std::string name, StringMap match, Registry& registry)
    : name_(std::move(name)), match_(std::move(match)), registry_(registry) {}

ServiceConn::~ServiceConn() { (void)Close(); }

// The already-connected and closed checks run under mu_, but the registry call runs without mu_,
// so Connected and Pick do not wait on it. connect_mu_, held throughout, keeps a second Connect
// from resolving at the same time.
common::Status ServiceConn::Connect(const std::string& config_text) {
  MutexLock connect_lock(&connect_mu_);
  {
    MutexLock lock(&mu_);
    if (resolver_) return common::OkStatus();
    if (closed_) return common::Errorf("连接服务(%s)失败: 客户端已关闭", name_);
  }
  service::logger::Infof("grpc client connect service: %s, config: %s", name_, config_text);
  auto resolver = registry_.Resolve(name_);
  // resolver_ stays null on failure, so the next Connect tries again; the cause is kept in ERR.
  if (!resolver.ok()) {
    auto error = common::Errorf("连接服务(%s)失败: %s", name_, resolver.error().Error());
    error.ERR = std::make_shared<const common::Error>(resolver.error());
    return error;
  }
  MutexLock lock(&mu_);
  resolver_ = std::move(resolver).value();
  return common::OkStatus();
}

bool ServiceConn::Connected() const {
  MutexLock lock(&mu_);
  return resolver_ != nullptr;
}

// The resolver pointer is copied under mu_, so a concurrent Close cannot destroy the resolver
// while this call still uses it.
common::Result<EndpointPtr> ServiceConn::Pick(const common::Context& ctx) {
  std::shared_ptr<Resolver> resolver;
  {
    MutexLock lock(&mu_);
    resolver = resolver_;
  }
  if (!resolver) {
    return common::PlainError(
        StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection closed")));
  }
  InstanceListPtr list = resolver->Instances();

  // The Enabled check skips formatting every instance's metadata when info logging is off.
  if (service::logger::Enabled(service::logger::Level::kInfo)) {
    service::logger::Infof("grpc client context: %+v metadata %+v", ContextText(ctx),
                           MapText(match_));
    for (const auto& instance : *list) {
      service::logger::Infof("grpc client metadata nodes, Scheme: %s, Metadata: %+v, Address: %s",
                             "grpc", MapText(instance.metadata), instance.address);
    }
  }
  // These pointers point into *list, which stays alive because `list` holds it until EndpointFor
  // returns.
  std::vector<const Instance*> passing;
  passing.reserve(list->size());
  for (const auto& instance : *list) {
    if (MatchNode(match_, instance.metadata)) passing.push_back(&instance);
  }
  if (passing.empty()) {
    return common::PlainError(StatusText(grpc::Status(
        grpc::StatusCode::UNAVAILABLE, "no instance of service " + name_ + " is available")));
  }
  // The balancer's answer is used as an index into `passing`, so it must lie in [0,
  // passing.size()).
  const Instance& chosen = *passing[balancer_.Pick(passing)];
  return EndpointFor(chosen, list);
}

// A list pointer that differs from the last one seen triggers a scan that erases cached endpoints
// whose address is absent from the new list. Endpoints already handed out stay alive through their
// shared_ptr.
EndpointPtr ServiceConn::EndpointFor(const Instance& instance, const InstanceListPtr& list) {
  MutexLock lock(&mu_);
  if (list != seen_list_) {
    // Channels of addresses that left the registry are dropped with the list that lost them.
    seen_list_ = list;
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      bool present = false;
      for (const auto& i : *list) present = present || i.address == it->first;
      it = present ? std::next(it) : endpoints_.erase(it);
    }
  }
  // operator[] inserts an empty slot for a new address, so the channel and stubs are created on
  // the first pick of that address and reused afterwards.
  auto& slot = endpoints_[instance.address];
  if (!slot) {
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->address = instance.address;
    endpoint->channel = grpc::CreateChannel(instance.address, grpc::InsecureChannelCredentials());
    endpoint->stubs = MakeStubs(name_, endpoint->channel);
    slot = std::move(endpoint);
  }
  return slot;
}

// closed_ makes every later Connect fail, and clearing resolver_ makes Pick fail with "connection
// closed".
common::Status ServiceConn::Close() {
  MutexLock connect_lock(&connect_mu_);
  std::shared_ptr<Resolver> resolver;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    resolver = std::move(resolver_);
    endpoints_.clear();
    seen_list_.reset();
  }
  // The resolver is closed outside mu_, so a slow cancel does not hold up Connected or Pick.
  if (resolver) resolver->Close();
  return common::OkStatus();
}

// Without a resolver this returns an empty list rather than null.
InstanceListPtr ServiceConn::InstancesForTest() const {
  std::shared_ptr<Resolver> resolver;
  {
    MutexLock lock(&mu_);
    resolver = resolver_;
  }
  return resolver ? resolver->Instances() : std::make_shared<InstanceList>();
}

}  // namespace platform::internal
