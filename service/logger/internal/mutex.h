#pragma once

// The logger's lock: std::mutex with thread-safety annotations. The packaged absl::Mutex is
// built without ThreadSanitizer instrumentation, so TSan cannot see its ordering and reports
// every section it guards as a race; pthread mutexes are intercepted and seen.

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace service::logger::internal {

class ABSL_LOCKABLE Mutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A lock whose holder can wait for a condition over the state it guards, the way absl::Mutex's
// Await does, but built on pthreads so ThreadSanitizer sees it. Every unlock (and every wait,
// which unlocks too) wakes the waiters to re-check their conditions; meant for state that
// changes rarely (connection and stream life), not for hot paths.
class ABSL_LOCKABLE CondMutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    mu_.unlock();
    cv_.notify_all();
  }

  // Called with the lock held; returns with it held, once `ready()` is true.
  template <class Pred>
  void Await(Pred ready) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    cv_.notify_all();  // this holder may have changed what others wait for
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv_.wait(lock, ready);
    lock.release();
  }
  // As Await, giving up at `deadline`; returns `ready()` as it then stands.
  template <class Pred, class Clock, class Duration>
  bool AwaitWithDeadline(Pred ready, std::chrono::time_point<Clock, Duration> deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    const bool ok = cv_.wait_until(lock, deadline, ready);
    lock.release();
    return ok;
  }
  template <class Pred, class Rep, class Period>
  bool AwaitWithTimeout(Pred ready, std::chrono::duration<Rep, Period> timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    using Steady = std::chrono::steady_clock;
    // Saturates: a timeout of "forever" must not overflow the clock.
    const auto room = Steady::time_point::max() - Steady::now();
    if (timeout >= room) {
      Await(ready);
      return true;
    }
    return AwaitWithDeadline(ready,
                             Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class ABSL_SCOPED_LOCKABLE CondMutexLock {
 public:
  explicit CondMutexLock(CondMutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~CondMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  CondMutexLock(const CondMutexLock&) = delete;
  CondMutexLock& operator=(const CondMutexLock&) = delete;

 private:
  CondMutex* mu_;
};

}  // namespace service::logger::internal
