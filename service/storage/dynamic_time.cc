/*
 * Turns relative time words in query filters into concrete ranges or instants, measured from a
 * given now in the service's local zone. ParseRelativePeriod reads a text and builds a Period from
 * StartOf and Add, which go through broken-down local time so that calendar units follow the local
 * calendar. ReplaceText applies it to one JSON string and falls back to an absolute time text.
 * PeriodValue turns the Period into $gte (inclusive) and $lt (exclusive). FormatDynamicTimeLoopMap
 * rewrites every string of one object, while FormatDynamicTimeRangeMap rewrites only the values of
 * time fields and descends into $and groups.
 */
#include "service/storage/dynamic_time.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "common/timetext.h"

#include "service/logger/logger.h"

namespace service::storage {

namespace {

using std::chrono::seconds;

// kUnknown marks a text that names no unit; callers then return an empty Period.
enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear, kUnknown };

// Counts larger than this cannot name a representable period; they are unreadable numbers.
constexpr int64_t kMaxCount = 100000;

// Exact match against the eight unit words, so surrounding spaces or extra characters give
// kUnknown.
Unit ParseUnit(std::string_view text) {
  static const std::array<std::pair<std::string_view, Unit>, 8> kUnits{{
      {"秒", Unit::kSecond},
      {"分", Unit::kMinute},
      {"时", Unit::kHour},
      {"天", Unit::kDay},
      {"周", Unit::kWeek},
      {"月", Unit::kMonth},
      {"季度", Unit::kQuarter},
      {"年", Unit::kYear},
  }};
  for (const auto& [name, unit] : kUnits) {
    if (text == name) return unit;
  }
  return Unit::kUnknown;
}

// Breaks t into local calendar fields with the reentrant localtime_r; the sub-second part is not
// carried over.
std::tm Local(TimePoint t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// tm_isdst = -1 lets mktime work out daylight saving itself. mktime also normalizes out-of-range
// fields: a tm_mday of 0 becomes the last day of the previous month, and a tm_mon of 13 becomes
// February of the next year. StartOf and Add rely on this.
TimePoint FromLocal(std::tm tm) {
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

TimePoint Truncate(TimePoint t) { return std::chrono::floor<seconds>(t); }

// Start of the local unit that contains now, in whole seconds. kUnknown changes no field and
// returns now rebuilt through the local fields.
TimePoint StartOf(Unit unit, TimePoint now) {
  std::tm tm = Local(now);
  switch (unit) {
    case Unit::kSecond:
      return Truncate(now);
    case Unit::kMinute:
      tm.tm_sec = 0;
      break;
    case Unit::kHour:
      tm.tm_sec = tm.tm_min = 0;
      break;
    case Unit::kDay:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      break;
    case Unit::kWeek:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      // (tm_wday + 6) % 7 counts the days since Monday: Sunday (0) gives 6, Monday (1) gives 0. A
      // negative day is normalized by mktime.
      tm.tm_mday -= (tm.tm_wday + 6) % 7;  // back to Monday
      break;
    case Unit::kMonth:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      break;
    case Unit::kQuarter:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      // Month index 7 loses 7 % 3 = 1 and becomes 6, the first month of that quarter.
      tm.tm_mon -= tm.tm_mon % 3;
      break;
    case Unit::kYear:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
    case Unit::kUnknown:
      break;
  }
  return FromLocal(tm);
}

// `t` moved by n units; calendar units keep the wall clock (days across a DST change stay days).
TimePoint Add(Unit unit, TimePoint t, int64_t n) {
  // Seconds, minutes and hours are exact durations added to the instant. Larger units change local
  // fields, and mktime normalizes any overflow.
  switch (unit) {
    case Unit::kSecond:
      return t + seconds(n);
    case Unit::kMinute:
      return t + std::chrono::minutes(n);
    case Unit::kHour:
      return t + std::chrono::hours(n);
    default:
      break;
  }
  std::tm tm = Local(t);
  // The narrowing is bounded: ParseRelativePeriod caps counts at kMaxCount, so even 7 * k stays
  // far below INT_MAX.
  int k = static_cast<int>(n);
  switch (unit) {
    case Unit::kDay:
      tm.tm_mday += k;
      break;
    case Unit::kWeek:
      tm.tm_mday += 7 * k;
      break;
    case Unit::kMonth:
      tm.tm_mon += k;
      break;
    case Unit::kQuarter:
      tm.tm_mon += 3 * k;
      break;
    case Unit::kYear:
      tm.tm_year += k;
      break;
    default:
      break;
  }
  // FromLocal yields whole seconds, so the sub-second remainder of t is added back. Day 31 moved
  // into a 30-day month spills into the next month through normalization.
  return FromLocal(tm) + (t - Truncate(t));
}

// The first number of the text: an optional minus, digits, optionally a point and more digits.
std::optional<std::string_view> FirstNumber(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A minus counts only when a digit follows it, so a lone '-' is skipped.
    bool minus = text[i] == '-' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    if (!digit && !minus) continue;
    size_t j = minus ? i + 1 : i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // The point is taken only with a digit after it, so "3." yields 3 and "1.5" yields 1.5.
    if (j + 1 < text.size() && text[j] == '.' && text[j + 1] >= '0' && text[j + 1] <= '9') {
      ++j;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    }
    return text.substr(i, j - i);
  }
  return std::nullopt;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

Period Range(TimePoint a, TimePoint b) { return Period{a, b}; }

}  // namespace

// Has three outcomes. nullopt means the text is not relative at all. An empty Period means the
// form was recognized but the unit was not. An error means the count was unreadable.
common::Result<std::optional<Period>> ParseRelativePeriod(std::string_view text, TimePoint now) {
  // Truncating first makes every range boundary a whole second.
  now = Truncate(now);
  TimePoint day = StartOf(Unit::kDay, now);
  TimePoint week = StartOf(Unit::kWeek, now);
  TimePoint year = StartOf(Unit::kYear, now);
  // The fixed words cover the current, previous and next day, the current and previous week, and
  // the current, previous and next year, each as whole local units.
  if (text == "今天") return std::optional(Range(day, Add(Unit::kDay, day, 1)));
  if (text == "昨天") return std::optional(Range(Add(Unit::kDay, day, -1), day));
  if (text == "明天") return std::optional(Range(Add(Unit::kDay, day, 1), Add(Unit::kDay, day, 2)));
  if (text == "本周") return std::optional(Range(week, Add(Unit::kWeek, week, 1)));
  if (text == "上周") return std::optional(Range(Add(Unit::kWeek, week, -1), week));
  if (text == "今年") return std::optional(Range(year, Add(Unit::kYear, year, 1)));
  if (text == "去年") return std::optional(Range(Add(Unit::kYear, year, -1), year));
  if (text == "明年") {
    return std::optional(Range(Add(Unit::kYear, year, 1), Add(Unit::kYear, year, 2)));
  }

  constexpr std::string_view kCurrent = "当前";
  constexpr std::string_view kBefore = "前";
  constexpr std::string_view kAfter = "后";
  // The rest must be exactly a unit word, and the result is the whole current unit, for example
  // this hour from its start. A second gives [now, now + 1s).
  if (StartsWith(text, kCurrent)) {
    Unit unit = ParseUnit(text.substr(kCurrent.size()));
    if (unit == Unit::kUnknown) return std::optional(Period{});
    if (unit == Unit::kSecond) return std::optional(Range(now, now + seconds(1)));
    TimePoint start = StartOf(unit, now);
    return std::optional(Range(start, Add(unit, start, 1)));
  }
  bool before = StartsWith(text, kBefore);
  // Neither prefix means this is not a relative period, which lets the caller try an absolute
  // time.
  if (!before && !StartsWith(text, kAfter)) return std::optional<Period>();

  std::string_view rest = text.substr(before ? kBefore.size() : kAfter.size());
  // A trailing current word anchors the range at now instead of at a unit boundary.
  bool until_now = EndsWith(rest, kCurrent);
  if (until_now) rest.remove_suffix(kCurrent.size());
  auto number = FirstNumber(rest);
  int64_t n = 0;
  if (number) {
    // from_chars must consume the whole number, so 1.5 stops at the point and is rejected. Counts
    // beyond ±kMaxCount are rejected too, which keeps the int cast in Add in range.
    auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), n);
    if (ec != std::errc() || end != number->data() + number->size()) number.reset();
  }
  if (!number || n > kMaxCount || n < -kMaxCount) {
    return common::Errorf("时间周期转数字失败:%s", text);
  }
  // The unit is the rest with the number cut out, so the number may sit anywhere. A rest of 3
  // followed by the day word leaves just the day word.
  std::string unit_text(rest.substr(0, static_cast<size_t>(number->data() - rest.data())));
  unit_text += rest.substr(static_cast<size_t>(number->data() - rest.data()) + number->size());
  Unit unit = ParseUnit(unit_text);
  if (unit == Unit::kUnknown) return std::optional(Period{});

  // Counted from now: n units back gives [now - n, now), and n units forward gives [now, now + n).
  // Seconds are always counted this way.
  if (until_now || unit == Unit::kSecond) {
    return before ? std::optional(Range(Add(unit, now, -n), now))
                  : std::optional(Range(now, Add(unit, now, n)));
  }
  // Otherwise the range is in whole units. 3 days before gives [day - 3, day), excluding today. 3
  // days after gives [day, day + 3), including today.
  TimePoint current = StartOf(unit, now);
  return before ? std::optional(Range(Add(unit, current, -n), current))
                : std::optional(Range(current, Add(unit, current, n)));
}

// True for a fixed list of common time field names, or when column_types gives the key a time,
// datetime, timestamp or date type. Keys that appear in neither are false.
bool IsTimeField(std::string_view key, const std::map<std::string, std::string>& column_types) {
  static const std::array<std::string_view, 13> kTimeFields{
      "time",        "createTime",  "startTime",  "endTime",    "printTime",
      "exportTime",  "handleTime",  "modifyTime", "updateTime", "processTime",
      "timeoutTime", "confirmTime", "connectTime"};
  for (std::string_view f : kTimeFields) {
    if (key == f) return true;
  }
  auto it = column_types.find(std::string(key));
  if (it == column_types.end()) return false;
  const std::string& type = it->second;
  return type == "time" || type == "datetime" || type == "timestamp" || type == "date";
}

namespace {

// An open end becomes JSON null, so the empty Period of an unknown unit yields {$gte: null, $lt:
// null}.
common::json::Value PeriodValue(const Period& p) {
  common::json::Value v = common::json::Value::object();
  v["$gte"] = p.start ? TimeValue(*p.start) : common::json::Value();
  v["$lt"] = p.end ? TimeValue(*p.end) : common::json::Value();
  return v;
}

// Replaces a text by its period or time; true when it did.
bool ReplaceText(common::json::Value& v, TimePoint now) {
  // text refers into v, so it must not be read after v is reassigned; FormatTimeFormat reads it
  // before either assignment.
  const std::string& text = v.get_ref<const std::string&>();
  auto period = ParseRelativePeriod(text, now);
  // An unreadable count is logged and the string is left as it was.
  if (!period.ok()) {
    service::logger::Errorf("时间周期转数字失败:%s", text);
    return false;
  }
  if (period->has_value()) {
    v = PeriodValue(**period);
    return true;
  }
  // Not relative: try it as an absolute time text. If that also fails, v stays a string and false
  // is returned.
  auto t = common::FormatTimeFormat(text);
  if (!t.ok()) return false;
  v = TimeValue(*t);
  return true;
}

}  // namespace

// Rewrites each string value of an object in place. An empty string becomes null, and any other
// string goes through ReplaceText. Keys are not checked, so every string is treated as a time.
// Non-string values and non-objects are left alone.
void FormatDynamicTimeLoopMap(common::json::Value& condition, TimePoint now) {
  if (!condition.is_object()) return;
  for (auto& [key, v] : condition.items()) {
    (void)key;
    if (!v.is_string()) continue;
    if (v.get_ref<const std::string&>().empty()) {
      v = nullptr;
      continue;
    }
    ReplaceText(v, now);
  }
}

namespace {

// "$and" groups nest; past this depth the translation rejects the filter anyway.
constexpr int kMaxAndDepth = 32;

// depth counts $and levels, and past kMaxAndDepth the subtree is left untouched. $and may hold one
// object or an array of groups, and each is walked the same way.
void RangeMap(common::json::Value& filter, const std::map<std::string, std::string>& column_types,
              TimePoint now, int depth) {
  if (!filter.is_object() || depth > kMaxAndDepth) return;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    common::json::Value& v = it.value();
    if (it.key() == "$and") {
      if (v.is_object()) RangeMap(v, column_types, now, depth + 1);
      if (v.is_array()) {
        for (auto& group : v) RangeMap(group, column_types, now, depth + 1);
      }
      continue;
    }
    // Only time fields are rewritten. A string value becomes a period or a time. An operator
    // object such as {"$gte": text} has each of its strings rewritten.
    if (!IsTimeField(it.key(), column_types)) continue;
    if (v.is_string()) {
      ReplaceText(v, now);
    } else if (v.is_object()) {
      FormatDynamicTimeLoopMap(v, now);
    }
  }
}

}  // namespace

// Starts at depth 0 and changes filter in place. Values that cannot be read keep their original
// form.
void FormatDynamicTimeRangeMap(common::json::Value& filter,
                               const std::map<std::string, std::string>& column_types,
                               TimePoint now) {
  RangeMap(filter, column_types, now, 0);
}

}  // namespace service::storage
