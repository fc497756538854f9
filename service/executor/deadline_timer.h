#pragma once

// DeadlineTimer: runs callbacks at given times on one thread of its own. Meant for many short-
// lived deadlines that are usually cancelled before they pass (waits for a driver's answer), so
// scheduling and cancelling are a map insert and erase, and the thread is only woken when a new
// deadline is earlier than the one it sleeps towards.
//
// Callbacks run on the timer's thread without its lock held, so they may schedule and cancel;
// they must not block. Stop() (also run by the destructor) runs every callback still scheduled,
// at once, so whatever waits on them ends. Schedule after Stop runs the callback at once on the
// calling thread. All methods are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace service::executor {

class DeadlineTimer {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;
  // Names one scheduled callback; cancelling a handle whose callback has run is harmless.
  using Handle = std::pair<TimePoint, uint64_t>;

  explicit DeadlineTimer(std::string name = "deadline-timer");
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  Handle Schedule(TimePoint when, std::function<void()> callback);
  // True when the callback was still scheduled and will not run.
  bool Cancel(const Handle& handle);
  void Stop();

  size_t scheduled() const;

 private:
  void Run();

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Handle, std::function<void()>> entries_;
  uint64_t next_id_ = 1;
  // The time the thread sleeps towards; nullopt while it sleeps with nothing scheduled.
  std::optional<TimePoint> sleeping_until_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace service::executor
