// Relative periods and time texts of filters, from a fixed "now" (Friday 15 March 2024, 12:34:56
// local time).

#include "service/storage/dynamic_time.h"

#include <gtest/gtest.h>
#include <time.h>

namespace service::storage {
namespace {

using Json = common::json::Value;

TimePoint Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

const TimePoint kNow = Local(2024, 3, 15, 12, 34, 56) + std::chrono::milliseconds(700);

TEST(DynamicTimeTest, RelativePeriods) {
  const TimePoint now = Local(2024, 3, 15, 12, 34, 56);
  const struct {
    const char* text;
    TimePoint start, end;
  } cases[] = {
      {"今天", Local(2024, 3, 15), Local(2024, 3, 16)},
      {"昨天", Local(2024, 3, 14), Local(2024, 3, 15)},
      {"明天", Local(2024, 3, 16), Local(2024, 3, 17)},
      {"本周", Local(2024, 3, 11), Local(2024, 3, 18)},
      {"上周", Local(2024, 3, 4), Local(2024, 3, 11)},
      {"今年", Local(2024, 1, 1), Local(2025, 1, 1)},
      {"去年", Local(2023, 1, 1), Local(2024, 1, 1)},
      {"明年", Local(2025, 1, 1), Local(2026, 1, 1)},
      {"当前时", Local(2024, 3, 15, 12), Local(2024, 3, 15, 13)},
      {"当前月", Local(2024, 3, 1), Local(2024, 4, 1)},
      {"当前季度", Local(2024, 1, 1), Local(2024, 4, 1)},
      {"当前秒", now, now + std::chrono::seconds(1)},
      {"前2月", Local(2024, 1, 1), Local(2024, 3, 1)},
      {"后1周", Local(2024, 3, 11), Local(2024, 3, 18)},
      {"前1季度", Local(2023, 10, 1), Local(2024, 1, 1)},
      {"前5秒", now - std::chrono::seconds(5), now},
      {"后10分", Local(2024, 3, 15, 12, 34), Local(2024, 3, 15, 12, 44)},
      {"前3天当前", Local(2024, 3, 12, 12, 34, 56), now},
      {"后2时当前", now, Local(2024, 3, 15, 14, 34, 56)},
      {"前1年当前", Local(2023, 3, 15, 12, 34, 56), now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseRelativePeriod(c.text, kNow);
    ASSERT_TRUE(p.ok()) << p.error().Error();
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->start, c.start);
    EXPECT_EQ((*p)->end, c.end);
  }

  auto unknown_unit = ParseRelativePeriod("前3光年", kNow);
  ASSERT_TRUE(unknown_unit.ok());
  ASSERT_TRUE(unknown_unit->has_value());
  EXPECT_FALSE((*unknown_unit)->start.has_value());
  EXPECT_FALSE((*unknown_unit)->end.has_value());

  for (const char* text : {"前1.5天", "前天", "后99999999999999999999天", "前9999999年"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRelativePeriod(text, kNow).ok());
  }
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
  FormatDynamicTimeRangeMap(filter, {{"seen", "datetime"}}, kNow);
  EXPECT_EQ(AsTime(filter["time"]["$gte"]), Local(2024, 3, 15));
  EXPECT_EQ(AsTime(filter["time"]["$lt"]), Local(2024, 3, 16));
  EXPECT_EQ(filter["name"], "今天");
  EXPECT_EQ(AsTime(filter["startTime"]), Local(2023, 5, 1, 10));
  EXPECT_EQ(filter["endTime"], "not a time");
  EXPECT_TRUE(filter["updateTime"]["$gte"].is_null());
  EXPECT_EQ(AsTime(filter["updateTime"]["$lt"]), Local(2023, 5, 1, 10));
  EXPECT_EQ(filter["updateTime"]["$ne"], 5);
  EXPECT_EQ(AsTime(filter["$and"][0]["createTime"]["$gte"]), Local(2024, 3, 14));
  EXPECT_EQ(filter["$or"][0]["createTime"], "昨天");

  Json typed = {{"seen", "今年"}};
  FormatDynamicTimeRangeMap(typed, {{"seen", "datetime"}}, kNow);
  EXPECT_EQ(AsTime(typed["seen"]["$gte"]), Local(2024, 1, 1));
}

}  // namespace
}  // namespace service::storage
