#include "common/timetext.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace common {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs a test in a fixed local zone and restores the machine's afterwards. POSIX zone texts need
// no zone database, so the tests behave the same on every machine.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr const char* kChinaTime = "CST-8";  // UTC+8 all year, like Asia/Shanghai
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";

TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// 2023-05-01 10:20:30 in UTC+8.
constexpr int64_t kLocal102030 = 1682907630;
// 2023-05-01 00:00:00 in UTC+8.
constexpr int64_t kLocalMidnight = 1682870400;

TEST(FormatTimeFormatTest, ReadsEveryLayoutAsLocalWallTime) {
  ScopedTimeZone zone(kChinaTime);
  struct Case {
    const char* text;
    TimePoint want;
  };
  const Case cases[] = {
      {"2023", At(1672502400)},  // 2023-01-01 00:00 local
      {"2023-05", At(kLocalMidnight)},
      {"2023-05-01", At(kLocalMidnight)},
      {"2023-05-01 10:20:30", At(kLocal102030)},
      {"2023-05-01T10:20:30", At(kLocal102030)},
      // Offsets and "Z" are required by the layout but never move the wall time.
      {"2023-05-01T10:20:30+08:00", At(kLocal102030)},
      {"2023-05-01T10:20:30-05:00", At(kLocal102030)},
      {"2023-05-01 10:20:30+08:00", At(kLocal102030)},
      {"2023-05-01T10:20:30Z", At(kLocal102030)},
      // Fraction digits: as many as the text holds beyond the fixed part.
      {"2023-05-01T10:20:30.5Z", At(kLocal102030, 500000000)},
      {"2023-05-01T10:20:30.123456789Z", At(kLocal102030, 123456789)},
      {"2023-05-01T10:20:30.1+08:00", At(kLocal102030, 100000000)},
      {"2023-05-01T10:20:30.123+08:00", At(kLocal102030, 123000000)},
      {"2023-05-01T10:20:30.1234567891+08:00", At(kLocal102030, 123456789)},
      {"2024-02-29", At(1709136000)},  // leap day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = FormatTimeFormat(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

TEST(FormatTimeFormatTest, RejectsTextsThatDoNotFitTheirLayout) {
  ScopedTimeZone zone(kChinaTime);
  const char* cases[] = {
      "",
      "202",
      "2023-5",
      "2023/05/01",
      "2023-13",
      "2023-00-10",
      "2023-02-29",  // not a leap year
      "2023-04-31",
      "2023-05-01 24:00:00",
      "2023-05-01 10:60:00",
      "2023-05-01 10:20:60",         // no leap seconds
      "2023-05-01t10:20:30",         // lower-case t: a space is expected
      "2023-05-01T10:20:30.5",       // 21 characters without "Z": bare layout, extra text
      "2023-05-01T10:20:30+0800",    // 24 characters: bare layout, extra text
      "2023-05-01T10:20:30.+08:00",  // 26 characters: bare layout, extra text
      "2023-05-01T10:20:30 08:00",   // offset sign missing
      "2023-05-01T10:20:30+08:xx",
      "2023-05-01T10:20:30.1a3+08:00",
      "2023-05-01T10:20:30Z+08:00",  // a "Z" asks for a fraction before it at this length
      "2023-05-01T10:20:3Z",
      "abcd",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto got = FormatTimeFormat(text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Error().find(std::string("parsing time \"") + text + "\""),
              std::string::npos)
        << got.error().Error();
  }
}

TEST(FormatTimeFormatTest, ErrorNamesTheLayoutAndTheProblem) {
  ScopedTimeZone zone(kChinaTime);
  auto got = FormatTimeFormat("2023-05-01T10:20:30.5");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Error(),
            "parsing time \"2023-05-01T10:20:30.5\" as \"YYYY-MM-DDThh:mm:ss\": extra text \".5\"");
}

TEST(FormatTimeFormatTest, FollowsSummerTimeOfTheLocalZone) {
  ScopedTimeZone zone(kUsEastern);
  auto summer = FormatTimeFormat("2023-07-01 12:00:00");
  auto winter = FormatTimeFormat("2023-01-01 12:00:00");
  ASSERT_TRUE(summer.ok());
  ASSERT_TRUE(winter.ok());
  EXPECT_EQ(summer->time_since_epoch(), At(1688227200).time_since_epoch());  // 16:00 UTC
  EXPECT_EQ(winter->time_since_epoch(), At(1672592400).time_since_epoch());  // 17:00 UTC
}

TEST(FormatRFC3339Test, WritesWholeSecondsWithTheLocalOffset) {
  struct Case {
    const char* zone;
    TimePoint time;
    const char* want;
  };
  const Case cases[] = {
      {kChinaTime, At(kLocal102030), "2023-05-01T10:20:30+08:00"},
      {kChinaTime, At(kLocal102030, 999999999), "2023-05-01T10:20:30+08:00"},  // cut, not rounded
      {"UTC0", At(kLocal102030), "2023-05-01T02:20:30Z"},
      {"<-0330>3:30", At(kLocal102030), "2023-04-30T22:50:30-03:30"},
      {kUsEastern, At(1688227200), "2023-07-01T12:00:00-04:00"},
      {kUsEastern, At(1672592400), "2023-01-01T12:00:00-05:00"},
      {"UTC0", At(-1, 500000000), "1969-12-31T23:59:59Z"},  // before the epoch: floor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(FormatRFC3339(c.time), c.want);
  }
}

TEST(FormatRFC3339Test, ReadsBackToTheSameSecond) {
  ScopedTimeZone zone(kUsEastern);
  const TimePoint t = At(1688227201, 250000000);
  auto back = FormatTimeFormat(FormatRFC3339(t));
  ASSERT_TRUE(back.ok()) << back.error().Error();
  EXPECT_EQ(back->time_since_epoch(), At(1688227201).time_since_epoch());
}

}  // namespace
}  // namespace common
