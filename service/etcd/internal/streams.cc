/*
 * Keeps one lease alive over a LeaseKeepAlive stream and keeps one watch running across broken
 * Watch streams. A KeepAliveCall registers with the core, opens its call with a hold, and waits
 * for etcd's first live answer; after that, worker ticks resend the lease id every third of the
 * TTL. Replies update the TTL and the time of the last answer. A WatchState opens a WatchReactor
 * per stream and starts each new one from the first revision it has not reported. Reactors report
 * creation, events and their end back to the state, which either stops or reopens after a backoff.
 * Both classes keep only the first stop reason. They run the stop callback on the worker only when
 * the owner did not ask for the stop and did not silence them.
 */
#include "service/etcd/internal/streams.h"

#include <algorithm>

#include "service/logger/logger.h"

namespace service::etcd::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a stop or cancel waits for a callback that is running to return.
constexpr std::chrono::seconds kCallbackDrainTimeout{10};
// Delay before reopening a watch that had been created: 500, 1000, 2000, 4000, then 5000 ms for
// every later reopen. It returns to 500 each time etcd creates the watch again.
constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

}  // namespace

// ---- KeepAliveCall

KeepAliveCall::KeepAliveCall(std::shared_ptr<Core> core, int64_t lease, StopCallback on_stop)
    : core_(std::move(core)), lease_(lease), on_stop_(std::move(on_stop)) {
  // The request carries only the lease id, so the same message is resent on every tick.
  request_.set_id(lease_);
}

common::Status KeepAliveCall::Start(SystemTime deadline) {
  // Tracked before any gRPC state is touched, so Close can shut this call down; a closed client
  // fails here.
  SVC_RETURN_IF_ERROR(core_->Track(shared_from_this()));
  core_->AddToken(&cc_);
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // self_ keeps the object alive until OnDone; started_ tells ReleaseHold and WaitFinished that
    // a hold exists and OnDone will come.
    self_ = shared_from_this();
    started_ = true;
    write_in_flight_ = true;
  }
  // The hold keeps OnDone from running until the worker calls ReleaseHold, so a Tick's StartWrite
  // never meets a finished call.
  core_->lease().async()->LeaseKeepAlive(&cc_, this);
  StartWrite(&request_);
  StartRead(&response_);
  AddHold();
  StartCall();

  bool confirmed = false;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    auto answered = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return confirmed_ || stop_.has_value();
    };
    // Woken by the first answer with a positive TTL or by any Finish; a stop before confirmation
    // never notifies, so its error is returned here.
    mu_.AwaitWithDeadline(answered, deadline);
    if (stop_) return stop_->error;
    confirmed = confirmed_;
  }
  // Finishing as requested cancels the call without a stop callback; the caller gets the error
  // instead.
  if (!confirmed) {
    auto err = common::Errorf("etcd keep-alive of lease %d: no answer before the deadline", lease_);
    Finish(err, true);
    return err;
  }
  int64_t ttl = 0;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    ttl = ttl_;
  }
  // Ticks start only now, paced by the TTL etcd granted.
  ScheduleTick(ttl);
  return common::OkStatus();
}

bool KeepAliveCall::Stopped() const {
  service::logger::internal::CondMutexLock lock(&mu_);
  return stop_.has_value();
}

std::optional<StopReason> KeepAliveCall::WaitStopped(std::chrono::milliseconds timeout) const {
  service::logger::internal::CondMutexLock lock(&mu_);
  auto stopped = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_.has_value(); };
  mu_.AwaitWithTimeout(stopped, timeout);
  return stop_;
}

void KeepAliveCall::Stop() {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    silenced_ = true;
  }
  // silenced_ is set first so a stop callback already posted by a failure is skipped as well.
  Finish(common::Errorf("etcd keep-alive of lease %d stopped", lease_), true);
  // Drain waits for tasks already due on the worker, so a running callback has returned; from the
  // worker thread it returns at once.
  if (!core_->worker().Drain(kCallbackDrainTimeout) && !core_->closed()) {
    service::logger::Warnf("etcd keep-alive of lease %d: a callback is still running", lease_);
  }
}

void KeepAliveCall::Shutdown(const common::Error& reason) {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    silenced_ = true;
  }
  // No drain here: Close waits through WaitFinished instead.
  Finish(reason, true);
}

bool KeepAliveCall::WaitFinished(SystemTime deadline) {
  service::logger::internal::CondMutexLock lock(&mu_);
  // !started_ covers a call tracked but not yet opened when Close looks at it.
  auto finished = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_ || !started_; };
  return mu_.AwaitWithDeadline(finished, deadline);
}

void KeepAliveCall::Finish(common::Error reason, bool requested) {
  bool notify = false;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // Only the first reason counts; later calls neither cancel again nor post.
    if (stop_) return;
    stop_ = StopReason{reason, requested};
    // Before the first confirmation Start is still waiting and returns the error itself.
    notify = !requested && confirmed_ && on_stop_ != nullptr;
  }
  cc_.TryCancel();
  auto self = shared_from_this();
  // The hold is released on the worker, after any Tick already running there, and only then can
  // OnDone run.
  core_->worker().Post([self, reason = std::move(reason), notify] {
    self->ReleaseHold();
    if (!notify) return;
    {
      service::logger::internal::CondMutexLock lock(&self->mu_);
      if (self->silenced_) return;
    }
    self->on_stop_(reason);
  });
}

void KeepAliveCall::ReleaseHold() {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // Both Finish and a failed read post this, so hold_released_ makes RemoveHold happen once;
    // without started_ no hold was added.
    if (hold_released_ || !started_) return;
    hold_released_ = true;
  }
  RemoveHold();
}

void KeepAliveCall::Tick() {
  bool write = false;
  bool silent_too_long = false;
  int64_t ttl = 0;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    if (stop_) return;
    ttl = ttl_;
    // Past a whole TTL without an answer etcd has dropped the lease, or is about to.
    silent_too_long = SteadyClock::now() - last_answer_ > std::chrono::seconds(ttl_);
    // At most one write at a time: a tick that finds the last write unfinished sends nothing but
    // still reschedules.
    if (!silent_too_long && !write_in_flight_) write_in_flight_ = write = true;
  }
  if (silent_too_long) {
    // Not requested, so the stop callback runs if the lease had been confirmed.
    Finish(common::Errorf("etcd keep-alive of lease %d: no answer for %d seconds", lease_, ttl),
           false);
    return;
  }
  // Safe outside the lock: the hold is released only on this thread, after this task.
  if (write) StartWrite(&request_);
  ScheduleTick(ttl);
}

void KeepAliveCall::ScheduleTick(int64_t ttl) {
  // Whole seconds are divided as integers, e.g. TTL 10 gives 3 s, and TTL 2 gives 0, raised to 100
  // ms.
  auto interval = std::max<std::chrono::milliseconds>(std::chrono::seconds(ttl) / 3,
                                                      std::chrono::milliseconds(100));
  core_->worker().PostAt(SteadyClock::now() + interval,
                         [self = shared_from_this()] { self->Tick(); });
}

void KeepAliveCall::OnWriteDone(bool /*ok*/) {
  service::logger::internal::CondMutexLock lock(&mu_);
  // Cleared even for a failed write; a broken stream also ends reads and reaches OnDone.
  write_in_flight_ = false;
}

void KeepAliveCall::OnReadDone(bool ok) {
  if (!ok) {
    // The stream is ending; OnDone follows once the worker has released the hold.
    auto self = shared_from_this();
    // Released on the worker, after any Tick running there; OnDone follows.
    core_->worker().Post([self] { self->ReleaseHold(); });
    return;
  }
  // A TTL of 0 or less means the lease is gone; no read is restarted, and Finish cancels the call.
  if (response_.ttl() <= 0) {
    Finish(common::Errorf("etcd keep-alive of lease %d: the lease expired or was revoked", lease_),
           false);
    return;
  }
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    confirmed_ = true;
    // A later Tick measures silence from last_answer_; e.g. with TTL 10 the lease stops once more
    // than 10 s pass without an answer.
    ttl_ = response_.ttl();
    last_answer_ = SteadyClock::now();
  }
  StartRead(&response_);
}

void KeepAliveCall::OnDone(const grpc::Status& status) {
  // Either way this is an unrequested stop, ignored if Finish already recorded a reason.
  if (status.ok()) {
    Finish(common::Errorf("etcd keep-alive of lease %d: the stream was closed", lease_), false);
  } else {
    Finish(StatusError(common::Sprintf("etcd keep-alive of lease %d", lease_), status), false);
  }
  std::shared_ptr<KeepAliveCall> keep;  // released last: it may own this object
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // done_ wakes WaitFinished in Close.
    done_ = true;
    keep = std::move(self_);
  }
}

// ---- WatchReactor

WatchReactor::WatchReactor(std::shared_ptr<WatchState> state, etcdserverpb::WatchRequest create)
    : state_(std::move(state)), create_(std::move(create)) {}

void WatchReactor::Start(std::shared_ptr<WatchReactor> self, Core& core) {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // Kept before the call starts so the reactor outlives every reaction until OnDone.
    self_ = std::move(self);
  }
  core.AddToken(&cc_);
  core.watch().async()->Watch(&cc_, this);
  // The create request is the stream's only write.
  StartWrite(&create_);
  StartRead(&response_);
  StartCall();
}

void WatchReactor::OnReadDone(bool ok) {
  if (!ok) return;  // OnDone follows
  if (response_.canceled()) {
    // A positive compact_revision means the requested start revision was already compacted away.
    if (response_.compact_revision() > 0) {
      server_cancel_ =
          common::Errorf("etcd watch %s: revision %d is compacted, the oldest kept is %d",
                         create_.create_request().key(), create_.create_request().start_revision(),
                         response_.compact_revision());
    } else {
      server_cancel_ = common::Errorf("etcd watch %s: cancelled by etcd: %s",
                                      create_.create_request().key(), response_.cancel_reason());
    }
    // Cancelling ends the stream; OnDone hands server_cancel_ to the state, which then stops
    // instead of reopening.
    cc_.TryCancel();
    return;
  }
  // The state ignores this when a newer reactor has replaced this one.
  if (response_.created()) state_->OnCreated(this, response_.header().revision());
  if (response_.events_size() > 0) {
    std::vector<Event> events;
    events.reserve(response_.events_size());
    for (const auto& e : response_.events()) {
      events.push_back(Event{
          .type = e.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut,
          .kv = FromProto(e.kv())});
    }
    state_->OnEvents(this, std::move(events));
  }
  StartRead(&response_);
}

void WatchReactor::OnDone(const grpc::Status& status) {
  // The reactor pointer lets the state ignore a replaced stream's end.
  state_->OnStreamDone(this, status, std::move(server_cancel_));
  std::shared_ptr<WatchReactor> keep;  // released last: it may own this object
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    keep = std::move(self_);
  }
}

// ---- WatchState

WatchState::WatchState(std::shared_ptr<Core> core, std::string key, std::string range_end,
                       int64_t start_revision, WatchCallback on_events, StopCallback on_stop)
    : core_(std::move(core)),
      key_(std::move(key)),
      range_end_(std::move(range_end)),
      on_events_(std::move(on_events)),
      on_stop_(std::move(on_stop)),
      next_revision_(start_revision),
      backoff_(kFirstBackoff) {}

common::Status WatchState::Start(SystemTime deadline) {
  // Tracked first, so Close can shut the watch down; a closed client fails here.
  SVC_RETURN_IF_ERROR(core_->Track(shared_from_this()));
  OpenStream();
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    auto settled = [this]()
                       ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return created_ || stop_.has_value(); };
    mu_.AwaitWithDeadline(settled, deadline);
    if (stop_) return stop_->error;
    if (created_) return common::OkStatus();
  }
  auto err = common::Errorf("etcd watch %s: not created before the deadline", key_);
  // Requested, so no stop callback; Finish cancels the current reactor.
  Finish(err, true);
  return err;
}

void WatchState::OpenStream() {
  etcdserverpb::WatchRequest req;
  auto* create = req.mutable_create_request();
  create->set_key(key_);
  create->set_range_end(range_end_);
  std::shared_ptr<WatchReactor> reactor;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // A delayed reopen that finds the watch stopped opens nothing.
    if (stop_) return;
    // Read under the lock, so a reopen starts at the first unreported revision; 0 asks etcd for
    // "from now on".
    create->set_start_revision(next_revision_);
    reactor = std::make_shared<WatchReactor>(shared_from_this(), std::move(req));
    // Replacing current_ makes the old reactor's late reactions stale.
    current_ = reactor;
    stream_open_ = true;
  }
  reactor->Start(reactor, *core_);
}

bool WatchState::Stopped() const {
  service::logger::internal::CondMutexLock lock(&mu_);
  return stop_.has_value();
}

std::optional<StopReason> WatchState::WaitStopped(std::chrono::milliseconds timeout) const {
  service::logger::internal::CondMutexLock lock(&mu_);
  auto stopped = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stop_.has_value(); };
  mu_.AwaitWithTimeout(stopped, timeout);
  return stop_;
}

void WatchState::Cancel() {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    silenced_ = true;
  }
  Finish(common::Errorf("etcd watch %s cancelled", key_), true);
  if (!core_->worker().Drain(kCallbackDrainTimeout) && !core_->closed()) {
    service::logger::Warnf("etcd watch %s: a callback is still running", key_);
  }
}

void WatchState::Shutdown(const common::Error& reason) {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    silenced_ = true;
  }
  Finish(reason, true);
}

bool WatchState::WaitFinished(SystemTime deadline) {
  service::logger::internal::CondMutexLock lock(&mu_);
  // stream_open_ is cleared when the current stream ends; a reopen still waiting on the worker
  // counts as finished.
  auto finished = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !stream_open_; };
  return mu_.AwaitWithDeadline(finished, deadline);
}

void WatchState::Finish(common::Error reason, bool requested) {
  std::shared_ptr<WatchReactor> reactor;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    if (stop_) return;
    stop_ = StopReason{reason, requested};
    reactor = current_;
  }
  // The reactor's OnDone then reaches OnStreamDone, which sees stop_ and only clears stream_open_.
  if (reactor) reactor->Cancel();
  // Requested stops never call back; others call back on the worker unless silenced by then.
  if (requested || !on_stop_) return;
  core_->worker().Post([self = shared_from_this(), reason = std::move(reason)] {
    {
      service::logger::internal::CondMutexLock lock(&self->mu_);
      if (self->silenced_) return;
    }
    self->on_stop_(reason);
  });
}

void WatchState::OnCreated(const WatchReactor* reactor, int64_t header_revision) {
  service::logger::internal::CondMutexLock lock(&mu_);
  if (reactor != current_.get()) return;
  // Watching "from now on" means from the revision after the one the creation saw; fixing it
  // here lets a reopened stream continue without a gap.
  if (next_revision_ == 0) next_revision_ = header_revision + 1;
  created_ = true;
  backoff_ = kFirstBackoff;
}

void WatchState::OnEvents(const WatchReactor* reactor, std::vector<Event> events) {
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    if (reactor != current_.get() || silenced_) return;
    // e.g. a last event at mod_revision 57 moves the start to 58; max keeps it from going
    // backwards.
    next_revision_ = std::max(next_revision_, events.back().kv.mod_revision + 1);
  }
  // Posted in arrival order, so the callback sees batches in order; silencing in the meantime
  // drops them.
  core_->worker().Post([self = shared_from_this(), events = std::move(events)] {
    {
      service::logger::internal::CondMutexLock lock(&self->mu_);
      if (self->silenced_) return;
    }
    self->on_events_(events);
  });
}

void WatchState::OnStreamDone(const WatchReactor* reactor, const grpc::Status& status,
                              std::optional<common::Error> server_cancel) {
  enum class Next { kNothing, kStop, kReopen } next = Next::kNothing;
  common::Error reason;
  std::chrono::milliseconds delay{0};
  bool refresh = false;
  int64_t from = 0;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    // A stale reactor's end changes nothing, including stream_open_.
    if (reactor != current_.get()) return;
    stream_open_ = false;
    // An unauthenticated failure of the first stream gets one immediate retry with a fresh token;
    // other failures before creation stop the watch.
    bool unauthenticated = status.error_code() == grpc::StatusCode::UNAUTHENTICATED;
    if (stop_) {
      next = Next::kNothing;
    } else if (server_cancel) {
      next = Next::kStop;
      reason = *server_cancel;
    } else if (!created_ && !(unauthenticated && !auth_retried_)) {
      // The first stream never came up: Start reports this to its caller.
      next = Next::kStop;
      reason = StatusError(common::Sprintf("etcd watch %s", key_), status);
    } else {
      next = Next::kReopen;
      // After creation every unauthenticated drop refreshes the token; auth_retried_ only limits
      // the retry before creation.
      refresh = unauthenticated;
      if (unauthenticated) auth_retried_ = true;
      // Reopens after creation wait backoff_, e.g. 500 ms then 1000 ms; before creation there is
      // no delay.
      delay = created_ ? backoff_ : std::chrono::milliseconds(0);
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      from = next_revision_;
      reason = StatusError(common::Sprintf("etcd watch %s", key_), status);
    }
  }
  if (next == Next::kStop) {
    bool started = false;
    {
      service::logger::internal::CondMutexLock lock(&mu_);
      started = created_;
    }
    // Before creation, Start returns this error, so it is requested and no callback runs.
    Finish(reason, !started);
  } else if (next == Next::kReopen) {
    service::logger::Warnf("%s; reopening from revision %d", reason.Error(), from);
    auto self = shared_from_this();
    core_->worker().PostAt(SteadyClock::now() + delay, [self, refresh] {
      if (refresh) {
        // Its result is ignored: OpenStream runs anyway and may fail again.
        self->core_->RefreshToken(std::chrono::system_clock::now() +
                                  self->core_->options().request_timeout);
      }
      self->OpenStream();
    });
  }
}

}  // namespace service::etcd::internal
