/*
 * Runs the simulated platform as a gRPC server. Each of the ten service classes forwards its
 * methods to Impl::Serve, except the engine's Run, which has its own path. Serve records the call,
 * applies any scripted fault for that method, and otherwise computes an Answer from the Fixture
 * under Impl's one mutex. Scripts come from Script or from the fixture's "faults" section, and a
 * load replaces fixture and scripts together. When etcd endpoints are given, Start registers the
 * server's address under each configured name on one lease kept alive by a background thread, and
 * Stop revokes it before shutting the server down.
 */
#include "tools/platform_sim/simulator.h"

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "common/json.h"

#include "api/api.pb.h"
#include "core/core.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "flow/flow.grpc.pb.h"
#include "spm/spm.grpc.pb.h"
#include "tools/platform_sim/fixture.h"

namespace platform_sim {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Wall-clock Unix seconds, used for token expiry.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes 32 hex digits from two 64-bit draws of a generator seeded from random_device; the buffer
// holds the digits plus the terminating null.
std::string RandomId() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen()));
  return text;
}

// A payload field as a JSON value when it holds JSON, else as text.
json Payload(const std::string& bytes) {
  // Empty bytes become "" rather than a parse failure. Bytes that parse become that value:
  // "{\"a\":1}" becomes an object and "42" a number, while "abc" stays the string "abc".
  if (bytes.empty()) return "";
  json parsed = json::parse(bytes, nullptr, false);
  return parsed.is_discarded() ? json(bytes) : parsed;
}

// Builds the call record: singular string, bytes, bool, int64 and int32 fields are copied by name,
// with bytes going through Payload. Repeated fields and every other type, such as messages or
// enums, are left out. Unset fields appear with their default values, since the reflection getters
// return those.
json RequestJson(const google::protobuf::Message& message) {
  using google::protobuf::FieldDescriptor;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  json out = json::object();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated()) continue;
    switch (field->type()) {
      case FieldDescriptor::TYPE_STRING:
        out[field->name()] = reflection->GetString(message, field);
        break;
      case FieldDescriptor::TYPE_BYTES:
        out[field->name()] = Payload(reflection->GetString(message, field));
        break;
      case FieldDescriptor::TYPE_BOOL:
        out[field->name()] = reflection->GetBool(message, field);
        break;
      case FieldDescriptor::TYPE_INT64:
        out[field->name()] = reflection->GetInt64(message, field);
        break;
      case FieldDescriptor::TYPE_INT32:
        out[field->name()] = reflection->GetInt32(message, field);
        break;
      default:
        break;
    }
  }
  return out;
}

// present tells a missing header from an empty one; Enter uses it for has_project.
std::string Header(const grpc::ServerContext& ctx, const char* key, bool* present = nullptr) {
  const auto& metadata = ctx.client_metadata();
  auto it = metadata.find(key);
  if (present != nullptr) *present = it != metadata.end();
  if (it == metadata.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Keeps the simulator's registration alive: one lease for every key, refreshed at a third of
// its TTL on a thread of its own until Stop.
class Registration {
 public:
  static common::Result<std::unique_ptr<Registration>> Start(const Options& options,
                                                             const std::string& id,
                                                             const std::string& address) {
    std::string endpoint = options.etcd_endpoints.front();
    if (auto p = endpoint.find("://"); p != std::string::npos) endpoint = endpoint.substr(p + 3);
    auto reg = std::unique_ptr<Registration>(new Registration());
    reg->ttl_ = options.lease_ttl_seconds;
    auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
    reg->kv_ = etcdserverpb::KV::NewStub(channel);
    reg->lease_ = etcdserverpb::Lease::NewStub(channel);

    // The lease is granted first so every put can attach to it; revoking that one lease then
    // removes all the keys at once.
    etcdserverpb::LeaseGrantRequest grant;
    grant.set_ttl(reg->ttl_);
    etcdserverpb::LeaseGrantResponse granted;
    grpc::ClientContext grant_ctx;
    grant_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    auto status = reg->lease_->LeaseGrant(&grant_ctx, grant, &granted);
    if (!status.ok()) return common::PlainError("etcd lease grant: " + status.error_message());
    reg->lease_id_ = granted.id();

    for (const auto& name : options.names) {
      json record = {{"id", id},
                     {"name", name},
                     {"version", ""},
                     {"metadata", options.metadata},
                     {"endpoints", json::array({"grpc://" + address})}};
      etcdserverpb::PutRequest put;
      put.set_key(options.registry_prefix + "/" + name + "/" + id);
      put.set_value(common::json::Encode(record));
      put.set_lease(reg->lease_id_);
      etcdserverpb::PutResponse put_answer;
      grpc::ClientContext put_ctx;
      put_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      status = reg->kv_->Put(&put_ctx, put, &put_answer);
      // Revoking removes keys already written. The keep-alive thread has not started yet, so the
      // join inside StopKeepAlive does nothing.
      if (!status.ok()) {
        (void)reg->Revoke();
        return common::PlainError("etcd put: " + status.error_message());
      }
    }
    // Started only after every put succeeded. The raw pointer stays valid because the destructor's
    // Revoke joins the thread first.
    reg->thread_ = std::thread([r = reg.get()] { r->KeepAliveLoop(); });
    return reg;
  }

  ~Registration() { (void)Revoke(); }

  // Stops the keep-alive and revokes the lease, which deletes the keys.
  common::Status Revoke() {
    // Stops the keep-alive first, so no refresh runs during the revoke. revoked_ is set before the
    // RPC, so a second call returns OK even if the first revoke failed; the lease then lapses
    // after its TTL.
    StopKeepAlive();
    if (revoked_) return common::OkStatus();
    revoked_ = true;
    etcdserverpb::LeaseRevokeRequest request;
    request.set_id(lease_id_);
    etcdserverpb::LeaseRevokeResponse response;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    auto status = lease_->LeaseRevoke(&ctx, request, &response);
    if (!status.ok()) return common::PlainError("etcd lease revoke: " + status.error_message());
    return common::OkStatus();
  }

 private:
  Registration() = default;

  // Under mu_ it sets stopping_ and cancels the live stream, so a blocked Write or Read returns.
  // The notify then wakes either wait. It can be called more than once.
  void StopKeepAlive() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (stream_ctx_ != nullptr) stream_ctx_->TryCancel();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Each pass opens a stream on a stack ClientContext and publishes it in stream_ctx_ so
  // StopKeepAlive can cancel it. It sends a keep-alive, reads the reply, then waits a third of the
  // TTL, at least 1 second, or until stopped. TTL 15 refreshes every 5 s; TTL 2 every 1 s. A
  // stream error reopens the stream after a 1 s pause.
  void KeepAliveLoop() {
    while (true) {
      grpc::ClientContext ctx;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stream_ctx_ = &ctx;
      }
      auto stream = lease_->LeaseKeepAlive(&ctx);
      while (true) {
        etcdserverpb::LeaseKeepAliveRequest request;
        request.set_id(lease_id_);
        etcdserverpb::LeaseKeepAliveResponse response;
        if (!stream->Write(request) || !stream->Read(&response)) break;
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, std::chrono::seconds(std::max<int64_t>(1, ttl_ / 3)),
                         [this] { return stopping_; })) {
          break;
        }
      }
      // Cancelling first means Finish does not wait for etcd to close the stream.
      ctx.TryCancel();
      (void)stream->Finish();
      std::unique_lock lock(mu_);
      // Cleared before ctx leaves scope, so StopKeepAlive never cancels a context that is gone.
      stream_ctx_ = nullptr;
      if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
    }
  }

  int64_t ttl_ = 15;
  int64_t lease_id_ = 0;
  bool revoked_ = false;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  grpc::ClientContext* stream_ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace

// Missing members take defaults: no delay, fail false, code 400, grpcCode 0 and times -1. A
// "result" must be a JSON string, whose text is sent verbatim as the result bytes. Any member of
// the wrong type throws inside nlohmann and is returned as an error.
common::Result<MethodScript> MethodScript::FromJson(const json& value) {
  if (!value.is_object()) return common::PlainError("script: not a JSON object");
  MethodScript s;
  try {
    s.delay = milliseconds(value.value("delayMs", int64_t{0}));
    s.fail = value.value("fail", false);
    s.code = value.value("code", 400);
    s.info = value.value("info", "");
    s.detail = value.value("detail", "");
    s.grpc_code = value.value("grpcCode", 0);
    s.grpc_message = value.value("grpcMessage", "");
    if (value.contains("result")) s.result = value["result"].get<std::string>();
    s.times = value.value("times", -1);
  } catch (const std::exception& e) {
    return common::PlainError(std::string("script: ") + e.what());
  }
  return s;
}

// mu guards fixture, scripts and calls. record_calls is atomic so Enter can read it without the
// lock. services keeps the service objects alive for as long as the server holds pointers to them.
class Simulator::Impl {
 public:
  Options options;
  std::string id;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::unique_ptr<Registration> registration;

  mutable std::mutex mu;
  Fixture fixture;
  std::map<std::string, MethodScript> scripts;
  std::vector<RecordedCall> calls;
  std::atomic<bool> record_calls{true};

  // The fixture and every fault script are parsed before the lock is taken, so a bad document
  // leaves the current state untouched. Success replaces both the fixture and the scripts, which
  // drops scripts set through Script and resets logs and counters.
  common::Status Load(json doc) {
    auto loaded = Fixture::FromJson(std::move(doc));
    if (!loaded.ok()) return loaded.error();
    std::map<std::string, MethodScript> faults;
    for (const auto& [method, script] : loaded->faults().items()) {
      auto parsed = MethodScript::FromJson(script);
      if (!parsed.ok()) return common::PlainError(method + ": " + parsed.error().Error());
      faults[method] = std::move(parsed).value();
    }
    std::lock_guard lock(mu);
    fixture = std::move(loaded).value();
    scripts = std::move(faults);
    return common::OkStatus();
  }

  // Records the call and takes the method's script, if one applies.
  std::optional<MethodScript> Enter(grpc::ServerContext* ctx, const char* method,
                                    const google::protobuf::Message& request) {
    // The request is converted outside the lock. times counts down the stored script. With times
    // 2, the first call gets the script and 1 stays stored; the second gets it and the script is
    // erased. A script with times -1 or 0 is never erased.
    RecordedCall call;
    const bool record = record_calls.load();
    if (record) {
      call.method = method;
      call.project = Header(*ctx, "x-request-project", &call.has_project);
      call.authorization = Header(*ctx, "authorization");
      call.request = RequestJson(request);
    }
    std::lock_guard lock(mu);
    if (record) calls.push_back(std::move(call));
    auto it = scripts.find(method);
    if (it == scripts.end()) return std::nullopt;
    MethodScript script = it->second;
    if (it->second.times > 0 && --it->second.times == 0) scripts.erase(it);
    return script;
  }

  // Waits out a script's delay, in short steps so a cancelled call or a shutdown ends it.
  static void Delay(grpc::ServerContext* ctx, milliseconds delay) {
    // A zero delay returns at once.
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          milliseconds(5), until - std::chrono::steady_clock::now()));
    }
  }

  template <class Fn>
  grpc::Status Serve(grpc::ServerContext* ctx, const char* method,
                     const google::protobuf::Message& request, api::Response* response,
                     Fn&& answer_fn) {
    // The delay comes before anything else, even for a script that only delays and then falls
    // through to the fixture. After it, grpcCode fails the whole RPC, fail sends a failed envelope
    // over an OK call, and result sends its bytes verbatim with no count. Example:
    // {"fail":true,"code":503} answers with status false and code 503.
    auto script = Enter(ctx, method, request);
    if (script) {
      Delay(ctx, script->delay);
      if (script->grpc_code != 0) {
        return grpc::Status(static_cast<grpc::StatusCode>(script->grpc_code), script->grpc_message);
      }
      if (script->fail) {
        response->set_status(false);
        response->set_code(script->code);
        response->set_info(script->info);
        response->set_detail(script->detail);
        return grpc::Status::OK;
      }
    }
    if (script && script->result) {
      response->set_status(true);
      response->set_code(200);
      response->set_result(*script->result);
      return grpc::Status::OK;
    }
    Answer answer;
    {
      std::lock_guard lock(mu);
      // The answer function runs under mu, so the Fixture is reached by one call at a time.
      answer = answer_fn(fixture);
    }
    response->set_status(answer.status);
    response->set_code(answer.code);
    response->set_info(answer.info);
    response->set_detail(answer.detail);
    response->set_count(answer.count);
    // A NotFound or BadRequest answer has a null result and sends no result bytes, while a
    // successful null result is encoded as "null".
    if (!answer.result.is_null() || answer.status) {
      response->set_result(common::json::Encode(answer.result));
    }
    return grpc::Status::OK;
  }
};

namespace {

using Impl = Simulator::Impl;

// Every service class below holds the shared Impl and passes its method's name constant, the
// request and a lambda that computes the answer from the locked Fixture.
class SpmUserService final : public spm::UserService::Service {
 public:
  explicit SpmUserService(Impl* impl) : impl_(impl) {}
  grpc::Status GetToken(grpc::ServerContext* c, const api::TokenRequest* r,
                        api::Response* out) override {
    return impl_->Serve(c, kSpmGetToken, *r, out,
                        [&](Fixture& f) { return f.Token(r->ak(), r->sk(), NowSeconds()); });
  }

 private:
  Impl* impl_;
};

class AppService final : public core::AppService::Service {
 public:
  explicit AppService(Impl* impl) : impl_(impl) {}
  grpc::Status GetToken(grpc::ServerContext* c, const api::TokenRequest* r,
                        api::Response* out) override {
    return impl_->Serve(c, kAppGetToken, *r, out,
                        [&](Fixture& f) { return f.Token(r->ak(), r->sk(), NowSeconds()); });
  }

 private:
  Impl* impl_;
};

class UserService final : public core::UserService::Service {
 public:
  explicit UserService(Impl* impl) : impl_(impl) {}
  grpc::Status Query(grpc::ServerContext* c, const api::QueryRequest* r,
                     api::Response* out) override {
    return impl_->Serve(c, kUserQuery, *r, out,
                        [&](Fixture& f) { return f.QueryUsers(Payload(r->query())); });
  }
  grpc::Status Get(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                   api::Response* out) override {
    return impl_->Serve(c, kUserGet, *r, out, [&](Fixture& f) { return f.GetUser(r->id()); });
  }

 private:
  Impl* impl_;
};

class LogService final : public core::LogService::Service {
 public:
  explicit LogService(Impl* impl) : impl_(impl) {}
  grpc::Status Create(grpc::ServerContext* c, const api::CreateRequest* r,
                      api::Response* out) override {
    return impl_->Serve(c, kLogCreate, *r, out,
                        [&](Fixture& f) { return f.CreateLog(Payload(r->data())); });
  }

 private:
  Impl* impl_;
};

class TableSchemaService final : public core::TableSchemaService::Service {
 public:
  explicit TableSchemaService(Impl* impl) : impl_(impl) {}
  grpc::Status Get(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                   api::Response* out) override {
    return impl_->Serve(c, kTableSchemaGet, *r, out,
                        [&](Fixture& f) { return f.GetTable(r->id()); });
  }
  grpc::Status QueryDeviceByDriverAndGroup(grpc::ServerContext* c, const core::GetDeviceRequest* r,
                                           api::Response* out) override {
    return impl_->Serve(c, kTableSchemaQueryDevice, *r, out,
                        [&](Fixture& f) { return f.QueryDevices(r->driver(), r->group()); });
  }

 private:
  Impl* impl_;
};

class TableDataService final : public core::TableDataService::Service {
 public:
  explicit TableDataService(Impl* impl) : impl_(impl) {}
  grpc::Status Query(grpc::ServerContext* c, const core::QueryDataRequest* r,
                     api::Response* out) override {
    return impl_->Serve(c, kTableDataQuery, *r, out, [&](Fixture& f) {
      return f.QueryRecords(r->table(), Payload(r->query()));
    });
  }
  // Answers exactly as Query does, reading records keyed by r->table().
  grpc::Status QueryByTableId(grpc::ServerContext* c, const core::QueryDataRequest* r,
                              api::Response* out) override {
    return impl_->Serve(c, kTableDataQueryByTableId, *r, out, [&](Fixture& f) {
      return f.QueryRecords(r->table(), Payload(r->query()));
    });
  }
  grpc::Status Get(grpc::ServerContext* c, const core::GetOrDeleteDataRequest* r,
                   api::Response* out) override {
    return impl_->Serve(c, kTableDataGet, *r, out,
                        [&](Fixture& f) { return f.GetRecord(r->table(), r->id()); });
  }
  grpc::Status Update(grpc::ServerContext* c, const core::UpdateDataRequest* r,
                      api::Response* out) override {
    return impl_->Serve(c, kTableDataUpdate, *r, out, [&](Fixture& f) {
      return f.UpdateRecord(r->table(), r->id(), Payload(r->data()));
    });
  }

 private:
  Impl* impl_;
};

class DeptService final : public core::DeptService::Service {
 public:
  explicit DeptService(Impl* impl) : impl_(impl) {}
  grpc::Status Get(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                   api::Response* out) override {
    return impl_->Serve(c, kDeptGet, *r, out, [&](Fixture& f) { return f.GetDept(r->id()); });
  }

 private:
  Impl* impl_;
};

class SystemVariableService final : public core::SystemVariableService::Service {
 public:
  explicit SystemVariableService(Impl* impl) : impl_(impl) {}
  grpc::Status Get(grpc::ServerContext* c, const api::GetOrDeleteRequest* r,
                   api::Response* out) override {
    return impl_->Serve(c, kSystemVariableGet, *r, out,
                        [&](Fixture& f) { return f.GetSystemVariable(r->id()); });
  }

 private:
  Impl* impl_;
};

class FlowService final : public flow::FlowService::Service {
 public:
  explicit FlowService(Impl* impl) : impl_(impl) {}
  grpc::Status Query(grpc::ServerContext* c, const api::QueryRequest* r,
                     api::Response* out) override {
    return impl_->Serve(c, kFlowQuery, *r, out,
                        [&](Fixture& f) { return f.QueryFlows(Payload(r->query())); });
  }
  grpc::Status Update(grpc::ServerContext* c, const api::UpdateRequest* r,
                      api::Response* out) override {
    return impl_->Serve(c, kFlowUpdate, *r, out,
                        [&](Fixture& f) { return f.UpdateFlow(r->id(), Payload(r->data())); });
  }

 private:
  Impl* impl_;
};

class EngineService final : public engine::EngineService::Service {
 public:
  explicit EngineService(Impl* impl) : impl_(impl) {}
  grpc::Status Run(grpc::ServerContext* c, const engine::RunRequest* r,
                   engine::RunResponse* out) override {
    // RunResponse has no envelope, so a scripted fail becomes an INTERNAL status carrying detail,
    // and a scripted result is not used. Job ids come from the fixture under the lock.
    auto script = impl_->Enter(c, kEngineRun, *r);
    if (script) {
      Impl::Delay(c, script->delay);
      if (script->grpc_code != 0) {
        return grpc::Status(static_cast<grpc::StatusCode>(script->grpc_code), script->grpc_message);
      }
      if (script->fail) return grpc::Status(grpc::StatusCode::INTERNAL, script->detail);
    }
    std::lock_guard lock(impl_->mu);
    out->set_job(impl_->fixture.NextJob());
    return grpc::Status::OK;
  }

 private:
  Impl* impl_;
};

}  // namespace

Simulator::Simulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Simulator::~Simulator() { Stop(); }

common::Result<std::unique_ptr<Simulator>> Simulator::Start(Options options, json fixture) {
  auto impl = std::make_unique<Impl>();
  // The fixture is loaded before listening, so a bad fixture fails without opening a port.
  if (auto loaded = impl->Load(std::move(fixture)); !loaded.ok()) return loaded.error();
  impl->options = std::move(options);
  impl->record_calls = impl->options.record_calls;
  impl->id = impl->options.instance_id.empty() ? RandomId() : impl->options.instance_id;

  // Each service gets the raw Impl pointer, which stays valid because Impl owns both the services
  // and the server.
  Impl* raw = impl.get();
  impl->services.push_back(std::make_unique<SpmUserService>(raw));
  impl->services.push_back(std::make_unique<AppService>(raw));
  impl->services.push_back(std::make_unique<UserService>(raw));
  impl->services.push_back(std::make_unique<LogService>(raw));
  impl->services.push_back(std::make_unique<TableSchemaService>(raw));
  impl->services.push_back(std::make_unique<TableDataService>(raw));
  impl->services.push_back(std::make_unique<DeptService>(raw));
  impl->services.push_back(std::make_unique<SystemVariableService>(raw));
  impl->services.push_back(std::make_unique<FlowService>(raw));
  impl->services.push_back(std::make_unique<EngineService>(raw));

  grpc::ServerBuilder builder;
  // With port 0, gRPC writes the chosen port into impl->port. After the build, a port of 0 means
  // the bind failed.
  builder.AddListeningPort(impl->options.host + ":" + std::to_string(impl->options.port),
                           grpc::InsecureServerCredentials(), &impl->port);
  for (auto& service : impl->services) builder.RegisterService(service.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return common::PlainError("platform simulator: cannot listen on " + impl->options.host + ":" +
                              std::to_string(impl->options.port));
  }
  std::unique_ptr<Simulator> sim(new Simulator(std::move(impl)));
  if (!sim->impl_->options.etcd_endpoints.empty()) {
    // Registration comes after the server is listening, so the advertised address carries the real
    // port. On failure, returning destroys sim, whose destructor stops the server.
    auto registration = Registration::Start(sim->impl_->options, sim->impl_->id, sim->address());
    if (!registration.ok()) return registration.error();
    sim->impl_->registration = std::move(registration).value();
  }
  return sim;
}

int Simulator::port() const { return impl_->port; }

std::string Simulator::address() const {
  return impl_->options.host + ":" + std::to_string(impl_->port);
}

const std::string& Simulator::instance_id() const { return impl_->id; }

common::Status Simulator::LoadFixture(json fixture) { return impl_->Load(std::move(fixture)); }

// Replaces any script for that method, including one loaded from the fixture's faults.
void Simulator::Script(const std::string& method, MethodScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[method] = std::move(script);
}

void Simulator::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::vector<RecordedCall> Simulator::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<RecordedCall> Simulator::CallsOf(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedCall> out;
  for (const auto& call : impl_->calls) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

// Calls made while recording is off are not recorded, but scripts still apply to them.
void Simulator::SetRecordCalls(bool record) { impl_->record_calls = record; }

void Simulator::ClearCalls() {
  std::lock_guard lock(impl_->mu);
  impl_->calls.clear();
}

std::vector<json> Simulator::Logs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fixture.logs();
}

// The registration is dropped even when the revoke fails, so a later call returns OK.
common::Status Simulator::Deregister() {
  if (!impl_->registration) return common::OkStatus();
  auto status = impl_->registration->Revoke();
  impl_->registration.reset();
  return status;
}

// Deregisters first, so discovery drops the instance before the server goes away. Shutdown waits
// up to 2 s for running calls and then cancels them, which also ends scripted delays. Resetting
// the server makes a second Stop, such as the destructor's after an explicit Stop, do nothing.
void Simulator::Stop() {
  (void)Deregister();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

}  // namespace platform_sim
