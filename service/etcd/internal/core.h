#pragma once

// Core: what the public Client, its handles and its streams share: the channel and stubs, the
// authentication token, the callback worker and the list of open streams that Close ends. Owned
// jointly (shared_ptr) by the Client and by every live stream, so a stream that finishes after
// the Client object is gone still finds it. Thread-safe.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/etcd/client.h"
#include "service/etcd/internal/worker.h"
#include "service/logger/internal/mutex.h"

#include "absl/base/thread_annotations.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace service::etcd::internal {

using SystemTime = std::chrono::system_clock::time_point;

// An open stream as Close sees it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Ends the stream as the owner's wish: no stop callback.
  virtual void Shutdown(const common::Error& reason) = 0;
  // True once no gRPC call of the stream is open any more, false when `deadline` passed first.
  virtual bool WaitFinished(SystemTime deadline) = 0;
};

KeyValue FromProto(const mvccpb::KeyValue& kv);

// "what: rpc error: code = Unavailable desc = ..." for a failed call.
common::Error StatusError(std::string_view what, const grpc::Status& status);

class Core {
 public:
  Core(ClientOptions options, std::shared_ptr<grpc::Channel> channel);

  const ClientOptions& options() const { return options_; }
  etcdserverpb::KV::Stub& kv() { return *kv_; }
  etcdserverpb::Lease::Stub& lease() { return *lease_; }
  etcdserverpb::Watch::Stub& watch() { return *watch_; }
  Worker& worker() { return worker_; }

  bool closed() const;
  // The earlier of the context's deadline and the request timeout from now.
  SystemTime CallDeadline(const common::Context& ctx) const;
  // Adds the authentication token, if any, to a call's metadata.
  void AddToken(grpc::ClientContext* cc) const;
  // Fetches a token with the configured user name and password.
  common::Status Authenticate(SystemTime deadline);
  // After a call was refused as unauthenticated: a new token, when the client has credentials.
  bool RefreshToken(SystemTime deadline);

  // Remembers an open stream so that Close ends it; fails once the client is closed.
  common::Status Track(const std::shared_ptr<Stream>& stream);
  common::Status Close();

  // Runs one unary call with a deadline, the token and the context's cancellation; a refused
  // token is refreshed and the call repeated once.
  template <class Resp, class Call>
  common::Result<Resp> Unary(const common::Context& ctx, std::string_view what, Call&& call) {
    for (int attempt = 0;; ++attempt) {
      if (closed()) return common::PlainError(kErrClientClosed);
      if (auto err = ctx.Err()) return common::WrapPlain(*err, what);
      SystemTime deadline = CallDeadline(ctx);
      // Shared with the cancel callback, which may still be running when the call has returned.
      auto cc = std::make_shared<grpc::ClientContext>();
      cc->set_deadline(deadline);
      AddToken(cc.get());
      Resp resp;
      grpc::Status status;
      {
        auto on_cancel = ctx.OnCancel([cc] { cc->TryCancel(); });
        status = call(cc.get(), &resp);
      }
      if (status.ok()) return resp;
      if (attempt == 0 && status.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
          RefreshToken(deadline)) {
        continue;
      }
      return StatusError(what, status);
    }
  }

 private:
  const ClientOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth_;
  Worker worker_;

  mutable service::logger::internal::CondMutex mu_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::string token_ ABSL_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Stream>> streams_ ABSL_GUARDED_BY(mu_);
  // Serialises token refreshes, so calls refused together fetch one token, not one each.
  service::logger::internal::CondMutex auth_mu_ ABSL_ACQUIRED_BEFORE(mu_);
};

}  // namespace service::etcd::internal
