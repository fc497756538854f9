#pragma once

// A clock that tests move by hand. Advancing it wakes every sleeper at once, so a scheduler
// sleeping on it re-reads the time without any wall-clock wait.

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <set>

#include "service/cron/clock.h"

namespace service::cron {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  // Clock
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(TimePoint deadline, WakeupSignal& wakeup) override {
    {
      std::lock_guard lock(mu_);
      if (now_ >= deadline) return;
      sleepers_.insert(&wakeup);
    }
    // Advance() notifies; the bound only keeps a forgotten sleeper from hanging a test.
    wakeup.WaitFor(std::chrono::milliseconds(200));
    std::lock_guard lock(mu_);
    sleepers_.erase(&wakeup);
  }

  void Advance(std::chrono::nanoseconds by) { Set(Now() + by); }
  void Set(TimePoint to) {
    std::lock_guard lock(mu_);
    now_ = to;
    for (WakeupSignal* sleeper : sleepers_) sleeper->Notify();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;                     // guarded by mu_
  std::set<WakeupSignal*> sleepers_;  // guarded by mu_
};

}  // namespace service::cron
