/*
 * Tests the internal Worker queue: tasks run on its thread in order of due time, with immediate
 * posts keeping their posting order; a task that throws does not end the thread; Drain waits for a
 * running task; and after Stop, pending and later tasks are dropped.
 */
#include "service/etcd/internal/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace service::etcd::internal {
namespace {

using std::chrono::milliseconds;

TEST(WorkerTest, RunsTasksByDueTimeThenInPostingOrder) {
  Worker worker;
  std::string order;  // written only on the worker thread
  std::promise<void> done;
  auto now = Worker::Clock::now();
  worker.PostAt(now + milliseconds(60), [&] {
    order += "c";
    done.set_value();
  });
  worker.PostAt(now + milliseconds(30), [&] { order += "b"; });
  // Posted last but due now, so "a1" and "a2" run before the timed tasks, in posting order.
  worker.Post([&] { order += "a1"; });
  worker.Post([&] { order += "a2"; });
  // The promise is set by the latest task, so once it is ready all four have run.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(order, "a1a2bc");
}

TEST(WorkerTest, DrainWaitsForTheRunningTaskAndAThrowingTaskDoesNotStopTheWorker) {
  Worker worker;
  std::promise<void> started;
  std::atomic<bool> finished{false};
  // The throwing task runs first; the second task still running shows the worker survived it.
  worker.Post([] { throw std::runtime_error("boom"); });
  worker.Post([&] {
    started.set_value();
    std::this_thread::sleep_for(milliseconds(100));
    finished = true;
  });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Drain returns true because the running task ends well within its bound.
  EXPECT_TRUE(worker.Drain(std::chrono::seconds(5)));
  EXPECT_TRUE(finished);
}

TEST(WorkerTest, StopDropsPendingTasksAndLaterPosts) {
  std::atomic<int> ran{0};
  {
    Worker worker;
    // Due in an hour, so it can only run if Stop fails to drop it.
    worker.PostAt(Worker::Clock::now() + std::chrono::hours(1), [&] { ++ran; });
    worker.Stop();
    worker.Post([&] { ++ran; });
    // Drain reports false after Stop rather than waiting on tasks that will never run.
    EXPECT_FALSE(worker.Drain(milliseconds(50)));
  }
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace service::etcd::internal
