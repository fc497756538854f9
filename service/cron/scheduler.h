#pragma once

// Scheduler: runs jobs on cron schedules. One timer thread sleeps until the earliest next run
// time and hands due jobs to run threads of their own; jobs never run on the timer thread. A job
// whose previous run is still going when its next time comes skips that run. Times come from an
// injected Clock, which tests replace with one they advance by hand.
//
// Owned by the service's object graph (shared with the clean-up operation and with the custom
// scheduler that wraps it). All methods may be called from any thread, also from inside a job.
// Stop() does not wait for runs in progress; the destructor does, so a job must not block for
// ever. Jobs hold what they need themselves (a removed job's run goes on to its end), but never
// the last reference to the scheduler: its destructor would then wait for the very run it is in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

#include "service/cron/clock.h"
#include "service/cron/schedule.h"

namespace service::cron {

// Entry ids start at 1; 0 never names a job, so callers may use it for "no job".
using EntryID = int;
using Job = std::function<void()>;

class Scheduler {
 public:
  // What Entries() reports about one job.
  struct EntryInfo {
    EntryID id = 0;
    std::optional<TimePoint> next;  // absent while stopped or when the schedule has no next time
    std::optional<TimePoint> prev;  // the last time the job was due
    bool running = false;           // a run is in progress
  };

  explicit Scheduler(ClockSharedPtr clock = std::make_shared<SystemClock>());
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the timer thread; next run times are computed from now. No effect while started.
  void Start();
  // Stops the timer thread: once this returns no new run starts. Runs in progress are not
  // awaited. The scheduler may be started again.
  void Stop();
  bool IsRunning() const;

  // Adds a job on the schedule `expression` (see schedule.h). Fails with the parser's error.
  common::Result<EntryID> AddFunc(std::string_view expression, Job job);
  EntryID AddSchedule(ScheduleSharedPtr schedule, Job job);
  // Removes a job: once this returns its next run does not start. Unknown ids are ignored.
  void Remove(EntryID id);

  // The jobs in the order of their ids.
  std::vector<EntryInfo> Entries() const;

  const ClockSharedPtr& clock() const { return clock_; }

  // Waits until the timer thread has handled every change and every due time up to the clock's
  // present and sleeps again. False after `timeout` of real time.
  bool WaitSettledForTest(std::chrono::milliseconds timeout);
  // Waits until no run is in progress. False after `timeout` of real time.
  bool WaitIdleForTest(std::chrono::milliseconds timeout);

 private:
  struct Entry {
    EntryID id = 0;
    ScheduleSharedPtr schedule;
    std::shared_ptr<const Job> job;
    // Set while a run is in progress; shared with that run, which clears it at its end.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::optional<TimePoint> next;
    std::optional<TimePoint> prev;
  };

  // Counts runs in progress across all jobs; shared with the run threads.
  struct RunTracker {
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0;  // guarded by mu
  };

  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Loop();
  // The methods ending in Locked expect mu_ to be held.
  void ChangedLocked();
  void DispatchLocked(Entry& entry);
  void ReapLocked();
  static void RunJob(EntryID id, const std::shared_ptr<const Job>& job);

  const ClockSharedPtr clock_;
  WakeupSignal wakeup_;
  std::shared_ptr<RunTracker> tracker_ = std::make_shared<RunTracker>();

  // The standard mutex rather than absl's: the distribution build of absl is not instrumented,
  // so ThreadSanitizer would not see its locking and would report every guarded access.
  mutable std::mutex mu_;
  // Signalled whenever the timer thread goes to sleep or stops (for WaitSettledForTest).
  std::condition_variable settled_cv_;
  // Guarded by mu_:
  std::map<EntryID, Entry> entries_;
  EntryID last_id_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  // Changes (add, remove, start, stop) made and the count the timer thread has taken in.
  uint64_t changes_ = 0;
  uint64_t seen_changes_ = 0;
  bool sleeping_ = false;
  TimePoint sleep_deadline_;
  std::list<RunThread> runs_;

  // Serialises Start and Stop, which start and join the timer thread; guards timer_.
  std::mutex lifecycle_mu_;
  std::thread timer_;
};

using SchedulerSharedPtr = std::shared_ptr<Scheduler>;

// The scheduler of the service, started at once; the clean-up stops it.
struct CronHandle {
  SchedulerSharedPtr scheduler;
  std::function<void()> cleanup;
};
common::Result<CronHandle> InitCron();

}  // namespace service::cron
