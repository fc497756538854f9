// Relative periods and time texts of filters, from a fixed "now" (Friday 15 March 2024, 12:34:56
// local time).

#include "service/storage/dynamic_time.h"

#include <gtest/gtest.h>

#include "tests/support/values.h"

namespace service::storage {
namespace {

using testsupport::LocalTime;

using Json = common::json::Value;

// Has 700 ms past the second; the expected bounds use the whole second, so the parser must drop
// the fraction (see the 当前秒 and 前5秒 cases).
const TimePoint kNow = LocalTime(2024, 3, 15, 12, 34, 56) + std::chrono::milliseconds(700);

TEST(DynamicTimeTest, RelativePeriods) {
  const TimePoint now = LocalTime(2024, 3, 15, 12, 34, 56);
  // Each case is a half-open [start, end) range. A week runs Monday 11 to Monday 18. A counted
  // span before now ends at the start of the current unit, so 前2月 gives 1 Jan to 1 Mar. A span
  // after now begins at that start, so 后10分 gives 12:34 to 12:44. A trailing 当前 puts one bound at
  // now itself.
  const struct {
    const char* text;
    TimePoint start, end;
  } cases[] = {
      {"今天", LocalTime(2024, 3, 15), LocalTime(2024, 3, 16)},
      {"昨天", LocalTime(2024, 3, 14), LocalTime(2024, 3, 15)},
      {"明天", LocalTime(2024, 3, 16), LocalTime(2024, 3, 17)},
      {"本周", LocalTime(2024, 3, 11), LocalTime(2024, 3, 18)},
      {"上周", LocalTime(2024, 3, 4), LocalTime(2024, 3, 11)},
      {"今年", LocalTime(2024, 1, 1), LocalTime(2025, 1, 1)},
      {"去年", LocalTime(2023, 1, 1), LocalTime(2024, 1, 1)},
      {"明年", LocalTime(2025, 1, 1), LocalTime(2026, 1, 1)},
      {"当前时", LocalTime(2024, 3, 15, 12), LocalTime(2024, 3, 15, 13)},
      {"当前月", LocalTime(2024, 3, 1), LocalTime(2024, 4, 1)},
      {"当前季度", LocalTime(2024, 1, 1), LocalTime(2024, 4, 1)},
      {"当前秒", now, now + std::chrono::seconds(1)},
      {"前2月", LocalTime(2024, 1, 1), LocalTime(2024, 3, 1)},
      {"后1周", LocalTime(2024, 3, 11), LocalTime(2024, 3, 18)},
      {"前1季度", LocalTime(2023, 10, 1), LocalTime(2024, 1, 1)},
      {"前5秒", now - std::chrono::seconds(5), now},
      {"后10分", LocalTime(2024, 3, 15, 12, 34), LocalTime(2024, 3, 15, 12, 44)},
      {"前3天当前", LocalTime(2024, 3, 12, 12, 34, 56), now},
      {"后2时当前", now, LocalTime(2024, 3, 15, 14, 34, 56)},
      {"前1年当前", LocalTime(2023, 3, 15, 12, 34, 56), now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseRelativePeriod(c.text, kNow);
    ASSERT_TRUE(p.ok()) << p.error().Error();
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->start, c.start);
    EXPECT_EQ((*p)->end, c.end);
  }

  // A count with a unit the parser doesn't know is still accepted, but as a period with neither
  // bound.
  auto unknown_unit = ParseRelativePeriod("前3光年", kNow);
  ASSERT_TRUE(unknown_unit.ok());
  ASSERT_TRUE(unknown_unit->has_value());
  EXPECT_FALSE((*unknown_unit)->start.has_value());
  EXPECT_FALSE((*unknown_unit)->end.has_value());

  // These are errors, not non-matches: a fractional count, no count, a count that overflows, and a
  // year count too large to compute.
  for (const char* text : {"前1.5天", "前天", "后99999999999999999999天", "前9999999年"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRelativePeriod(text, kNow).ok());
  }
  // Text that isn't a relative period, a date included, is ok with no value, so callers fall back
  // to other readings.
  for (const char* text : {"hello", "2023-05-01", ""}) {
    auto p = ParseRelativePeriod(text, kNow);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->has_value());
  }
}

TEST(DynamicTimeTest, FilterRewrite) {
  Json filter = {
      {"time", "今天"},
      {"name", "今天"},
      {"startTime", "2023-05-01 10:00:00"},
      {"endTime", "not a time"},
      {"updateTime", {{"$gte", ""}, {"$lt", "2023-05-01T10:00:00Z"}, {"$ne", 5}}},
      {"$and", Json::array({Json{{"createTime", "昨天"}}})},
      {"$or", Json::array({Json{{"createTime", "昨天"}}})},
  };
  // A relative period becomes a {$gte, $lt} pair and a time text becomes an instant. An empty
  // operand becomes null. Unparseable text and non-text operands stay as they were, and name keeps
  // its value. $and groups are walked, but $or groups are left alone.
  FormatDynamicTimeRangeMap(filter, {{"seen", "datetime"}}, kNow);
  EXPECT_EQ(AsTime(filter["time"]["$gte"]), LocalTime(2024, 3, 15));
  EXPECT_EQ(AsTime(filter["time"]["$lt"]), LocalTime(2024, 3, 16));
  EXPECT_EQ(filter["name"], "今天");
  EXPECT_EQ(AsTime(filter["startTime"]), LocalTime(2023, 5, 1, 10));
  EXPECT_EQ(filter["endTime"], "not a time");
  EXPECT_TRUE(filter["updateTime"]["$gte"].is_null());
  EXPECT_EQ(AsTime(filter["updateTime"]["$lt"]), LocalTime(2023, 5, 1, 10));
  EXPECT_EQ(filter["updateTime"]["$ne"], 5);
  EXPECT_EQ(AsTime(filter["$and"][0]["createTime"]["$gte"]), LocalTime(2024, 3, 14));
  EXPECT_EQ(filter["$or"][0]["createTime"], "昨天");

  // seen is a time column only because the type map says datetime.
  Json typed = {{"seen", "今年"}};
  FormatDynamicTimeRangeMap(typed, {{"seen", "datetime"}}, kNow);
  EXPECT_EQ(AsTime(typed["seen"]["$gte"]), LocalTime(2024, 1, 1));
}

}  // namespace
}  // namespace service::storage
