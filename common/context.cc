/*
 * Implements the context declared in the header. Deadlines and values are copied by value into
 * each derived context, and the values live behind a shared immutable pointer that With* replaces
 * rather than mutates. Cancellation is a shared CancelState holding a mutex, a cancelled flag and
 * id-keyed callbacks. A child created by WithCancel registers a callback on its parent's state,
 * and that callback reaches the child through a weak pointer. The returned handle unregisters by
 * id when destroyed.
 */
#include "common/context.h"

#include <map>
#include <mutex>

namespace common {

// Ids start at 1; id 0 is reserved as the "never registered" marker in OnCancel.
struct Context::CancelState {
  std::mutex mu;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Keeps the registration with the parent alive as long as this state lives.
  std::unique_ptr<CallbackHandle> parent_link;

  // Callbacks are swapped out under the lock and run after it is released. A callback can
  // therefore register, unregister or cancel other contexts without self-deadlock. The flag makes
  // a second Cancel a no-op.
  void Cancel() {
    std::map<uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      to_run.swap(callbacks);
    }
    for (auto& [id, callback] : to_run) callback();
  }
};

// Does nothing once the state is gone. With id 0, erase finds nothing.
Context::CallbackHandle::~CallbackHandle() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
}

namespace {
// Every default context shares this one empty value set instead of allocating.
const std::shared_ptr<const Context::Values>& EmptyValues() {
  static const auto empty = std::make_shared<const Context::Values>();
  return empty;
}
}  // namespace

Context::Context() : values_(EmptyValues()) {}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = *this;
  // Only an earlier deadline replaces the inherited one.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  Context c = *this;
  auto state = std::make_shared<CancelState>();
  if (cancel_) {
    std::weak_ptr<CancelState> weak = state;
    // The parent's callback holds only a weak pointer, so the parent does not keep a child alive.
    // When the child's state dies, parent_link's destructor unregisters from the parent. If the
    // parent is already cancelled, this cancels the child at once.
    state->parent_link = OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  c.cancel_ = state;
  return {c, [state] { state->Cancel(); }};
}

std::unique_ptr<Context::CallbackHandle> Context::OnCancel(std::function<void()> callback) const {
  // A context with no cancel state can never be cancelled, so the callback is dropped and an inert
  // handle is returned.
  if (!cancel_) return std::make_unique<CallbackHandle>(std::weak_ptr<CancelState>(), 0);
  uint64_t id = 0;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->cancelled) {
      id = cancel_->next_id++;
      cancel_->callbacks.emplace(id, std::move(callback));
    }
  }
  // Already cancelled: the callback runs at once on this thread, outside the lock.
  if (id == 0) callback();
  return std::make_unique<CallbackHandle>(cancel_, id);
}

std::optional<Context::TimePoint> Context::Deadline() const { return deadline_; }

bool Context::Done() const { return Err().has_value(); }

std::optional<ResponseError> Context::Err() const {
  if (cancel_) {
    std::lock_guard lock(cancel_->mu);
    // Cancellation is checked first, so a context that is both cancelled and past its deadline
    // reports "context canceled".
    if (cancel_->cancelled) return PlainError(kContextCanceled);
  }
  if (deadline_ && Clock::now() >= *deadline_) return PlainError(kContextDeadlineExceeded);
  return std::nullopt;
}

Context Context::WithValues(Values values) const {
  Context c = *this;
  c.values_ = std::make_shared<const Values>(std::move(values));
  return c;
}

Context Context::WithTraceId(std::string value) const {
  // Copies the whole value set and changes one field. Contexts already derived keep the old
  // values.
  Values v = *values_;
  v.trace_id = std::move(value);
  return WithValues(std::move(v));
}

Context Context::WithUserId(std::string value) const {
  Values v = *values_;
  v.user_id = std::move(value);
  return WithValues(std::move(v));
}

Context Context::WithTag(std::string value) const {
  Values v = *values_;
  v.tag = std::move(value);
  return WithValues(std::move(v));
}

Context Context::WithStack(ResponseError error) const {
  Values v = *values_;
  v.stack = std::move(error);
  return WithValues(std::move(v));
}

Context Context::WithValue(const std::string& key, std::string value) const {
  Values v = *values_;
  v.values[key] = std::move(value);
  return WithValues(std::move(v));
}

Context Context::WithIncomingMetadata(Metadata metadata) const {
  Values v = *values_;
  v.metadata = std::move(metadata);
  return WithValues(std::move(v));
}

std::string Context::Value(const std::string& key) const {
  auto it = values_->values.find(key);
  return it == values_->values.end() ? std::string() : it->second;
}

const Context::Metadata* Context::IncomingMetadata() const {
  return values_->metadata ? &*values_->metadata : nullptr;
}

}  // namespace common
