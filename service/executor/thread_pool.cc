/*
 * All workers share one mutex-guarded deque: Post appends a task and wakes one worker, and each
 * worker pops from the front and runs the task outside the lock. Stop sets stopping_, wakes every
 * worker and joins them. A worker exits only once the queue is empty, so tasks queued before Stop
 * still run.
 */
#include "service/executor/thread_pool.h"

#include <exception>

#include "service/logger/logger.h"

namespace service::executor {

ThreadPool::ThreadPool(std::string name, size_t threads) : name_(std::move(name)) {
  // A request for zero threads still gets one worker, so posted tasks are not left queued for
  // ever.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ThreadPool::~ThreadPool() { Stop(); }

bool ThreadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Must not run on a worker of this pool (a worker cannot join itself).
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t ThreadPool::queued() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void ThreadPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The wait returns only when stopping or when work exists. An empty queue here therefore
      // means stopping with nothing left, which is the only way a worker exits.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("%s: task failed: %s", name_, e.what());
    } catch (...) {
      logger::Errorf("%s: task failed", name_);
    }
  }
}

}  // namespace service::executor
