/*
 * Checks the SQL value layer with the process zone pinned. Time texts from every database parse to
 * one instant, local formatting reads back to that same instant, the To* conversions refuse
 * inexact input, and Row getters report unknown columns and wrong types as errors. ValueTest saves
 * TZ in SetUp, sets a fixed +08:00 zone and restores TZ in TearDown, so each local-time
 * expectation holds on any machine.
 */
#include "service/sql/value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "service/sql/rows.h"

namespace service::sql {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Uses timegm, which ignores TZ, so the expected instants don't depend on the zone under test; for
// example Utc(2023,5,1,2,0,0,123000) is 02:00:00.123 UTC.
TimePoint Utc(int y, int mo, int d, int h, int mi, int s, int64_t us = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return TimePoint(seconds(timegm(&tm))) + microseconds(us);
}

// Runs the body with TZ set to a fixed zone, so "local" is known.
class ValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_tz_ = old;
    had_tz_ = old != nullptr;
    // POSIX offsets have the opposite sign: CST-8 is eight hours east of UTC, so local 10:00 is
    // 02:00 UTC.
    setenv("TZ", "CST-8", 1);  // POSIX form: no zone database needed
    tzset();
  }
  // Restores TZ, or unsets it if it was absent, then calls tzset so later tests in this binary see
  // the old zone.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(ValueTest, ParsesTimeTextsOfAllDatabases) {
  struct Case {
    std::string text;
    TimePoint want;
  };
  // A zone-less text is local time, so 10:00 is 02:00 UTC. A bare date is local midnight, which is
  // 16:00 UTC the day before. Fraction digits past six are cut, so .1234567 gives 123456 us. An
  // explicit offset overrides TZ, so 10:00-03:30 is 13:30 UTC.
  const Case cases[] = {
      {"2023-05-01 10:00:00", Utc(2023, 5, 1, 2, 0, 0)},  // local (+08:00)
      {"2023-05-01T10:00:00", Utc(2023, 5, 1, 2, 0, 0)},
      {"2023-05-01", Utc(2023, 4, 30, 16, 0, 0)},
      {"2023-05-01 10:00:00.123", Utc(2023, 5, 1, 2, 0, 0, 123000)},
      {"2023-05-01 10:00:00.1234567", Utc(2023, 5, 1, 2, 0, 0, 123456)},
      {"2023-05-01 10:00:00Z", Utc(2023, 5, 1, 10, 0, 0)},
      {"2023-05-01 10:00:00+01", Utc(2023, 5, 1, 9, 0, 0)},
      {"2023-05-01 10:00:00.5-03:30", Utc(2023, 5, 1, 13, 30, 0, 500000)},
      {"2023-05-01T10:00:00+0530", Utc(2023, 5, 1, 4, 30, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimeText(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Error();
    EXPECT_EQ(*t, c.want);
  }
  for (const char* bad : {"", "2023-5-1", "2023-05-01 10:00", "2023-05-01 25:00:00",
                          "2023-05-01 10:00:00+", "2023-05-01 10:00:00 junk", "infinity"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTimeText(bad).ok());
  }
}

TEST_F(ValueTest, FormatsLocalTimesThatReadBack) {
  TimePoint t = Utc(2023, 5, 1, 2, 3, 4, 5006);
  EXPECT_EQ(FormatLocalTime(t), "2023-05-01 10:03:04.005006");
  EXPECT_EQ(FormatLocalTimeWithOffset(t), "2023-05-01 10:03:04.005006+08:00");
  EXPECT_EQ(*ParseTimeText(FormatLocalTime(t)), t);
  EXPECT_EQ(*ParseTimeText(FormatLocalTimeWithOffset(t)), t);
}

TEST_F(ValueTest, ConvertsOnlyWhatItCanReadExactly) {
  EXPECT_EQ(*ToInt64(Value("42")), 42);
  EXPECT_EQ(*ToInt64(Value(7.0)), 7);
  EXPECT_EQ(*ToInt64(Value(true)), 1);
  EXPECT_FALSE(ToInt64(Value("42x")).ok());
  EXPECT_FALSE(ToInt64(Value("")).ok());
  EXPECT_FALSE(ToInt64(Value(7.5)).ok());
  // 1e19 is whole but lies beyond int64, so it must fail rather than wrap.
  EXPECT_FALSE(ToInt64(Value(1e19)).ok());
  EXPECT_DOUBLE_EQ(*ToDouble(Value("2.5")), 2.5);
  EXPECT_FALSE(ToDouble(Value("2.5kg")).ok());
  EXPECT_TRUE(*ToBool(Value("t")));
  EXPECT_FALSE(*ToBool(Value(int64_t{0})));
  EXPECT_FALSE(ToBool(Value("yes")).ok());
  EXPECT_FALSE(ToTime(Value(int64_t{5})).ok());
  EXPECT_EQ(*ToText(Value(int64_t{-3})), "-3");
  EXPECT_EQ(*ToBytes(Value("ab")), (Bytes{'a', 'b'}));
}

TEST(RowTest, GettersAreNullAwareAndNameUnknownColumns) {
  Rows rows(std::make_shared<const ColumnNames>(ColumnNames{"id", "note"}));
  rows.Add({Value(int64_t{1}), Value()});
  const Row& row = rows[0];
  EXPECT_EQ(*row.Int64("id"), std::optional<int64_t>(1));
  // A SQL NULL is an ok empty optional, whereas a bad name, index 2 of two columns, or a wrong
  // type is an error.
  EXPECT_EQ(*row.Text(1), std::nullopt);
  EXPECT_TRUE(*row.IsNull("note"));
  EXPECT_FALSE(row.Text("missing").ok());
  EXPECT_FALSE(row.Text(size_t{2}).ok());
  EXPECT_FALSE(row.Time("id").ok());
}

}  // namespace
}  // namespace service::sql
