/*
 * Holds the state that a Client and its streams share: the options, the channel, one stub per etcd
 * service, the auth token and the list of open streams, with the token, the list and the closed
 * flag guarded by mu_. Calls take their deadline from CallDeadline and their token from AddToken;
 * RefreshToken re-authenticates under auth_mu_, so refreshes run one at a time. Streams register
 * through Track, which refuses them once the core is closed. Close marks the core closed, shuts
 * every live stream down, waits up to 5 seconds for them to finish and then stops the callback
 * worker.
 */
#include "service/etcd/internal/core.h"

#include <algorithm>

#include "service/grpc/status_name.h"
#include "service/logger/logger.h"

namespace service::etcd::internal {
namespace {

// How long Close waits for the open streams to end.
constexpr std::chrono::seconds kCloseTimeout{5};

}  // namespace

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{.key = kv.key(),
                  .value = kv.value(),
                  .create_revision = kv.create_revision(),
                  .mod_revision = kv.mod_revision(),
                  .version = kv.version(),
                  .lease = kv.lease()};
}

common::Error StatusError(std::string_view what, const grpc::Status& status) {
  return common::Errorf("%s: rpc error: code = %s desc = %s", what,
                        service::grpcserver::StatusCodeName(status.error_code()),
                        status.error_message());
}

Core::Core(ClientOptions options, std::shared_ptr<grpc::Channel> channel)
    : options_(std::move(options)),
      channel_(std::move(channel)),
      kv_(etcdserverpb::KV::NewStub(channel_)),
      lease_(etcdserverpb::Lease::NewStub(channel_)),
      watch_(etcdserverpb::Watch::NewStub(channel_)),
      auth_(etcdserverpb::Auth::NewStub(channel_)) {}

bool Core::closed() const {
  service::logger::internal::CondMutexLock lock(&mu_);
  return closed_;
}

// With a 10 second request timeout and a context deadline 3 seconds away the result is 3 seconds
// away; without a context deadline it is 10 seconds away.
SystemTime Core::CallDeadline(const common::Context& ctx) const {
  SystemTime deadline = std::chrono::system_clock::now() + options_.request_timeout;
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  return deadline;
}

void Core::AddToken(grpc::ClientContext* cc) const {
  service::logger::internal::CondMutexLock lock(&mu_);
  // Without authentication the token stays empty and no metadata is added.
  if (!token_.empty()) cc->AddMetadata("token", token_);
}

common::Status Core::Authenticate(SystemTime deadline) {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(options_.username);
  req.set_password(options_.password);
  etcdserverpb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  cc.set_deadline(deadline);
  grpc::Status status = auth_->Authenticate(&cc, req, &resp);
  if (!status.ok()) {
    // The user name helps the operator; the password never appears in a message.
    return StatusError(common::Sprintf("etcdclient: authenticate as %s", options_.username),
                       status);
  }
  // The token is written under mu_ because AddToken reads it from other threads.
  service::logger::internal::CondMutexLock lock(&mu_);
  token_ = resp.token();
  return common::OkStatus();
}

bool Core::RefreshToken(SystemTime deadline) {
  // Without a user name there is nothing to refresh, so false is returned without a call.
  if (options_.username.empty()) return false;
  service::logger::internal::CondMutexLock auth_lock(&auth_mu_);
  auto status = Authenticate(deadline);
  if (!status.ok()) {
    service::logger::Warnf("etcd token refresh failed: %s", status.error().Error());
    return false;
  }
  return true;
}

common::Status Core::Track(const std::shared_ptr<Stream>& stream) {
  service::logger::internal::CondMutexLock lock(&mu_);
  // Once closed no stream is added, so the list that Close takes covers every stream.
  if (closed_) return common::PlainError(kErrClientClosed);
  // Forget streams that have ended, so a client that opens many short watches stays small.
  std::erase_if(streams_, [](const std::weak_ptr<Stream>& s) { return s.expired(); });
  streams_.push_back(stream);
  return common::OkStatus();
}

common::Status Core::Close() {
  // Close stops the worker and waits for streams that release their calls on it, so it refuses to
  // run on the worker's own thread.
  if (worker_.InWorkerThread()) {
    return common::PlainError("etcdclient: Close called from a client callback");
  }
  std::vector<std::weak_ptr<Stream>> streams;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // A second Close finds closed_ set and returns ok.
    if (closed_) return common::OkStatus();
    closed_ = true;
    // The list is taken out under the lock, so Shutdown and the waits run without mu_ held.
    streams.swap(streams_);
  }
  common::Error reason = common::PlainError(kErrClientClosed);
  for (auto& weak : streams) {
    if (auto s = weak.lock()) s->Shutdown(reason);
  }
  // The worker keeps running meanwhile: streams release their calls on it.
  SystemTime deadline = std::chrono::system_clock::now() + kCloseTimeout;
  int stuck = 0;
  for (auto& weak : streams) {
    // An expired pointer is a stream already gone and does not count as stuck.
    if (auto s = weak.lock(); s && !s->WaitFinished(deadline)) ++stuck;
  }
  // The worker stops only after the waits, because the streams finish on it.
  worker_.Stop();
  if (stuck > 0) {
    return common::Errorf("etcdclient: %d streams did not end within %d seconds", stuck,
                          kCloseTimeout.count());
  }
  return common::OkStatus();
}

}  // namespace service::etcd::internal
