/*
 * Implements the one-slot wake-up flag and the process wall clock. Notify sets the pending flag
 * under the mutex and wakes waiters; each wait ends as soon as the flag is set and clears it.
 * SystemClock sleeps on that flag, cut to at most kMaxSleep.
 */
#include "service/cron/clock.h"

#include <algorithm>

namespace service::cron {

namespace {
constexpr std::chrono::minutes kMaxSleep{1};
}  // namespace

void WakeupSignal::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeupSignal::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  bool notified = cv_.wait_for(lock, timeout, [this] { return pending_; });
  pending_ = false;
  return notified;
}

bool WakeupSignal::WaitUntil(TimePoint deadline) {
  std::unique_lock lock(mu_);
  bool notified = cv_.wait_until(lock, deadline, [this] { return pending_; });
  pending_ = false;
  return notified;
}

TimePoint SystemClock::Now() const { return std::chrono::system_clock::now(); }

void SystemClock::SleepUntil(TimePoint deadline, WakeupSignal& wakeup) {
  TimePoint now = Now();
  // A deadline already reached returns at once, leaving any pending wake-up for the next wait.
  if (deadline <= now) return;
  wakeup.WaitUntil(std::min(deadline, now + kMaxSleep));
}

}  // namespace service::cron
