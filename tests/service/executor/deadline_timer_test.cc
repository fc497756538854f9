/*
 * Tests DeadlineTimer: callbacks run in deadline order, cancelled ones are skipped and Cancel says
 * whether it removed the entry, a new earlier deadline wakes a thread sleeping toward a later one,
 * Stop runs whatever is left and then runs new schedules at once, and concurrent Schedule and
 * Cancel run each callback at most once.
 */
#include "service/executor/deadline_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace service::executor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = DeadlineTimer::Clock;

TEST(DeadlineTimerTest, RunsByDeadlineAndSkipsCancelled) {
  DeadlineTimer timer;
  std::mutex mu;
  // Guarded by mu because callbacks run on the timer's thread while the test reads the vector at
  // the end.
  std::vector<int> order;
  std::promise<void> last;
  const auto base = Clock::now();
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  timer.Schedule(base + milliseconds(60), note(3));
  timer.Schedule(base + milliseconds(20), note(1));
  // This and note(2) share the 40 ms deadline; only the cancelled one must be left out.
  auto cancelled = timer.Schedule(base + milliseconds(40), note(99));
  timer.Schedule(base + milliseconds(40), note(2));
  // Due last, so its promise is ready only after every earlier callback has run.
  timer.Schedule(base + milliseconds(80), [&] { last.set_value(); });
  EXPECT_TRUE(timer.Cancel(cancelled));
  // A second Cancel of the same handle finds nothing to remove.
  EXPECT_FALSE(timer.Cancel(cancelled));

  ASSERT_EQ(last.get_future().wait_for(seconds(5)), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(timer.scheduled(), 0u);
}

TEST(DeadlineTimerTest, AnEarlierDeadlineWakesTheSleepingThread) {
  DeadlineTimer timer;
  std::atomic<bool> late_ran{false};
  // A 30-second deadline sets the thread sleeping far ahead before the near one arrives.
  timer.Schedule(Clock::now() + seconds(30), [&] { late_ran = true; });
  std::promise<Clock::time_point> fired;
  const auto due = Clock::now() + milliseconds(50);
  timer.Schedule(due, [&] { fired.set_value(Clock::now()); });
  auto future = fired.get_future();
  ASSERT_EQ(future.wait_for(seconds(5)), std::future_status::ready)
      << "the thread kept sleeping towards the later deadline";
  // The callback must not run before its deadline.
  EXPECT_GE(future.get(), due);
  EXPECT_FALSE(late_ran);
}

TEST(DeadlineTimerTest, StopRunsWhatIsLeftAndLaterSchedulesRunAtOnce) {
  DeadlineTimer timer;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) timer.Schedule(Clock::now() + seconds(60), [&] { ++ran; });
  timer.Stop();
  // Stop runs the three pending callbacks before returning, although they were due in a minute.
  EXPECT_EQ(ran, 3);
  timer.Schedule(Clock::now() + seconds(60), [&] { ++ran; });
  // After Stop, Schedule runs the callback at once, ignoring its deadline.
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(timer.scheduled(), 0u);
}

TEST(DeadlineTimerTest, ConcurrentScheduleAndCancelRunEachCallbackAtMostOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<int> ran{0}, cancelled{0};
  {
    DeadlineTimer timer;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          // Half are due at once, half far ahead; every other one is cancelled.
          auto when = Clock::now() + (i % 4 < 2 ? milliseconds(0) : seconds(60));
          auto handle = timer.Schedule(when, [&] { ++ran; });
          if (i % 2 == 0 && timer.Cancel(handle)) ++cancelled;
        }
      });
    }
    // Clearing the jthreads joins them, so all schedules are done before the timer is destroyed.
    threads.clear();
  }  // the destructor runs the far ones
  // Each of the 8000 callbacks either ran or was cancelled, never both and never twice.
  EXPECT_EQ(ran + cancelled, kThreads * kPerThread);
}

}  // namespace
}  // namespace service::executor
