#pragma once

// Worker: the one thread of an etcd client that runs stream callbacks and timed work (keep-alive
// ticks, watch restarts) in order. Owned by the client's core; Stop joins the thread and must not
// be called from it. Post and PostAt may be called from any thread; after Stop they do nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "service/logger/internal/mutex.h"

#include "absl/base/thread_annotations.h"

namespace service::etcd::internal {

class Worker {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  Worker();
  ~Worker();  // stops
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(Task task) { PostAt(Clock::time_point::min(), std::move(task)); }
  void PostAt(Clock::time_point when, Task task);
  // Waits until every task due before this call has run; false when `timeout` passed first or
  // the worker is stopped. Called on the worker's own thread it returns true at once.
  bool Drain(std::chrono::milliseconds timeout);
  bool InWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Drops the pending tasks and joins the thread after the running task.
  void Stop();

 private:
  void Run();

  service::logger::internal::CondMutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // Ordered by due time, then by posting order, so tasks due at once keep their order.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> tasks_ ABSL_GUARDED_BY(mu_);
  uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace service::etcd::internal
