#pragma once

// The requests that wait for a driver's answer on one stream of one driver service, keyed by
// request id. A round trip Adds its id with a waiter (a one-slot queue it blocks on, or a
// completion); the stream's reader hands every incoming result to Result(), which never blocks:
// an answer for an id that nobody waits for, or a second answer for the same id, is dropped. Only
// the round trip removes its id (Delete). All methods may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/context.h"

#include "service/logger/internal/mutex.h"

namespace driver::model {

using SlotClock = std::chrono::system_clock;

// What waits for the answer to one request id.
template <class R>
class PendingWaiter {
 public:
  virtual ~PendingWaiter() = default;
  // Called on the stream's reader thread; must not block. False when `result` was dropped (the
  // waiter already has an answer or has given up).
  virtual bool Offer(R result) = 0;
};

// A queue with room for one result. Always held by a shared_ptr (the table makes it).
template <class R>
class ResultSlot : public PendingWaiter<R>, public std::enable_shared_from_this<ResultSlot<R>> {
 public:
  // Stores `result` unless the slot is full; false when it was dropped.
  bool Offer(R result) override {
    {
      std::lock_guard lock(mu_);
      if (value_.has_value()) return false;
      value_.emplace(std::move(result));
    }
    cv_.notify_all();
    return true;
  }

  // Waits until a result is there, `ctx` is cancelled or past its deadline, or `until` passes;
  // takes the result, or returns nullopt when the wait ended without one.
  std::optional<R> Wait(const common::Context& ctx, SlotClock::time_point until) {
    auto deadline = ctx.Deadline();
    if (deadline && *deadline < until) until = *deadline;
    // The callback may run at once (already cancelled) or later on the cancelling thread, even
    // after this wait has returned, so it holds the slot only weakly.
    auto cancel_handle = ctx.OnCancel([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->Cancel();
    });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return value_.has_value() || cancelled_; });
    if (!value_.has_value()) return std::nullopt;
    std::optional<R> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> value_;
  bool cancelled_ = false;
};

template <class R>
class PendingRequests {
 public:
  using Slot = ResultSlot<R>;
  using SlotPtr = std::shared_ptr<Slot>;
  using WaiterPtr = std::shared_ptr<PendingWaiter<R>>;

  // Registers `request_id` (replacing an earlier registration of the same id) and returns its
  // queue.
  SlotPtr Add(const std::string& request_id) {
    auto slot = std::make_shared<Slot>();
    Add(request_id, slot);
    return slot;
  }
  void Add(const std::string& request_id, WaiterPtr waiter) {
    service::logger::internal::MutexLock lock(&mu_);
    requests_[request_id] = std::move(waiter);
  }

  // Hands `result` to the waiter of result.request(). False when it was dropped (nobody waits
  // for that id, or its slot is already full).
  bool Result(R result) {
    WaiterPtr waiter;
    {
      service::logger::internal::MutexLock lock(&mu_);
      auto it = requests_.find(result.request());
      if (it == requests_.end()) return false;
      waiter = it->second;
    }
    // Delivered outside the table lock: a completion may Delete its own id.
    return waiter->Offer(std::move(result));
  }

  void Delete(const std::string& request_id) {
    service::logger::internal::MutexLock lock(&mu_);
    requests_.erase(request_id);
  }

  size_t Size() const {
    service::logger::internal::MutexLock lock(&mu_);
    return requests_.size();
  }

 private:
  mutable service::logger::internal::Mutex mu_;
  std::unordered_map<std::string, WaiterPtr> requests_ ABSL_GUARDED_BY(mu_);
};

// Removes a request id from its table when the round trip ends, however it ends.
template <class R>
class PendingRegistration {
 public:
  PendingRegistration(PendingRequests<R>& table, std::string request_id)
      : table_(table), request_id_(std::move(request_id)), slot_(table_.Add(request_id_)) {}
  ~PendingRegistration() { table_.Delete(request_id_); }
  PendingRegistration(const PendingRegistration&) = delete;
  PendingRegistration& operator=(const PendingRegistration&) = delete;

  const std::string& id() const { return request_id_; }
  ResultSlot<R>& slot() { return *slot_; }

 private:
  PendingRequests<R>& table_;
  std::string request_id_;
  typename PendingRequests<R>::SlotPtr slot_;
};

}  // namespace driver::model
