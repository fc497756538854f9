#pragma once

// ThreadPool: a fixed set of worker threads running posted tasks in order of arrival. Used where
// work may block on outside calls (HTTP handlers, unary gRPC handlers, background pushes) so the
// I/O threads never do. Post() is safe from any thread; Stop() lets queued tasks finish and joins
// the workers; tasks posted after Stop() are dropped. A task that throws is logged and the worker
// goes on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service::executor {

class ThreadPool {
 public:
  ThreadPool(std::string name, size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Returns false when the pool has stopped and the task was not queued.
  bool Post(std::function<void()> task);
  void Stop();

  size_t size() const { return threads_.size(); }
  size_t queued() const;

 private:
  void Work();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace service::executor
