/*
 * Tests the cron parser. ParseSchedule takes six space-separated fields starting with seconds, or
 * an @ descriptor, and yields a schedule whose Next(t) is worked out in the local zone.
 * ParseDuration reads the durations used by @every. Each table gives an input and the instant or
 * error expected, and instants are compared as UTC text so an offset cannot hide a wrong instant.
 * Daylight-saving changes in the zone let cases cross skipped and repeated hours, and invalid
 * input must fail with an error that quotes it and says what is wrong.
 */
#include "service/cron/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include "tests/service/cron/time_text.h"

namespace service::cron {
namespace {

// Central European time: clocks go forward on the last Sunday of March at 02:00 and back on the
// last Sunday of October at 03:00. Set before main so every computation in this binary sees it.
const bool kZoneSet = [] {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return true;
}();

// Times carry their UTC offset, so each names one instant even inside the hour that repeats when
// clocks go back.
struct NextCase {
  const char* expression;
  const char* from;
  const char* want;
};

TEST(ScheduleTest, NextTimeFromFixedStart) {
  ASSERT_TRUE(kZoneSet);
  // The @every results land on whole seconds: the start's fraction is dropped (10:00:00.7 plus 5s
  // gives 10:00:05), 2.9s acts as 2s, and 500ms gives one second. Hourly from 01:30+01:00 the next
  // run is at 03:00+02:00, only thirty real minutes later. From 02:45+02:00 the next quarter hour
  // is 02:00+01:00, fifteen real minutes later although the wall clock went back.
  const NextCase kCases[] = {
      // plain fields, steps, ranges and lists
      {"* * * * * *", "2024-01-15T10:00:00.5+01:00", "2024-01-15T10:00:01+01:00"},
      {"0 * * * * *", "2024-01-15T10:00:00+01:00", "2024-01-15T10:01:00+01:00"},
      {"*/15 * * * * *", "2024-01-15T10:00:07+01:00", "2024-01-15T10:00:15+01:00"},
      {"*/15 * * * * *", "2024-01-15T10:00:45+01:00", "2024-01-15T10:01:00+01:00"},
      {"30 5 14 * * *", "2024-01-15T15:00:00+01:00", "2024-01-16T14:05:30+01:00"},
      {"0 0 8-10/2 * * *", "2024-01-15T09:00:00+01:00", "2024-01-15T10:00:00+01:00"},
      {"0 0 20/2 * * *", "2024-01-15T21:00:00+01:00", "2024-01-15T22:00:00+01:00"},
      {"0 15,45 * * * *", "2024-01-15T10:20:00+01:00", "2024-01-15T10:45:00+01:00"},
      {"0 0 0 */10 * *", "2024-01-15T10:00:00+01:00", "2024-01-21T00:00:00+01:00"},
      {"0 0 0 31 * *", "2024-04-01T00:00:00+02:00", "2024-05-31T00:00:00+02:00"},
      {"0 0 0 29 FEB ?", "2024-03-01T00:00:00+01:00", "2028-02-29T00:00:00+01:00"},
      {"59 59 23 31 12 *", "2024-12-31T23:59:59+01:00", "2025-12-31T23:59:59+01:00"},
      // names, in any case; the new month is in summer time
      {"0 0 0 1 jan,Jul *", "2024-01-15T10:00:00+01:00", "2024-07-01T00:00:00+02:00"},
      {"0 0 12 * * mon-FRI", "2024-01-19T13:00:00+01:00", "2024-01-22T12:00:00+01:00"},
      // Sunday is 0 and 7
      {"0 0 9 * * SUN", "2024-01-15T10:00:00+01:00", "2024-01-21T09:00:00+01:00"},
      {"0 0 9 * * 7", "2024-01-15T10:00:00+01:00", "2024-01-21T09:00:00+01:00"},
      {"0 0 9 * * 0", "2024-01-15T10:00:00+01:00", "2024-01-21T09:00:00+01:00"},
      {"0 0 0 * * 6-7", "2024-01-15T10:00:00+01:00", "2024-01-20T00:00:00+01:00"},
      // both day fields restricted: either matches; one unrestricted: the other decides
      {"0 0 0 13 * FRI", "2024-01-15T10:00:00+01:00", "2024-01-19T00:00:00+01:00"},
      {"0 0 0 20 * FRI", "2024-01-19T10:00:00+01:00", "2024-01-20T00:00:00+01:00"},
      {"0 0 0 13 * ?", "2024-01-15T10:00:00+01:00", "2024-02-13T00:00:00+01:00"},
      {"0 0 0 * * FRI", "2024-01-15T10:00:00+01:00", "2024-01-19T00:00:00+01:00"},
      {"0 0 0 */2 * FRI", "2024-01-15T10:00:00+01:00", "2024-01-17T00:00:00+01:00"},
      // descriptors
      {"@yearly", "2024-01-15T10:00:00+01:00", "2025-01-01T00:00:00+01:00"},
      {"@annually", "2024-01-15T10:00:00+01:00", "2025-01-01T00:00:00+01:00"},
      {"@monthly", "2024-01-15T10:00:00+01:00", "2024-02-01T00:00:00+01:00"},
      {"@weekly", "2024-01-15T10:00:00+01:00", "2024-01-21T00:00:00+01:00"},
      {"@daily", "2024-01-15T10:00:00+01:00", "2024-01-16T00:00:00+01:00"},
      {"@midnight", "2024-01-15T10:00:00+01:00", "2024-01-16T00:00:00+01:00"},
      {"@hourly", "2024-01-15T10:30:00+01:00", "2024-01-15T11:00:00+01:00"},
      {"@every 5s", "2024-01-15T10:00:00.7+01:00", "2024-01-15T10:00:05+01:00"},
      {"@every 1m30s", "2024-01-15T10:00:00+01:00", "2024-01-15T10:01:30+01:00"},
      {"@every 1h", "2024-01-15T10:00:00+01:00", "2024-01-15T11:00:00+01:00"},
      {"@every 500ms", "2024-01-15T10:00:00+01:00", "2024-01-15T10:00:01+01:00"},
      {"@every 2.9s", "2024-01-15T10:00:00+01:00", "2024-01-15T10:00:02+01:00"},
      // clocks go forward at 02:00: a skipped time runs at the change, once
      {"0 30 2 * * *", "2024-03-30T03:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 30 2 * * *", "2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"},
      {"0 0 * * * *", "2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 0 * * * *", "2024-03-31T03:00:00+02:00", "2024-03-31T04:00:00+02:00"},
      // clocks go back at 03:00: the repeated hour comes round again
      {"0 */15 * * * *", "2024-10-27T02:45:00+02:00", "2024-10-27T02:00:00+01:00"},
      {"0 */15 * * * *", "2024-10-27T02:30:00+02:00", "2024-10-27T02:45:00+02:00"},
      {"0 0 * * * *", "2024-10-27T02:00:00+02:00", "2024-10-27T02:00:00+01:00"},
      {"0 0 * * * *", "2024-10-27T02:00:00+01:00", "2024-10-27T03:00:00+01:00"},
      {"0 30 1 * * *", "2024-10-27T02:45:00+02:00", "2024-10-28T01:30:00+01:00"},
  };
  for (const NextCase& c : kCases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from);
    auto schedule = ParseSchedule(c.expression);
    ASSERT_TRUE(schedule.ok()) << schedule.error().Error();
    // Both sides are compared as UTC text, so a failure prints readable times.
    EXPECT_EQ(Utc((*schedule)->Next(At(c.from))), Utc(At(c.want)));
  }
}

// Each result is fed back in, and since Next is strictly after its argument no match repeats: four
// runs on Monday 15 January, then the next Monday.
TEST(ScheduleTest, ConsecutiveRunsFollowEveryMatch) {
  auto schedule = ParseSchedule("0 0,30 9-10 * * MON");
  ASSERT_TRUE(schedule.ok());
  const char* kWant[] = {"2024-01-15T09:00:00+01:00", "2024-01-15T09:30:00+01:00",
                         "2024-01-15T10:00:00+01:00", "2024-01-15T10:30:00+01:00",
                         "2024-01-22T09:00:00+01:00"};
  TimePoint t = At("2024-01-14T23:00:00+01:00");
  for (const char* want : kWant) {
    std::optional<TimePoint> next = (*schedule)->Next(t);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Utc(next), Utc(At(want)));
    t = *next;
  }
}

// These dates parse but never occur, so Next has nothing to return.
TEST(ScheduleTest, ImpossibleDateHasNoNextTime) {
  for (const char* expression : {"0 0 0 30 2 *", "0 0 0 31 4,6,9,11 *"}) {
    SCOPED_TRACE(expression);
    auto schedule = ParseSchedule(expression);
    ASSERT_TRUE(schedule.ok());
    EXPECT_EQ((*schedule)->Next(At("2024-01-15T10:00:00+01:00")), std::nullopt);
  }
}

TEST(ScheduleTest, RejectsInvalidExpressionsQuotingThem) {
  struct Case {
    const char* expression;
    const char* says;
  };
  // A leading space is reported as empty field 1 and a trailing one as empty field 7, ahead of the
  // field count. Names are checked per field (MON is no month, JAN no weekday). "L" is refused. A
  // descriptor needs exactly one space and a duration, so "@every" alone and "@daily *" are
  // unknown descriptors.
  const Case kCases[] = {
      {"", "empty"},
      {"* * * * *", "expected 6 fields"},
      {"* * * * * * *", "expected 6 fields"},
      {"0  * * * * *", "empty field 2"},
      {" 0 * * * * *", "empty field 1"},
      {"0 * * * * * ", "empty field 7"},
      {"60 * * * * *", "second value 60 out of range 0-59"},
      {"* 60 * * * *", "minute value 60"},
      {"* * 24 * * *", "hour value 24"},
      {"* * * 0 * *", "day-of-month value 0"},
      {"* * * 32 * *", "day-of-month value 32"},
      {"* * * * 0 *", "month value 0"},
      {"* * * * 13 *", "month value 13"},
      {"* * * * * 8", "day-of-week value 8"},
      {"* * * * FOO *", "unknown month value \"FOO\""},
      {"* * * * MON *", "unknown month value"},
      {"* * * * * MONDAY", "unknown day-of-week value"},
      {"* * * * * JAN", "unknown day-of-week value"},
      {"* * * L * *", "unknown day-of-month value \"L\""},
      {"-1 * * * * *", "second"},
      {"*/0 * * * * *", "bad step \"0\""},
      {"*/x * * * * *", "bad step"},
      {"*/2/3 * * * * *", "too many slashes"},
      {"5-3 * * * * *", "runs backwards"},
      {"1-2-3 * * * * *", "bad range"},
      {"1,,2 * * * * *", "empty list item"},
      {"1, * * * * *", "empty list item"},
      {"@every", "unknown descriptor"},
      {"@every ", "bad duration"},
      {"@every 5", "bad duration"},
      {"@every -5s", "bad duration"},
      {"@every 5x", "bad duration"},
      {"@every  5s", "bad duration"},
      {"@everyday", "unknown descriptor"},
      {"@daily *", "unknown descriptor"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("[") + c.expression + "]");
    auto schedule = ParseSchedule(c.expression);
    ASSERT_FALSE(schedule.ok());
    EXPECT_THAT(schedule.error().Error(),
                ::testing::HasSubstr("\"" + std::string(c.expression) + "\""));
    EXPECT_THAT(schedule.error().Error(), ::testing::HasSubstr(c.says));
  }
}

TEST(ScheduleTest, ParsesDurations) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    int64_t nanos;  // -1: rejected
  };
  // Units are h, m, s, ms, us and ns, with no sign or spaces between parts. Bare "0" needs no
  // unit, while "5" does. Numbers may be fractional or start with a point, so 1.5h gives 5400
  // seconds. "99999999999h" does not fit in int64 nanoseconds.
  const Case kCases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"500ms", 500'000'000},
      {"2us", 2'000},
      {"3ns", 3},
      {".5s", 500'000'000},
      {"", -1},
      {"s", -1},
      {"5", -1},
      {"1h 2m", -1},
      {"+5s", -1},
      {"5sec", -1},
      {"99999999999h", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.nanos < 0) {
      EXPECT_FALSE(d.ok());
    } else {
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->count(), c.nanos);
    }
  }
}

}  // namespace
}  // namespace service::cron
