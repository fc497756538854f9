#include "service/etcd/internal/worker.h"

#include <exception>
#include <memory>

#include "service/logger/logger.h"

namespace service::etcd::internal {

Worker::Worker() : thread_([this] { Run(); }) {}

Worker::~Worker() { Stop(); }

void Worker::PostAt(Clock::time_point when, Task task) {
  service::logger::internal::CondMutexLock lock(&mu_);
  if (stopping_) return;
  tasks_.emplace(std::make_pair(when, next_seq_++), std::move(task));
}

bool Worker::Drain(std::chrono::milliseconds timeout) {
  if (InWorkerThread()) return true;
  // A marker due now runs after every task already due: the map orders by time, then sequence.
  // It owns its flag, as it may run after a timed-out Drain has returned.
  auto ran = std::make_shared<bool>(false);
  Post([this, ran] {
    service::logger::internal::CondMutexLock lock(&mu_);
    *ran = true;
  });
  service::logger::internal::CondMutexLock lock(&mu_);
  auto done = [this, &ran]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return *ran || stopping_; };
  mu_.AwaitWithTimeout(done, timeout);
  return *ran;
}

void Worker::Stop() {
  // Dropped outside the lock: a task may hold the last reference to something that posts.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> dropped;
  {
    service::logger::internal::CondMutexLock lock(&mu_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  if (thread_.joinable() && !InWorkerThread()) thread_.join();
}

void Worker::Run() {
  for (;;) {
    Task task;
    {
      service::logger::internal::CondMutexLock lock(&mu_);
      for (;;) {
        if (stopping_) return;
        if (tasks_.empty()) {
          mu_.Await(
              [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopping_ || !tasks_.empty(); });
          continue;
        }
        auto first = tasks_.begin();
        auto now = Clock::now();
        if (first->first.first <= now) {
          task = std::move(first->second);
          tasks_.erase(first);
          break;
        }
        // Sleep until the earliest task is due, or until a new task or Stop arrives.
        size_t count = tasks_.size();
        auto earliest = first->first;
        auto woken = [this, count, earliest]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return stopping_ || tasks_.size() != count || tasks_.begin()->first != earliest;
        };
        mu_.AwaitWithTimeout(woken, earliest.first - now);
      }
    }
    try {
      task();
    } catch (const std::exception& e) {
      service::logger::Errorf("etcd callback failed: %s", e.what());
    } catch (...) {
      service::logger::Errorf("etcd callback failed with an unknown exception");
    }
  }
}

}  // namespace service::etcd::internal
