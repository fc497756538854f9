#pragma once

// Context: the request context that travels as an explicit argument through every call: a
// deadline, cancellation, and the request's values (trace id, user id, log tag, the error whose
// stack a log entry shows, project, and the incoming call metadata). Copies are cheap and
// immutable; With* returns a derived context. Cancelling a context cancels every context derived
// from it. Safe to use from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace common {

class Context {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;
  // Incoming call metadata: lower-case keys, each with its values in arrival order.
  using Metadata = std::multimap<std::string, std::string>;

  // An empty context: no deadline, never cancelled, no values.
  Context();
  static Context Background() { return Context(); }

  // Derived contexts. A deadline later than the parent's keeps the parent's.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::milliseconds timeout) const;
  // A context cancelled by the returned function (or by its parent). Calling it twice is fine.
  std::pair<Context, std::function<void()>> WithCancel() const;

  Context WithTraceId(std::string value) const;
  Context WithUserId(std::string value) const;
  Context WithTag(std::string value) const;
  Context WithStack(ResponseError error) const;
  Context WithValue(const std::string& key, std::string value) const;
  Context WithIncomingMetadata(Metadata metadata) const;

  std::optional<TimePoint> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once done; nullopt before.
  std::optional<ResponseError> Err() const;

  // Runs `callback` once when the context is cancelled (not when its deadline passes; waiters
  // bound their waits by Deadline() themselves). Returns a handle that unregisters on destruction.
  // The callback runs on the cancelling thread, or at once when already cancelled.
  class CallbackHandle;
  [[nodiscard]] std::unique_ptr<CallbackHandle> OnCancel(std::function<void()> callback) const;

  const std::string& TraceId() const { return values_->trace_id; }
  const std::string& UserId() const { return values_->user_id; }
  const std::string& Tag() const { return values_->tag; }
  const std::optional<ResponseError>& Stack() const { return values_->stack; }
  // The value stored under `key`, or an empty text.
  std::string Value(const std::string& key) const;
  // Nullptr when the context carries no incoming metadata at all.
  const Metadata* IncomingMetadata() const;

  struct CancelState;
  struct Values {
    std::string trace_id;
    std::string user_id;
    std::string tag;
    std::optional<ResponseError> stack;
    std::map<std::string, std::string> values;
    std::optional<Metadata> metadata;
  };

 private:
  Context WithValues(Values values) const;

  std::shared_ptr<CancelState> cancel_;
  std::optional<TimePoint> deadline_;
  std::shared_ptr<const Values> values_;
};

class Context::CallbackHandle {
 public:
  CallbackHandle(std::weak_ptr<CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ~CallbackHandle();
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;

 private:
  std::weak_ptr<CancelState> state_;
  uint64_t id_;
};

// Error texts of a finished context, shared with callers that compare them.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace common
