/*
 * Runs every callback on the timer's own thread from a map keyed by (due time, id), so the first
 * entry is always the next deadline and equal times keep scheduling order. Schedule and Cancel
 * only change the map under the lock. Run takes every due entry, releases the lock while the
 * callbacks run, then sleeps until the earliest remaining time or a notify. Once stopping_ is set,
 * Run drains all remaining entries whatever their time and returns.
 */
#include "service/executor/deadline_timer.h"

#include <exception>
#include <vector>

#include "service/logger/logger.h"

namespace service::executor {

namespace {

// Anything a callback throws is caught and logged with the timer's name, so one failing callback
// neither ends the thread nor skips the rest of its batch.
void RunGuarded(const std::string& name, const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    logger::Errorf("%s: callback failed: %s", name, e.what());
  } catch (...) {
    logger::Errorf("%s: callback failed", name);
  }
}

}  // namespace

DeadlineTimer::DeadlineTimer(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { Run(); });
}

DeadlineTimer::~DeadlineTimer() { Stop(); }

DeadlineTimer::Handle DeadlineTimer::Schedule(TimePoint when, std::function<void()> callback) {
  // Id 0 is never issued because next_id_ starts at 1, so the handle returned after Stop matches
  // no entry and cancelling it returns false.
  Handle handle(when, 0);
  bool wake = false;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = stopping_;
    if (!stopped) {
      handle = Handle(when, next_id_++);
      entries_.emplace(handle, std::move(callback));
      // A thread already due to wake before `when` will see the entry then.
      wake = !sleeping_until_ || when < *sleeping_until_;
      // Example: while the thread sleeps towards t+5s, a deadline at t+3s wakes it and becomes the
      // new target, but one at t+7s leaves it asleep.
      if (wake) sleeping_until_ = when;
    }
  }
  if (stopped) {  // nothing would ever run it later
    RunGuarded(name_, callback);
    return handle;
  }
  if (wake) cv_.notify_one();
  return handle;
}

bool DeadlineTimer::Cancel(const Handle& handle) {
  std::lock_guard lock(mu_);
  // The thread is not woken: it finds nothing due when its sleep ends.
  return entries_.erase(handle) > 0;
}

size_t DeadlineTimer::scheduled() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void DeadlineTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DeadlineTimer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<std::function<void()>> due;
    const auto now = Clock::now();
    while (!entries_.empty() && (stopping_ || entries_.begin()->first.first <= now)) {
      due.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
    if (!due.empty()) {
      // The lock is released while callbacks run so they can call Schedule or Cancel without
      // deadlocking. The loop then rescans, since a callback may have added entries that are
      // already due.
      lock.unlock();
      for (const auto& callback : due) RunGuarded(name_, callback);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (entries_.empty()) {
      sleeping_until_.reset();
      cv_.wait(lock);
    } else {
      sleeping_until_ = entries_.begin()->first.first;
      // A wake before this time, from a notify or a spurious wakeup, loops back and recomputes.
      cv_.wait_until(lock, *sleeping_until_);
    }
  }
}

}  // namespace service::executor
