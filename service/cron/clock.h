#pragma once

// The time source of the scheduler. The scheduler asks its Clock for the current time and sleeps
// through it, so tests can hand in a clock they advance by hand and that wakes the scheduler
// deterministically. A Clock is shared by the scheduler and the jobs that read the time; every
// method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace service::cron {

using TimePoint = std::chrono::system_clock::time_point;

// A one-slot wake-up flag: Notify() leaves a pending wake-up that the next wait consumes, so a
// notification that arrives before the sleeper starts waiting is never lost.
class WakeupSignal {
 public:
  void Notify();
  // Waits until notified or until `timeout` of real time has passed. Returns true (and consumes
  // the wake-up) when notified.
  bool WaitFor(std::chrono::nanoseconds timeout);
  // The same with a wall-clock deadline.
  bool WaitUntil(TimePoint deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Blocks until Now() reaches `deadline` or `wakeup` is notified, but never longer than a
  // bounded while: callers re-read Now() and call again. May return early for no reason.
  virtual void SleepUntil(TimePoint deadline, WakeupSignal& wakeup) = 0;
};

using ClockSharedPtr = std::shared_ptr<Clock>;

// The process's wall clock. A single sleep lasts at most a minute, so a wall-clock step (NTP,
// an operator) is noticed within that time.
class SystemClock : public Clock {
 public:
  // Clock
  TimePoint Now() const override;
  void SleepUntil(TimePoint deadline, WakeupSignal& wakeup) override;
};

}  // namespace service::cron
