#include "service/cron/clock.h"

#include <absl/time/time.h>

namespace service::cron {

namespace {
constexpr std::chrono::minutes kMaxSleep{1};
}  // namespace

void WakeupSignal::Notify() {
  absl::MutexLock lock(&mu_);
  pending_ = true;
}

bool WakeupSignal::WaitFor(std::chrono::nanoseconds timeout) {
  absl::MutexLock lock(&mu_);
  bool notified = mu_.AwaitWithTimeout(absl::Condition(&pending_), absl::FromChrono(timeout));
  pending_ = false;
  return notified;
}

bool WakeupSignal::WaitUntil(TimePoint deadline) {
  absl::MutexLock lock(&mu_);
  bool notified = mu_.AwaitWithDeadline(absl::Condition(&pending_), absl::FromChrono(deadline));
  pending_ = false;
  return notified;
}

TimePoint SystemClock::Now() const { return std::chrono::system_clock::now(); }

void SystemClock::SleepUntil(TimePoint deadline, WakeupSignal& wakeup) {
  TimePoint now = Now();
  if (deadline <= now) return;
  wakeup.WaitUntil(std::min(deadline, now + kMaxSleep));
}

}  // namespace service::cron
