#pragma once

// The two long-lived etcd streams of a client. Each object is owned jointly by its public handle,
// by itself while its gRPC call is open, and by the worker tasks that refer to it; it holds the
// client's core. Reactions run on gRPC's threads, ticks, restarts and user callbacks on the
// client's worker. No lock is held while gRPC is called or a user callback runs.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/etcd/client.h"
#include "service/etcd/internal/core.h"
#include "service/logger/internal/mutex.h"

#include "absl/base/thread_annotations.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace service::etcd::internal {

// Refreshes one lease over its own LeaseKeepAlive stream. Writes are started from the worker,
// outside reactions, so the call is held open (AddHold) until the worker releases it; the worker
// therefore never writes to a finished call.
class KeepAliveCall final : public grpc::ClientBidiReactor<etcdserverpb::LeaseKeepAliveRequest,
                                                           etcdserverpb::LeaseKeepAliveResponse>,
                            public Stream,
                            public std::enable_shared_from_this<KeepAliveCall> {
 public:
  KeepAliveCall(std::shared_ptr<Core> core, int64_t lease, StopCallback on_stop);

  // Opens the stream and waits until etcd confirms the lease or `deadline` passes.
  common::Status Start(SystemTime deadline);
  int64_t lease() const { return lease_; }
  bool Stopped() const;
  std::optional<StopReason> WaitStopped(std::chrono::milliseconds timeout) const;
  void Stop();

  // Stream
  void Shutdown(const common::Error& reason) override;
  bool WaitFinished(SystemTime deadline) override;

  // grpc::ClientBidiReactor
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  void Tick();
  void ScheduleTick(int64_t ttl);
  void ReleaseHold();
  // Records the first stop reason, cancels the call and, for a stop nobody asked for, schedules
  // the stop callback.
  void Finish(common::Error reason, bool requested);

  const std::shared_ptr<Core> core_;
  const int64_t lease_;
  const StopCallback on_stop_;
  grpc::ClientContext cc_;
  etcdserverpb::LeaseKeepAliveRequest request_;
  etcdserverpb::LeaseKeepAliveResponse response_;  // touched only by reactions

  mutable service::logger::internal::CondMutex mu_;
  std::shared_ptr<KeepAliveCall> self_ ABSL_GUARDED_BY(mu_);  // set while the call is open
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool confirmed_ ABSL_GUARDED_BY(mu_) = false;  // etcd answered with a live lease
  bool write_in_flight_ ABSL_GUARDED_BY(mu_) = false;
  bool hold_released_ ABSL_GUARDED_BY(mu_) = false;  // worker thread only
  bool done_ ABSL_GUARDED_BY(mu_) = false;           // OnDone ran
  bool silenced_ ABSL_GUARDED_BY(mu_) = false;       // the owner stopped: no callback any more
  std::chrono::steady_clock::time_point last_answer_ ABSL_GUARDED_BY(mu_);
  int64_t ttl_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<StopReason> stop_ ABSL_GUARDED_BY(mu_);
};

class WatchState;

// One Watch stream carrying one watcher. A broken stream is replaced by a new reactor.
class WatchReactor final
    : public grpc::ClientBidiReactor<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse> {
 public:
  WatchReactor(std::shared_ptr<WatchState> state, etcdserverpb::WatchRequest create);
  // Starts the call; `self` is the owning pointer kept until OnDone.
  void Start(std::shared_ptr<WatchReactor> self, Core& core);
  void Cancel() { cc_.TryCancel(); }

  // grpc::ClientBidiReactor
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  const std::shared_ptr<WatchState> state_;
  grpc::ClientContext cc_;
  etcdserverpb::WatchRequest create_;
  etcdserverpb::WatchResponse response_;
  std::optional<common::Error> server_cancel_;  // reactions only
  service::logger::internal::CondMutex mu_;
  std::shared_ptr<WatchReactor> self_ ABSL_GUARDED_BY(mu_);
};

class WatchState final : public Stream, public std::enable_shared_from_this<WatchState> {
 public:
  WatchState(std::shared_ptr<Core> core, std::string key, std::string range_end,
             int64_t start_revision, WatchCallback on_events, StopCallback on_stop);

  // Opens the first stream and waits until etcd created the watch or `deadline` passes.
  common::Status Start(SystemTime deadline);
  bool Stopped() const;
  std::optional<StopReason> WaitStopped(std::chrono::milliseconds timeout) const;
  void Cancel();

  // Stream
  void Shutdown(const common::Error& reason) override;
  bool WaitFinished(SystemTime deadline) override;

  // From the current reactor.
  void OnCreated(const WatchReactor* reactor, int64_t header_revision);
  void OnEvents(const WatchReactor* reactor, std::vector<Event> events);
  void OnStreamDone(const WatchReactor* reactor, const grpc::Status& status,
                    std::optional<common::Error> server_cancel);

 private:
  void OpenStream();
  void Finish(common::Error reason, bool requested);

  const std::shared_ptr<Core> core_;
  const std::string key_;
  const std::string range_end_;
  const WatchCallback on_events_;
  const StopCallback on_stop_;

  mutable service::logger::internal::CondMutex mu_;
  std::shared_ptr<WatchReactor> current_ ABSL_GUARDED_BY(mu_);
  bool stream_open_ ABSL_GUARDED_BY(mu_) = false;
  bool created_ ABSL_GUARDED_BY(mu_) = false;  // etcd created the watch at least once
  bool auth_retried_ ABSL_GUARDED_BY(mu_) = false;
  // The first revision not yet reported; 0 until known ("from now on").
  int64_t next_revision_ ABSL_GUARDED_BY(mu_) = 0;
  std::chrono::milliseconds backoff_ ABSL_GUARDED_BY(mu_);
  bool silenced_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<StopReason> stop_ ABSL_GUARDED_BY(mu_);
};

}  // namespace service::etcd::internal
