/*
 * Tests the extension that lets a cron expression carry a seventh, year field and an "L" (last day
 * of month) day. SplitExtendedExpression turns such an expression into a six-field one, a last-day
 * flag and a YearFilter, and YearFilter::Allows decides each year. CustomCron::AddFuncExt
 * registers the job with a Scheduler. The fixture runs a real Scheduler on a FakeClock, jumping
 * the clock to each due time and waiting for that run to end before reading what ran, so the
 * results are exact local times with no wall-clock wait.
 */
#include "service/cron/custom_cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/service/cron/fake_clock.h"
#include "tests/service/cron/time_text.h"

namespace service::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Upper bound for every wait on the scheduler, so a run that never settles fails the test instead
// of hanging it.
constexpr std::chrono::milliseconds kWait{5000};

// Ten hours east of UTC: a job at 08:00 local runs at 22:00 UTC of the previous day, so a date
// read in UTC instead of local time picks the wrong day and the wrong year.
const bool kZoneSet = [] {
  setenv("TZ", "XYZ-10", 1);
  tzset();
  return true;
}();

TEST(SplitExtendedExpressionTest, RewritesOnlySevenFieldExpressions) {
  using Kind = YearFilter::Kind;
  struct Case {
    const char* in;
    const char* out;
    bool last_day;
    Kind kind;
    std::vector<int> years;
  };
  // The cases pin the rules. Year items that are not integers are dropped: "2025,x,2027" keeps
  // 2025 and 2027, and "2030-x" keeps 2030. A single year is a list, and "*" and "?" give no
  // filter. The expression with a doubled space is handed on unrewritten.
  const Case kCases[] = {
      {"0 0 8 L * ? 2030-2031", "0 0 8 * * ?", true, Kind::kRange, {2030, 2031}},
      {"0 0 0 1 1 ? 2025,2027", "0 0 0 1 1 ?", false, Kind::kList, {2025, 2027}},
      {"0 0 0 1 1 ? 2026", "0 0 0 1 1 ?", false, Kind::kList, {2026}},
      {"0 0 0 1 1 ? 2025,x,2027", "0 0 0 1 1 ?", false, Kind::kList, {2025, 2027}},
      {"0 0 0 1 1 ? abc", "0 0 0 1 1 ?", false, Kind::kList, {}},
      {"0 0 0 1 1 ? 2030-x", "0 0 0 1 1 ?", false, Kind::kRange, {2030}},
      {"0 0 0 1 1 ? 2030-2031-2032", "0 0 0 1 1 ?", false, Kind::kRange, {2030, 2031, 2032}},
      {"0 0 0 L 1 ? *", "0 0 0 * 1 ?", true, Kind::kNone, {}},
      {"0 0 0 1 1 ? ?", "0 0 0 1 1 ?", false, Kind::kNone, {}},
      // only exactly "L" is the last day; anything else goes on to the parser as written
      {"0 0 0 l 1 ? *", "0 0 0 l 1 ?", false, Kind::kNone, {}},
      // any other field count is handed on unchanged, "L" included
      {"0 0 8 L * ?", "0 0 8 L * ?", false, Kind::kNone, {}},
      {"0 0  8 L * ? 2030", "0 0  8 L * ? 2030", false, Kind::kNone, {}},
      {"@every 5s", "@every 5s", false, Kind::kNone, {}},
      {"L", "L", false, Kind::kNone, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("[") + c.in + "]");
    ExtendedExpression ext = SplitExtendedExpression(c.in);
    EXPECT_EQ(ext.expression, c.out);
    EXPECT_EQ(ext.last_day_only, c.last_day);
    EXPECT_EQ(ext.years.kind, c.kind);
    EXPECT_EQ(ext.years.years, c.years);
  }
}

// A range needs exactly two years and is inclusive, so {2025, 2027} passes three years and
// reversed bounds pass none. A range of one or three years and an empty list filter nothing. A
// list passes only its members, in any order.
TEST(YearFilterTest, AllowsYears) {
  using Kind = YearFilter::Kind;
  struct Case {
    YearFilter filter;
    std::vector<int> allowed;  // of 2024..2028
  };
  const Case kCases[] = {
      {{Kind::kNone, {}}, {2024, 2025, 2026, 2027, 2028}},
      {{Kind::kRange, {2025, 2027}}, {2025, 2026, 2027}},
      {{Kind::kRange, {2027, 2025}}, {}},
      {{Kind::kRange, {2025}}, {2024, 2025, 2026, 2027, 2028}},
      {{Kind::kRange, {2025, 2026, 2027}}, {2024, 2025, 2026, 2027, 2028}},
      {{Kind::kList, {2026}}, {2026}},
      {{Kind::kList, {2028, 2024}}, {2024, 2028}},
      {{Kind::kList, {}}, {2024, 2025, 2026, 2027, 2028}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    std::vector<int> allowed;
    for (int year = 2024; year <= 2028; ++year) {
      if (kCases[i].filter.Allows(year)) allowed.push_back(year);
    }
    EXPECT_EQ(allowed, kCases[i].allowed);
  }
}

class CustomCronTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kZoneSet); }

  // Starts the scheduler at `start`, adds `expression` and jumps the clock from due time to due
  // time until `until`; answers the local times at which the job itself ran.
  std::vector<std::string> RunsBetween(const std::string& start, const std::string& expression,
                                       const std::string& until) {
    clock_->Set(At(start));
    scheduler_.Start();
    std::vector<std::string> runs;
    std::mutex mu;
    // The job runs on a scheduler thread, hence the mutex. Now() equals the due time because the
    // loop never moves the clock while a run is going.
    auto id = cron_.AddFuncExt(expression, [&] {
      std::lock_guard lock(mu);
      runs.push_back(Local(clock_->Now()));
    });
    EXPECT_TRUE(id.ok()) << id.error().Error();
    if (!id.ok()) return {};
    TimePoint end = At(until);
    for (;;) {
      // The fixture adds only this job, so entry 0 is it. A missing next means no further due
      // time. Every due time of the entry is visited, also those on which the job itself does not
      // run.
      std::optional<TimePoint> next = scheduler_.Entries()[0].next;
      if (!next || *next > end) break;
      // Jumping exactly to the due time and then waiting until the run is started or skipped and
      // then finished lets the next read of Entries see the advanced due time. Without the waits
      // the loop could read the old one and set the same time again.
      clock_->Set(*next);
      EXPECT_TRUE(scheduler_.WaitSettledForTest(kWait));
      EXPECT_TRUE(scheduler_.WaitIdleForTest(kWait));
    }
    // The job refers to the locals runs and mu, so it is removed and the scheduler stopped before
    // they go out of scope.
    cron_.Remove(*id);
    scheduler_.Stop();
    std::lock_guard lock(mu);
    return runs;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At("2020-01-01T00:00:00+00:00"));
  Scheduler scheduler_{clock_};
  CustomCron cron_{scheduler_};
};

// These are 24 runs at 08:00 local, neither year a leap year. 2029-12-31 and 2032-01-31 lie inside
// the window but outside the years, so they must not appear.
TEST_F(CustomCronTest, LastDayInYearRangeRunsOnlyOnLastDaysOfThoseYears) {
  std::vector<std::string> want;
  for (int year : {2030, 2031}) {
    const char* kLast[] = {"01-31", "02-28", "03-31", "04-30", "05-31", "06-30",
                           "07-31", "08-31", "09-30", "10-31", "11-30", "12-31"};
    for (const char* day : kLast) want.push_back(std::to_string(year) + "-" + day + " 08:00:00");
  }
  EXPECT_THAT(RunsBetween("2029-12-01T00:00:00+10:00", "0 0 8 L * ? 2030-2031",
                          "2032-02-01T00:00:00+10:00"),
              ElementsAreArray(want));
}

TEST_F(CustomCronTest, LastDayOfALeapFebruary) {
  EXPECT_THAT(
      RunsBetween("2028-02-01T00:00:00+10:00", "30 15 23 L 2 ? *", "2028-03-31T00:00:00+10:00"),
      ElementsAre("2028-02-29 23:15:30"));
}

TEST_F(CustomCronTest, YearListRunsOnlyInListedYears) {
  EXPECT_THAT(RunsBetween("2024-06-01T00:00:00+10:00", "0 0 8 1 1 ? 2025,2027",
                          "2029-06-01T00:00:00+10:00"),
              ElementsAre("2025-01-01 08:00:00", "2027-01-01 08:00:00"));
}

// "never" yields a list with no years, which filters nothing, as in the YearFilter table.
TEST_F(CustomCronTest, YearFieldWithoutIntegersFiltersNothing) {
  EXPECT_THAT(
      RunsBetween("2024-06-01T00:00:00+10:00", "0 0 8 1 1 ? never", "2027-06-01T00:00:00+10:00"),
      ElementsAre("2025-01-01 08:00:00", "2026-01-01 08:00:00", "2027-01-01 08:00:00"));
}

// None of these is a valid seven-field expression, so each is handed on as written and rejected by
// the parser, which does not accept "L". The error quotes the expression and no entry is added.
TEST_F(CustomCronTest, RejectsWhatTheSchedulerRejects) {
  for (const char* expression : {"0 0 8 L * ?", "0 0 8 L  * ? 2030-2031", "0 0 8 1 1 ? 2030 x"}) {
    SCOPED_TRACE(expression);
    auto id = cron_.AddFuncExt(expression, [] {});
    ASSERT_FALSE(id.ok());
    EXPECT_THAT(id.error().Error(), HasSubstr(std::string("\"") + expression + "\""));
  }
  EXPECT_TRUE(scheduler_.Entries().empty());
}

// Seven fields with year "*" make the job due every second. The clock starts on a whole second, so
// one second later exactly one run is due. After Remove, the next second starts nothing and no
// scheduler entry is left.
TEST_F(CustomCronTest, RemoveStopsTheWrappedJob) {
  scheduler_.Start();
  std::atomic<int> runs{0};
  auto id = cron_.AddFuncExt("* * * * * ? *", [&] { ++runs; });
  ASSERT_TRUE(id.ok());
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(scheduler_.WaitSettledForTest(kWait));
  ASSERT_TRUE(scheduler_.WaitIdleForTest(kWait));
  cron_.Remove(*id);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(scheduler_.WaitSettledForTest(kWait));
  ASSERT_TRUE(scheduler_.WaitIdleForTest(kWait));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(scheduler_.Entries().empty());
}

}  // namespace
}  // namespace service::cron
