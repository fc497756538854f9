/*
 * Tests the Scheduler on a FakeClock in UTC. Jobs added with AddFunc run on another thread at
 * their due times, and a late wake-up gives one run. A job still running is skipped rather than
 * queued, and jobs do not hold each other back. Remove, Stop, thrown exceptions, rejected
 * expressions and jobs added before Start behave as each case states. The fixture starts the
 * scheduler; Tick moves the clock and waits until due runs are started or skipped, TickAndFinish
 * also waits for them to end, and a last test runs InitCron on the real clock.
 */
#include "service/cron/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tests/service/cron/fake_clock.h"
#include "tests/service/cron/time_text.h"

namespace service::cron {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kWait{5000};

const bool kZoneSet = [] {
  // In UTC, local time and UTC agree, so the Utc text compared below is also the schedule's own
  // time.
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}();

// A gate a job waits at until the test opens it (bounded, so a broken test cannot hang).
class Gate {
 public:
  // A std::promise takes one value, so each Gate is opened at most once; a second call would
  // throw.
  void Open() { promise_.set_value(); }
  void Wait() const { future_.wait_for(kWait); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZoneSet);
    // Settling before any test ticks keeps the first clock move from racing the scheduler's start.
    scheduler_.Start();
    ASSERT_TRUE(scheduler_.WaitSettledForTest(kWait));
  }

  // Moves the clock and waits until every run that became due has been started or skipped.
  void Tick(std::chrono::nanoseconds by) {
    clock_->Advance(by);
    ASSERT_TRUE(scheduler_.WaitSettledForTest(kWait));
  }
  // As Tick, then waits for the runs to end.
  void TickAndFinish(std::chrono::nanoseconds by) {
    Tick(by);
    ASSERT_TRUE(scheduler_.WaitIdleForTest(kWait));
  }

  // Waits for the run of one job to end while others may still be going.
  bool RunEnds(EntryID id) {
    // Polls Entries every millisecond on the steady clock for up to kWait, because WaitIdleForTest
    // would also wait for jobs held at a gate. An id not listed counts as ended.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      bool running = false;
      for (const auto& entry : scheduler_.Entries()) running |= entry.id == id && entry.running;
      if (!running) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  // The quarter second makes each one-second tick pass exactly one whole-second due time, never
  // land on it.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(At("2024-01-15T10:00:00.250+00:00"));
  Scheduler scheduler_{clock_};
};

TEST_F(SchedulerTest, RunsJobsAtTheirTimesOffTheCallingThread) {
  std::atomic<int> runs{0};
  std::atomic<bool> on_caller{false};
  const std::thread::id caller = std::this_thread::get_id();
  auto id = scheduler_.AddFunc("*/5 * * * * *", [&] {
    if (std::this_thread::get_id() == caller) on_caller = true;
    ++runs;
  });
  ASSERT_TRUE(id.ok()) << id.error().Error();
  EXPECT_GT(*id, 0);

  TickAndFinish(seconds(4));  // 10:00:04.25
  EXPECT_EQ(runs, 0);
  TickAndFinish(milliseconds(750));  // 10:00:05
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(on_caller);

  // A late wake-up runs the job once and goes on from the present, not from the missed times.
  TickAndFinish(seconds(32));  // 10:00:37
  EXPECT_EQ(runs, 2);
  auto entries = scheduler_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, *id);
  // prev holds 10:00:10, the first missed due time, while next is the first due time after
  // 10:00:37.
  EXPECT_EQ(Utc(entries[0].prev), "2024-01-15T10:00:10Z");
  EXPECT_EQ(Utc(entries[0].next), "2024-01-15T10:00:40Z");
}

TEST_F(SchedulerTest, SkipsARunWhileThePreviousRunIsStillGoing) {
  std::atomic<int> started{0};
  Gate gate;
  std::promise<void> first_started;
  ASSERT_TRUE(scheduler_
                  .AddFunc("* * * * * *",
                           [&] {
                             if (++started == 1) {
                               first_started.set_value();
                               gate.Wait();
                             }
                           })
                  .ok());

  Tick(seconds(1));
  ASSERT_EQ(first_started.get_future().wait_for(kWait), std::future_status::ready);
  // These ticks pass due times while the first run waits at the gate, and neither starts a run.
  // After the gate opens, one tick gives only the second start, so skipped runs are not made up.
  Tick(seconds(1));
  Tick(seconds(1));
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(scheduler_.Entries()[0].running);

  gate.Open();
  ASSERT_TRUE(scheduler_.WaitIdleForTest(kWait));
  EXPECT_FALSE(scheduler_.Entries()[0].running);
  TickAndFinish(seconds(1));
  EXPECT_EQ(started, 2);
}

TEST_F(SchedulerTest, OneJobRunningDoesNotHoldBackAnother) {
  Gate gate;
  std::atomic<int> slow{0};
  std::atomic<int> fast{0};
  ASSERT_TRUE(scheduler_
                  .AddFunc("* * * * * *",
                           [&] {
                             ++slow;
                             gate.Wait();
                           })
                  .ok());
  auto fast_id = scheduler_.AddFunc("* * * * * *", [&] { ++fast; });
  ASSERT_TRUE(fast_id.ok());
  Tick(seconds(1));
  // The fast job's run ends while the slow one waits. On the next tick the fast job runs again and
  // the slow one is skipped, giving 1 and 2.
  ASSERT_TRUE(RunEnds(*fast_id));
  Tick(seconds(1));
  gate.Open();
  ASSERT_TRUE(scheduler_.WaitIdleForTest(kWait));
  EXPECT_EQ(slow, 1);
  EXPECT_EQ(fast, 2);
}

TEST_F(SchedulerTest, RemoveStopsFutureRunsAndIgnoresUnknownIds) {
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  auto id_a = scheduler_.AddFunc("* * * * * *", [&] { ++a; });
  auto id_b = scheduler_.AddFunc("* * * * * *", [&] { ++b; });
  ASSERT_TRUE(id_a.ok() && id_b.ok());
  EXPECT_NE(*id_a, *id_b);
  TickAndFinish(seconds(1));

  scheduler_.Remove(*id_a);
  scheduler_.Remove(*id_a);
  scheduler_.Remove(0);
  scheduler_.Remove(12345);
  TickAndFinish(seconds(1));
  TickAndFinish(seconds(1));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 3);
  auto entries = scheduler_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, *id_b);
}

TEST_F(SchedulerTest, StopReturnsWithoutWaitingAndStartsNoNewRuns) {
  Gate gate;
  std::atomic<int> started{0};
  std::promise<void> first_started;
  ASSERT_TRUE(scheduler_
                  .AddFunc("* * * * * *",
                           [&] {
                             if (++started == 1) first_started.set_value();
                             gate.Wait();
                           })
                  .ok());
  ASSERT_TRUE(scheduler_.AddFunc("@every 2s", [&] { ++started; }).ok());
  Tick(seconds(1));
  ASSERT_EQ(first_started.get_future().wait_for(kWait), std::future_status::ready);

  // Stop runs on another thread so that, if it waited for the gated run, the test fails after
  // kWait instead of hanging.
  auto stopped = std::async(std::launch::async, [&] { scheduler_.Stop(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready) << "Stop waited for a run";
  EXPECT_FALSE(scheduler_.IsRunning());
  EXPECT_FALSE(scheduler_.Entries()[0].next.has_value());

  gate.Open();
  ASSERT_TRUE(scheduler_.WaitIdleForTest(kWait));
  clock_->Advance(seconds(10));
  EXPECT_TRUE(scheduler_.WaitIdleForTest(kWait));
  // started counts both jobs; the @every 2s job was not yet due at 10:00:01.25, so neither job
  // started after Stop.
  EXPECT_EQ(started, 1);
}

TEST_F(SchedulerTest, AThrowingJobIsCaughtAndRunsAgain) {
  std::atomic<int> runs{0};
  ASSERT_TRUE(scheduler_
                  .AddFunc("* * * * * *",
                           [&] {
                             // Odd runs throw a std::exception and even runs an int, so both kinds
                             // must be caught.
                             if (++runs % 2 == 1) throw std::runtime_error("device gone");
                             throw 42;
                           })
                  .ok());
  TickAndFinish(seconds(1));
  TickAndFinish(seconds(1));
  TickAndFinish(seconds(1));
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(scheduler_.Entries()[0].running);
}

TEST_F(SchedulerTest, RejectsAnInvalidExpressionWithoutAddingIt) {
  auto id = scheduler_.AddFunc("0 0 12 L * ?", [] {});
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().Error(), ::testing::HasSubstr("\"0 0 12 L * ?\""));
  EXPECT_TRUE(scheduler_.Entries().empty());
}

TEST(SchedulerLifecycleTest, JobsAddedBeforeStartAreTimedFromStart) {
  auto clock = std::make_shared<FakeClock>(At("2024-01-15T10:00:00+00:00"));
  std::atomic<int> runs{0};
  Scheduler scheduler(clock);
  ASSERT_TRUE(scheduler.AddFunc("@every 10s", [&] { ++runs; }).ok());
  EXPECT_FALSE(scheduler.Entries()[0].next.has_value());

  clock->Advance(seconds(25));
  scheduler.Start();
  // The first due time is counted from Start at 10:00:25, giving 10:00:35 rather than 10:00:10.
  EXPECT_EQ(Utc(scheduler.Entries()[0].next), "2024-01-15T10:00:35Z");
  clock->Advance(seconds(10));
  ASSERT_TRUE(scheduler.WaitSettledForTest(kWait));
  ASSERT_TRUE(scheduler.WaitIdleForTest(kWait));
  EXPECT_EQ(runs, 1);
}

TEST(SchedulerLifecycleTest, InitCronRunsOnTheWallClockUntilCleanedUp) {
  auto handle = InitCron();
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE(handle->scheduler->IsRunning());
  std::promise<void> ran;
  std::atomic<bool> once{false};
  ASSERT_TRUE(handle->scheduler
                  ->AddFunc("@every 1s",
                            [&] {
                              // exchange lets only the first run set the promise; a second
                              // set_value would throw.
                              if (!once.exchange(true)) ran.set_value();
                            })
                  .ok());
  EXPECT_EQ(ran.get_future().wait_for(seconds(5)), std::future_status::ready);
  // After cleanup, waiting for idle keeps a run from touching ran and once after they go out of
  // scope.
  handle->cleanup();
  EXPECT_FALSE(handle->scheduler->IsRunning());
  EXPECT_TRUE(handle->scheduler->WaitIdleForTest(kWait));
}

}  // namespace
}  // namespace service::cron
