/*
 * Builds etcd v3 requests for the client's calls and turns the answers into the plain structs of
 * client.h. Each unary method fills a request protobuf, passes core_->Unary a short description
 * and a lambda that issues the RPC on the right stub, then copies the fields it needs out of the
 * response. KeepAlive and Watch build a shared internal stream object, start it against the call
 * deadline and wrap it in a handle whose destructor stops or cancels it. Connect prepares the gRPC
 * channel, waits for it to connect, builds the Core and authenticates when a user name is set. New
 * and NewConn turn the configuration settings into ClientOptions.
 */
#include "service/etcd/client.h"

#include <grpcpp/grpcpp.h>

#include "service/etcd/internal/core.h"
#include "service/etcd/internal/streams.h"
#include "service/etcd/internal/target.h"
#include "service/logger/logger.h"

namespace service::etcd {
namespace {

// Keepalive pings find a connection that died without a word (a vanished host), which would
// otherwise leave a watch waiting forever. etcd accepts pings every 5 seconds or slower, and only
// while calls are open.
constexpr int kPingIntervalMs = 30000;
// How long a ping may go unanswered before gRPC treats the connection as dead.
constexpr int kPingTimeoutMs = 10000;
// Used by NewConn when the settings give no positive DialTimeout.
constexpr int64_t kDefaultDialTimeoutSeconds = 5;

// Joins the endpoints for the connect error, e.g. {"a:2379","b:2379"} gives "a:2379,b:2379"; an
// empty list gives "".
std::string JoinEndpoints(const std::vector<std::string>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

// The key range of a read or delete: the key alone, or every key under the prefix.
void SetRange(std::string_view key, bool prefix, std::string* range_key, std::string* range_end) {
  // Without a prefix only range_key is written; range_end stays as passed, and an empty end makes
  // etcd read the single key.
  if (!prefix) {
    *range_key = std::string(key);
    return;
  }
  // etcd refuses an empty key; "\0" with the end "\0" is its way of saying "every key".
  *range_key = key.empty() ? std::string(1, '\0') : std::string(key);
  *range_end = PrefixRangeEnd(key);
}

}  // namespace

// Worked examples: "ab" gives "ac"; "a\xff" drops the 0xff and increments 'a' to give "b";
// "\xff\xff" and "" run out of bytes and give "\0".
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    // A 0xff byte cannot be incremented without wrapping, so it is dropped and the byte before it
    // is tried.
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// ---- handles

KeepAliveHandle::KeepAliveHandle(std::shared_ptr<internal::KeepAliveCall> call)
    : call_(std::move(call)) {}
KeepAliveHandle::~KeepAliveHandle() { Stop(); }
int64_t KeepAliveHandle::lease() const { return call_->lease(); }
bool KeepAliveHandle::Stopped() const { return call_->Stopped(); }
std::optional<StopReason> KeepAliveHandle::WaitStopped(std::chrono::milliseconds timeout) const {
  return call_->WaitStopped(timeout);
}
void KeepAliveHandle::Stop() { call_->Stop(); }

WatchHandle::WatchHandle(std::shared_ptr<internal::WatchState> state) : state_(std::move(state)) {}
WatchHandle::~WatchHandle() { Cancel(); }
bool WatchHandle::Stopped() const { return state_->Stopped(); }
std::optional<StopReason> WatchHandle::WaitStopped(std::chrono::milliseconds timeout) const {
  return state_->WaitStopped(timeout);
}
void WatchHandle::Cancel() { state_->Cancel(); }

// ---- Client

Client::Client(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}

// A destructor cannot return Close's error, so it is logged; Core::Close returns ok for an already
// closed client, so nothing is logged then.
Client::~Client() {
  auto status = Close();
  if (!status.ok()) service::logger::Errorf("etcd close error: %s", status.error().Error());
}

common::Result<std::shared_ptr<Client>> Client::Connect(ClientOptions options) {
  // ChannelTarget turns the endpoint list into one gRPC target; its error ends Connect before any
  // channel exists.
  SVC_ASSIGN_OR_RETURN(std::string target, internal::ChannelTarget(options.endpoints));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kPingIntervalMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kPingTimeoutMs);
  // Reading a large prefix must not fail on gRPC's default 4 MiB limit.
  args.SetMaxReceiveMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);

  // WaitForConnected takes a system_clock time point; a dial_timeout of 5 seconds gives a deadline
  // of now plus 5 seconds, and the error reports that 5.
  auto dial_deadline = std::chrono::system_clock::now() + options.dial_timeout;
  if (!channel->WaitForConnected(dial_deadline)) {
    return common::Errorf("etcdclient: cannot connect to %s within %d seconds",
                          JoinEndpoints(options.endpoints), options.dial_timeout.count());
  }
  // The options move into the Core, so everything after this line reads them through
  // core->options().
  auto core = std::make_shared<internal::Core>(std::move(options), std::move(channel));
  if (!core->options().username.empty()) {
    // Authentication gets the request timeout as its deadline; on failure the Core is closed,
    // which stops its worker, before the error is returned and no Client is built.
    auto status =
        core->Authenticate(std::chrono::system_clock::now() + core->options().request_timeout);
    if (!status.ok()) {
      (void)core->Close();
      return std::move(status).error();
    }
  }
  // The constructor is private, so make_shared cannot reach it and plain new is used.
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

const std::vector<std::string>& Client::Endpoints() const { return core_->options().endpoints; }

common::Result<GetResponse> Client::Get(const common::Context& ctx, std::string_view key,
                                        bool prefix) {
  etcdserverpb::RangeRequest req;
  SetRange(key, prefix, req.mutable_key(), req.mutable_range_end());
  // Ascending key order is what GetResponse promises its callers.
  req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  req.set_sort_target(etcdserverpb::RangeRequest::KEY);
  SVC_ASSIGN_OR_RETURN(auto resp,
                       core_->Unary<etcdserverpb::RangeResponse>(
                           ctx, common::Sprintf("etcd get %s", key),
                           [&](grpc::ClientContext* cc, etcdserverpb::RangeResponse* out) {
                             return core_->kv().Range(cc, req, out);
                           }));
  GetResponse result;
  // The header revision is the store revision the read saw, even when no key matched.
  result.revision = resp.header().revision();
  result.kvs.reserve(resp.kvs_size());
  for (const auto& kv : resp.kvs()) result.kvs.push_back(internal::FromProto(kv));
  return result;
}

common::Result<int64_t> Client::Put(const common::Context& ctx, std::string_view key,
                                    std::string_view value, int64_t lease) {
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  // A lease of 0 is sent as is; etcd treats 0 as no lease.
  req.set_lease(lease);
  SVC_ASSIGN_OR_RETURN(auto resp, core_->Unary<etcdserverpb::PutResponse>(
                                      ctx, common::Sprintf("etcd put %s", key),
                                      [&](grpc::ClientContext* cc, etcdserverpb::PutResponse* out) {
                                        return core_->kv().Put(cc, req, out);
                                      }));
  return resp.header().revision();
}

common::Result<int64_t> Client::Delete(const common::Context& ctx, std::string_view key,
                                       bool prefix) {
  etcdserverpb::DeleteRangeRequest req;
  SetRange(key, prefix, req.mutable_key(), req.mutable_range_end());
  SVC_ASSIGN_OR_RETURN(auto resp,
                       core_->Unary<etcdserverpb::DeleteRangeResponse>(
                           ctx, common::Sprintf("etcd delete %s", key),
                           [&](grpc::ClientContext* cc, etcdserverpb::DeleteRangeResponse* out) {
                             return core_->kv().DeleteRange(cc, req, out);
                           }));
  // The number of keys etcd removed; 0 when nothing matched.
  return resp.deleted();
}

common::Result<int64_t> Client::Grant(const common::Context& ctx, int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  SVC_ASSIGN_OR_RETURN(auto resp,
                       core_->Unary<etcdserverpb::LeaseGrantResponse>(
                           ctx, common::Sprintf("etcd grant lease of %d seconds", ttl_seconds),
                           [&](grpc::ClientContext* cc, etcdserverpb::LeaseGrantResponse* out) {
                             return core_->lease().LeaseGrant(cc, req, out);
                           }));
  // The RPC can succeed while etcd reports the failure in the response's error field, so that
  // field is checked too; with ttl 10 the message reads "etcd grant lease of 10 seconds: " and
  // etcd's text.
  if (!resp.error().empty()) {
    return common::Errorf("etcd grant lease of %d seconds: %s", ttl_seconds, resp.error());
  }
  return resp.id();
}

common::Status Client::Revoke(const common::Context& ctx, int64_t lease) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease);
  // Only the call's status matters; the response body is not read.
  SVC_RETURN_IF_ERROR((core_->Unary<etcdserverpb::LeaseRevokeResponse>(
      ctx, common::Sprintf("etcd revoke lease %d", lease),
      [&](grpc::ClientContext* cc, etcdserverpb::LeaseRevokeResponse* out) {
        return core_->lease().LeaseRevoke(cc, req, out);
      })));
  return common::OkStatus();
}

common::Result<int64_t> Client::TimeToLive(const common::Context& ctx, int64_t lease) {
  etcdserverpb::LeaseTimeToLiveRequest req;
  req.set_id(lease);
  SVC_ASSIGN_OR_RETURN(
      auto resp, core_->Unary<etcdserverpb::LeaseTimeToLiveResponse>(
                     ctx, common::Sprintf("etcd time to live of lease %d", lease),
                     [&](grpc::ClientContext* cc, etcdserverpb::LeaseTimeToLiveResponse* out) {
                       return core_->lease().LeaseTimeToLive(cc, req, out);
                     }));
  return resp.ttl();
}

common::Result<KeepAliveHandlePtr> Client::KeepAlive(const common::Context& ctx, int64_t lease,
                                                     StopCallback on_stop) {
  // A closed client fails at once with kErrClientClosed, before any call object is built.
  if (core_->closed()) return common::PlainError(kErrClientClosed);
  auto call = std::make_shared<internal::KeepAliveCall>(core_, lease, std::move(on_stop));
  // The deadline is the earlier of the request timeout and the context's deadline.
  SVC_RETURN_IF_ERROR(call->Start(core_->CallDeadline(ctx)));
  return std::make_unique<KeepAliveHandle>(std::move(call));
}

common::Result<WatchHandlePtr> Client::Watch(const common::Context& ctx, std::string_view key,
                                             WatchOptions options, WatchCallback on_events,
                                             StopCallback on_stop) {
  if (core_->closed()) return common::PlainError(kErrClientClosed);
  // Every batch of events goes to on_events, so a watch without one is refused before any stream
  // opens.
  if (!on_events) return common::Errorf("etcd watch %s: no event callback", key);
  std::string range_key, range_end;
  // The range comes from SetRange as in Get, so an empty key with prefix watches every key.
  SetRange(key, options.prefix, &range_key, &range_end);
  auto state = std::make_shared<internal::WatchState>(core_, std::move(range_key),
                                                      std::move(range_end), options.start_revision,
                                                      std::move(on_events), std::move(on_stop));
  SVC_RETURN_IF_ERROR(state->Start(core_->CallDeadline(ctx)));
  return std::make_unique<WatchHandle>(std::move(state));
}

common::Status Client::Close() { return core_->Close(); }

// ---- construction from the configuration

common::Result<ClientSharedPtr> NewConn(const service::config::EtcdSettings& settings) {
  // Checked before anything else, so no channel is built for empty settings.
  if (settings.Endpoints.empty()) return common::PlainError(kErrNoAvailableEndpoints);
  ClientOptions options;
  options.endpoints = settings.Endpoints;
  // Any DialTimeout of 0 or below becomes 5 seconds; 3 stays 3 seconds.
  options.dial_timeout = std::chrono::seconds(
      settings.DialTimeout > 0 ? settings.DialTimeout : kDefaultDialTimeoutSeconds);
  options.username = settings.Username;
  options.password = settings.Password;
  return Client::Connect(std::move(options));
}

common::Result<Connection> New(const service::config::EtcdSettings& settings) {
  SVC_ASSIGN_OR_RETURN(auto client, NewConn(settings));
  // The lambda holds a copy of the shared pointer, so the client lives at least as long as the
  // clean-up; a close failure is logged, not returned.
  auto cleanup = [client] {
    auto status = client->Close();
    if (!status.ok()) service::logger::Errorf("etcd close error: %s", status.error().Error());
  };
  return Connection{std::move(client), std::move(cleanup)};
}

}  // namespace service::etcd
