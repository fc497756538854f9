/*
 * Runs jobs on their schedules with one timer thread plus one thread per run. Start computes every
 * entry's next time and launches Loop. Loop dispatches due entries under mu_, reschedules them
 * from the current time and sleeps on the clock until the earliest next time. AddSchedule, Remove,
 * Start and Stop bump a change counter and notify the wake-up signal, which ends that sleep early.
 * lifecycle_mu_ serializes Start and Stop.
 */
#include "service/cron/scheduler.h"

#include <exception>
#include <system_error>
#include <utility>

#include "service/logger/logger.h"

namespace service::cron {

namespace {
// How long the timer thread sleeps when no job has a next time; changes wake it earlier.
constexpr std::chrono::hours kIdleSleep{1};
}  // namespace

Scheduler::Scheduler(ClockSharedPtr clock) : clock_(std::move(clock)) {}

// Stop ends the timer first, so no new run is added while the remaining run threads are joined
// outside mu_.
Scheduler::~Scheduler() {
  Stop();
  std::list<RunThread> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
  }
  // Runs hold their job and flags themselves; waiting here only keeps their threads owned.
  for (RunThread& run : runs) run.thread.join();
}

void Scheduler::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    TimePoint now = clock_->Now();
    for (auto& [id, entry] : entries_) entry.next = entry.schedule->Next(now);
    ChangedLocked();
  }
  // The thread starts after mu_ is released but still under lifecycle_mu_, so a concurrent Stop
  // joins a timer_ that has been set.
  timer_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    // Loop returns on its next pass when it sees stopping_; clearing next leaves Entries showing
    // no upcoming times.
    stopping_ = true;
    for (auto& [id, entry] : entries_) entry.next.reset();
    ChangedLocked();
  }
  wakeup_.Notify();
  timer_.join();
  {
    std::lock_guard lock(mu_);
    // Cleared only after the join, so a later Start begins with a fresh loop.
    stopping_ = false;
  }
  settled_cv_.notify_all();
}

bool Scheduler::IsRunning() const {
  std::lock_guard lock(mu_);
  return started_;
}

common::Result<EntryID> Scheduler::AddFunc(std::string_view expression, Job job) {
  SVC_ASSIGN_OR_RETURN(ScheduleSharedPtr schedule, ParseSchedule(expression));
  return AddSchedule(std::move(schedule), std::move(job));
}

EntryID Scheduler::AddSchedule(ScheduleSharedPtr schedule, Job job) {
  std::lock_guard lock(mu_);
  Entry entry;
  entry.id = ++last_id_;
  entry.schedule = std::move(schedule);
  entry.job = std::make_shared<const Job>(std::move(job));
  // Before Start, next stays empty; Start fills in every entry at once.
  if (started_) entry.next = entry.schedule->Next(clock_->Now());
  EntryID id = entry.id;
  entries_.emplace(id, std::move(entry));
  ChangedLocked();
  return id;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  if (entries_.erase(id) > 0) ChangedLocked();
}

std::vector<Scheduler::EntryInfo> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    out.push_back(EntryInfo{id, entry.next, entry.prev, entry.running->load()});
  }
  return out;
}

bool Scheduler::WaitSettledForTest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return settled_cv_.wait_for(lock, timeout, [this] {
    // With a hand-advanced clock, moving time past the deadline makes the scheduler unsettled
    // again until Loop runs.
    return !started_ || (sleeping_ && seen_changes_ == changes_ && sleep_deadline_ > clock_->Now());
  });
}

bool Scheduler::WaitIdleForTest(std::chrono::milliseconds timeout) {
  RunTracker& tracker = *tracker_;
  std::unique_lock lock(tracker.mu);
  return tracker.cv.wait_for(lock, timeout, [&tracker] { return tracker.in_flight == 0; });
}

void Scheduler::ChangedLocked() {
  ++changes_;
  wakeup_.Notify();
}

void Scheduler::Loop() {
  for (;;) {
    // Read before taking mu_; due entries are then rescheduled from this same time.
    TimePoint now = clock_->Now();
    TimePoint wake;
    {
      std::lock_guard lock(mu_);
      sleeping_ = false;
      if (stopping_) return;
      seen_changes_ = changes_;
      ReapLocked();
      std::optional<TimePoint> earliest;
      for (auto& [id, entry] : entries_) {
        if (entry.next && *entry.next <= now) {
          entry.prev = entry.next;
          DispatchLocked(entry);
          // From the present, not from the missed time: a late wake-up runs a job once rather
          // than catching up on every time it slept through.
          entry.next = entry.schedule->Next(now);
        }
        if (entry.next && (!earliest || *entry.next < *earliest)) earliest = entry.next;
      }
      // With no entry due at any time, the loop wakes an hour later unless a change notifies it
      // first.
      wake = earliest.value_or(now + kIdleSleep);
      sleeping_ = true;
      sleep_deadline_ = wake;
    }
    settled_cv_.notify_all();
    clock_->SleepUntil(wake, wakeup_);
  }
}

// Runs start under the lock so that Remove and Stop, once returned, are sure no further run of
// the job begins.
void Scheduler::DispatchLocked(Entry& entry) {
  // The flag is shared with the run's thread, so a due time that finds a run still going is
  // dropped, not queued.
  if (entry.running->exchange(true)) {
    service::logger::Infof("cron job %d skipped: its previous run is still going", entry.id);
    return;
  }
  {
    std::lock_guard lock(tracker_->mu);
    // Counted before the thread exists, so WaitIdleForTest cannot see zero between dispatch and
    // the run's start.
    ++tracker_->in_flight;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread(
        [id = entry.id, job = entry.job, running = entry.running, tracker = tracker_, done] {
          RunJob(id, job);
          running->store(false);
          {
            std::lock_guard lock(tracker->mu);
            --tracker->in_flight;
          }
          tracker->cv.notify_all();
          // Set last, so ReapLocked joins only threads whose work is over.
          done->store(true);
        });
    runs_.push_back(RunThread{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    service::logger::Errorf("cron job %d not started: %s", entry.id, e.what());
    entry.running->store(false);
    {
      std::lock_guard lock(tracker_->mu);
      --tracker_->in_flight;
    }
    tracker_->cv.notify_all();
  }
}

void Scheduler::ReapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Scheduler::RunJob(EntryID id, const std::shared_ptr<const Job>& job) {
  try {
    (*job)();
  } catch (const std::exception& e) {
    service::logger::Errorf("cron job %d failed: %s", id, e.what());
  } catch (...) {
    service::logger::Errorf("cron job %d failed with an unknown exception", id);
  }
}

common::Result<CronHandle> InitCron() {
  auto scheduler = std::make_shared<Scheduler>();
  scheduler->Start();
  // The stop function holds its own shared_ptr, so the scheduler lives at least as long as that
  // function.
  return CronHandle{scheduler, [scheduler] { scheduler->Stop(); }};
}

}  // namespace service::cron
