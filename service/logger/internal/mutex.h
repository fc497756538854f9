#pragma once

// The logger's lock: std::mutex with thread-safety annotations. The packaged absl::Mutex is
// built without ThreadSanitizer instrumentation, so TSan cannot see its ordering and reports
// every section it guards as a race; pthread mutexes are intercepted and seen.

#include <absl/base/thread_annotations.h>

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

}  // namespace service::logger::internal
