/*
 * Parses cron expressions into schedules and computes their next run times in local time.
 * ParseSchedule sends plain expressions and the @ descriptors to ParseFields, which turns each of
 * the six fields into a bit set through ParseField and ParseValue. "@every" goes to ParseDuration
 * and becomes a fixed-interval schedule. SpecSchedule::Next walks candidate wall-clock times day
 * by day with NextBit over those bit sets. Resolve maps each candidate to a real instant, handling
 * local times a clock change skips or repeats.
 */
#include "service/cron/schedule.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace service::cron {

namespace {

using std::chrono::seconds;

constexpr int64_t kSecondsPerDay = 86400;
// How far ahead a search looks before giving up on a schedule that never matches.
constexpr int64_t kSearchDays = 5 * 366 + 1;
// Longer than any clock change of a real time zone; bounds the look-ahead for a change that
// repeats wall-clock times.
constexpr int64_t kMaxClockShift = 2 * 3600;
// Every offset from UTC lies in this range, so a wall-clock time maps to an instant within it.
constexpr int64_t kOffsetSpan = 15 * 3600;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// ParseValue maps names[i] to min + i, so month names count from 1 and weekday names from 0.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::string_view* names;  // value names, the first naming `min`; null when none
  size_t name_count;
};

// Every maximum is below 64, so each value has its own bit in Field::bits.
constexpr FieldSpec kSecond{"second", 0, 59, nullptr, 0};
constexpr FieldSpec kMinute{"minute", 0, 59, nullptr, 0};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr, 0};
constexpr FieldSpec kDayOfMonth{"day-of-month", 1, 31, nullptr, 0};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames.data(), kMonthNames.size()};
// 7 is accepted as a second name for Sunday and folded onto 0.
constexpr FieldSpec kDayOfWeek{"day-of-week", 0, 7, kWeekdayNames.data(), kWeekdayNames.size()};

// Bit v is set when value v matches. DayMatches reads unrestricted to choose between AND and OR of
// day of month and day of week.
struct Field {
  uint64_t bits = 0;
  bool unrestricted = false;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast through unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces: "a,,b" gives three parts and "" gives one empty part, which the callers
// report as an empty item or field.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// Only digits are accepted, so signs and spaces fail; a value too large for int fails in
// from_chars.
bool ParseInt(std::string_view text, int& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

common::Error ExpressionError(std::string_view expression, const std::string& why) {
  return common::Errorf("invalid cron expression \"%s\": %s", std::string(expression), why);
}

// A number is checked against the field's range. Anything else is looked up by name in lower case,
// so "MAR" in the month field is index 2 + min 1 = 3.
common::Result<int> ParseValue(std::string_view expression, std::string_view text,
                               const FieldSpec& spec) {
  int value = 0;
  if (ParseInt(text, value)) {
    if (value < spec.min || value > spec.max) {
      return ExpressionError(expression,
                             common::Sprintf("%s value %s out of range %d-%d", spec.name,
                                             std::string(text), spec.min, spec.max));
    }
    return value;
  }
  std::string lower = Lower(text);
  for (size_t i = 0; i < spec.name_count; ++i) {
    if (spec.names[i] == lower) return spec.min + static_cast<int>(i);
  }
  return ExpressionError(expression,
                         common::Sprintf("unknown %s value \"%s\"", spec.name, std::string(text)));
}

// Each comma item is a value, range or star with an optional step, and all items are ORed into one
// bit set, so repeated or overlapping items are harmless.
common::Result<Field> ParseField(std::string_view expression, std::string_view text,
                                 const FieldSpec& spec) {
  if (text.empty()) return ExpressionError(expression, common::Sprintf("empty %s", spec.name));
  Field field;
  std::vector<std::string_view> parts = Split(text, ',');
  for (std::string_view part : parts) {
    if (part.empty()) {
      return ExpressionError(expression, common::Sprintf("empty list item in %s \"%s\"", spec.name,
                                                         std::string(text)));
    }
    std::vector<std::string_view> range_step = Split(part, '/');
    if (range_step.size() > 2) {
      return ExpressionError(expression, common::Sprintf("too many slashes in %s \"%s\"", spec.name,
                                                         std::string(part)));
    }
    std::string_view range = range_step[0];
    int step = 1;
    if (range_step.size() == 2 && (!ParseInt(range_step[1], step) || step < 1)) {
      return ExpressionError(expression, common::Sprintf("bad step \"%s\" in %s",
                                                         std::string(range_step[1]), spec.name));
    }
    int lo = 0;
    int hi = 0;
    // "?" is treated exactly like "*" in every field.
    bool star = range == "*" || range == "?";
    if (star) {
      lo = spec.min;
      hi = spec.max;
    } else {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2) {
        return ExpressionError(
            expression, common::Sprintf("bad range \"%s\" in %s", std::string(range), spec.name));
      }
      SVC_ASSIGN_OR_RETURN(lo, ParseValue(expression, ends[0], spec));
      if (ends.size() == 2) {
        SVC_ASSIGN_OR_RETURN(hi, ParseValue(expression, ends[1], spec));
        if (lo > hi) {
          return ExpressionError(expression, common::Sprintf("range \"%s\" in %s runs backwards",
                                                             std::string(range), spec.name));
        }
      } else {
        // "a/n" means from a up to the field's maximum.
        hi = range_step.size() == 2 ? spec.max : lo;
      }
    }
    for (int v = lo; v <= hi; v += step) field.bits |= uint64_t{1} << v;
    if (star && step == 1 && parts.size() == 1) field.unrestricted = true;
  }
  return field;
}

// Local-time helpers over Unix seconds. "Wall" seconds are the local date and time written as
// if they were UTC seconds, which makes wall-clock arithmetic plain integer arithmetic.
int64_t OffsetAt(int64_t t) {
  // tm_gmtoff is the offset east of UTC in seconds; a failed conversion is treated as offset 0.
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// With an offset of +2 hours, t = 0 gives wall 7200, which reads as 02:00 on day 0.
int64_t WallAt(int64_t t) { return t + OffsetAt(t); }

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, so a wall time just before 1970
// falls on the previous day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The instant at which the wall clock shows `wall`, the earliest at or after `from`. A wall time
// skipped by a clock change resolves to the instant of the change.
std::optional<int64_t> Resolve(int64_t wall, int64_t from) {
  // The offsets in force 15 hours before and after `wall` give one candidate instant for each side
  // of a nearby clock change. Where both offsets agree, the two candidates are the same instant.
  int64_t before = wall - OffsetAt(wall - kOffsetSpan);
  int64_t after = wall - OffsetAt(wall + kOffsetSpan);
  bool any_valid = false;
  std::optional<int64_t> best;
  for (int64_t t : {before, after}) {
    // A candidate counts only if it maps back to `wall`. In a repeated hour both do, and the
    // earlier one at or after `from` wins.
    if (WallAt(t) != wall) continue;
    any_valid = true;
    if (t >= from && (!best || t < *best)) best = t;
  }
  // A wall time that exists but whose occurrences all lie before `from` yields nothing, and Search
  // moves on to the next candidate.
  if (any_valid) return best;
  // In a gap the wall clock only moves forward, so the change is the first instant whose wall
  // time is not earlier than `wall`.
  int64_t lo = std::min(before, after);
  int64_t hi = std::max(before, after);
  if (WallAt(hi) < wall) return std::nullopt;
  // With clocks jumping from 02:00 to 03:00, wall 02:30 is never shown. The search finds the
  // instant the clock reads 03:00, the first whose wall time is not below 02:30.
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (WallAt(mid) >= wall) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (lo >= from) return lo;
  return std::nullopt;
}

// The first set bit at or above `from`, or -1.
int NextBit(uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such starts report no bit.
  if (from >= 64) return -1;
  uint64_t rest = bits >> from;
  if (rest == 0) return -1;
  // For bits {0, 15, 30, 45} and from 16, the shifted value has 14 trailing zeros, giving 30.
  return from + std::countr_zero(rest);
}

// Holds the six parsed fields. Next runs a forward search and, when a backward clock change lies
// within kMaxClockShift, a second search over the wall times that change repeats.
class SpecSchedule : public Schedule {
 public:
  Field second, minute, hour, dom, month, dow;

  std::optional<TimePoint> Next(TimePoint after) const override {
    // The +1 makes the result strictly later than `after` at whole seconds: after = 10:00:00.7
    // gives from = 10:00:01.
    int64_t from = std::chrono::floor<seconds>(after).time_since_epoch().count() + 1;
    int64_t wall_from = WallAt(from);
    std::optional<int64_t> best = Search(wall_from, std::nullopt, from);
    // When the clock goes back within reach, wall times earlier than `wall_from` come round
    // again after the change and may be due before `best`.
    int64_t repeated_from = WallAt(from + kMaxClockShift) - kMaxClockShift;
    // If the clock goes back one hour 30 minutes ahead, WallAt(from + 2h) is wall_from + 1h, so
    // repeated_from is wall_from - 1h. That is the hour to search again.
    if (repeated_from < wall_from) {
      // Capping at wall_from keeps this search to the repeated times. Resolve with `from` picks
      // their occurrence after the change.
      std::optional<int64_t> repeated = Search(repeated_from, wall_from, from);
      if (repeated && (!best || *repeated < *best)) best = repeated;
    }
    if (!best) return std::nullopt;
    return TimePoint(seconds(*best));
  }

 private:
  bool DayMatches(std::chrono::sys_days day) const {
    std::chrono::year_month_day ymd(day);
    // Month bits are indexed 1-12 like ymd.month(). c_encoding numbers Sunday 0, which matches the
    // day-of-week bits once 7 has been folded onto 0.
    if ((month.bits >> static_cast<unsigned>(ymd.month()) & 1) == 0) return false;
    bool dom_match = (dom.bits >> static_cast<unsigned>(ymd.day()) & 1) != 0;
    bool dow_match = (dow.bits >> std::chrono::weekday(day).c_encoding() & 1) != 0;
    // "0 0 0 13 * 5" runs on every 13th and every Friday, while "0 0 0 * * 5" runs on Fridays
    // only, since its day-of-month test is always true.
    if (dom.unrestricted || dow.unrestricted) return dom_match && dow_match;
    return dom_match || dow_match;
  }

  // Walks matching wall times from `wall_from` (up to `wall_until`, exclusive) and returns the
  // first that resolves to an instant at or after `from`.
  std::optional<int64_t> Search(int64_t wall_from, std::optional<int64_t> wall_until,
                                int64_t from) const {
    // Splits the start into a day number and a time of day; FloorDiv keeps the time of day in
    // 0-86399 for negative wall times.
    int64_t first_day = FloorDiv(wall_from, kSecondsPerDay);
    int64_t first_tod = wall_from - first_day * kSecondsPerDay;
    for (int64_t k = 0; k <= kSearchDays; ++k) {
      int64_t day = first_day + k;
      if (wall_until && day * kSecondsPerDay >= *wall_until) return std::nullopt;
      if (!DayMatches(std::chrono::sys_days(std::chrono::days(day)))) continue;
      // Only on the first day, and only in its first matching hour and minute, do the lower bounds
      // come from wall_from. For 10:15:30, hour 10 starts at minute 15, minute 15 starts at second
      // 30, and hour 11 starts at minute 0.
      bool low_h = k == 0;
      int lh = low_h ? static_cast<int>(first_tod / 3600) : 0;
      for (int h = NextBit(hour.bits, lh); h >= 0; h = NextBit(hour.bits, h + 1)) {
        bool low_m = low_h && h == lh;
        int lm = low_m ? static_cast<int>(first_tod / 60 % 60) : 0;
        for (int m = NextBit(minute.bits, lm); m >= 0; m = NextBit(minute.bits, m + 1)) {
          bool low_s = low_m && m == lm;
          int ls = low_s ? static_cast<int>(first_tod % 60) : 0;
          for (int s = NextBit(second.bits, ls); s >= 0; s = NextBit(second.bits, s + 1)) {
            int64_t wall = day * kSecondsPerDay + h * 3600 + m * 60 + s;
            if (wall_until && wall >= *wall_until) return std::nullopt;
            // Wall times are visited in increasing order, and the first that resolves to an
            // instant at or after `from` is the answer.
            if (std::optional<int64_t> t = Resolve(wall, from)) return t;
          }
        }
      }
    }
    return std::nullopt;
  }
};

// Counts a fixed interval from `after`, independent of the time zone. An interval of 90 s after
// 10:00:00.4 gives 10:01:30.
class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(seconds interval) : interval_(interval) {}

  std::optional<TimePoint> Next(TimePoint after) const override {
    // Returns nothing rather than overflowing the time point near its maximum.
    if (after > TimePoint::max() - interval_) return std::nullopt;
    return std::chrono::floor<seconds>(after) + interval_;
  }

 private:
  seconds interval_;
};

// `expression` is only quoted in errors; fields_text is what gets parsed, and for a descriptor it
// is the expansion.
common::Result<ScheduleSharedPtr> ParseFields(std::string_view expression,
                                              std::string_view fields_text) {
  std::vector<std::string_view> fields = Split(fields_text, ' ');
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) {
      return ExpressionError(
          expression,
          common::Sprintf("empty field %d (fields are separated by single spaces)", i + 1));
    }
  }
  if (fields.size() != 6) {
    return ExpressionError(expression,
                           common::Sprintf("expected 6 fields separated by single spaces "
                                           "(second minute hour day-of-month month day-of-week), "
                                           "found %d",
                                           fields.size()));
  }
  auto schedule = std::make_shared<SpecSchedule>();
  SVC_ASSIGN_OR_RETURN(schedule->second, ParseField(expression, fields[0], kSecond));
  SVC_ASSIGN_OR_RETURN(schedule->minute, ParseField(expression, fields[1], kMinute));
  SVC_ASSIGN_OR_RETURN(schedule->hour, ParseField(expression, fields[2], kHour));
  SVC_ASSIGN_OR_RETURN(schedule->dom, ParseField(expression, fields[3], kDayOfMonth));
  SVC_ASSIGN_OR_RETURN(schedule->month, ParseField(expression, fields[4], kMonth));
  SVC_ASSIGN_OR_RETURN(schedule->dow, ParseField(expression, fields[5], kDayOfWeek));
  // Folds Sunday-as-7 onto 0: "5-7" sets bits 5, 6, 7 and leaves 0, 5, 6, since the mask keeps
  // bits 0-6.
  if (schedule->dow.bits >> 7 & 1) schedule->dow.bits = (schedule->dow.bits | 1) & 0x7f;
  return ScheduleSharedPtr(std::move(schedule));
}

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};

// Each descriptor expands to a six-field text that is parsed as if it had been written.
constexpr std::array<Descriptor, 7> kDescriptors = {{
    {"@yearly", "0 0 0 1 1 *"},
    {"@annually", "0 0 0 1 1 *"},
    {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},
    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
}};

constexpr std::string_view kEvery = "@every ";

}  // namespace

// Sums number-and-unit pairs: "1m30s" is 60e9 + 30e9 = 90e9 ns, and "1.5h" is 5.4e12 ns. No sign
// is accepted, and every number needs a unit.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    long double nanos;
  };
  // Longer names first so "ms" is not read as "m".
  static constexpr std::array<Unit, 8> kUnits = {{{"ns", 1},
                                                  {"us", 1e3},
                                                  {"\u00b5s", 1e3},
                                                  {"\u03bcs", 1e3},
                                                  {"ms", 1e6},
                                                  {"s", 1e9},
                                                  {"m", 60e9},
                                                  {"h", 3600e9}}};
  auto bad = [&] { return common::Errorf("invalid duration \"%s\"", std::string(text)); };
  // "0" is the only number accepted without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  long double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    size_t int_end = i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    std::string_view number = text.substr(start, i - start);
    // Rejects a pair with no digits, such as "." or a bare unit; ".5s" and "5.s" both pass.
    if (number.empty() || number == "." || (int_end == start && i - int_end <= 1)) return bad();
    long double value = std::stold(std::string(number));
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      // Units are tried in table order, so "ms" is matched before "m" and "s".
      if (text.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return bad();
    i += unit->name.size();
    total += value * unit->nanos;
    // Keeps the total below the int64 maximum number of nanoseconds, so the cast below stays in
    // range.
    if (total > 9.2e18L) return bad();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

common::Result<ScheduleSharedPtr> ParseSchedule(std::string_view expression) {
  if (expression.empty()) return ExpressionError(expression, "empty expression");
  if (expression.front() != '@') return ParseFields(expression, expression);

  // Descriptor names and the "@every " prefix match in any letter case. The duration is cut from
  // the original text, which has the same length, since Lower changes only letter case.
  std::string lower = Lower(expression);
  if (lower.starts_with(kEvery)) {
    std::string_view text = expression.substr(kEvery.size());
    common::Result<std::chrono::nanoseconds> duration = ParseDuration(text);
    if (!duration.ok()) {
      return ExpressionError(expression, common::Sprintf("bad duration \"%s\"", std::string(text)));
    }
    // "500ms" floors to 0 s and becomes 1 s; "1.9s" becomes 1 s.
    seconds interval = std::max(seconds(1), std::chrono::floor<seconds>(*duration));
    return ScheduleSharedPtr(std::make_shared<EverySchedule>(interval));
  }
  for (const Descriptor& d : kDescriptors) {
    if (lower == d.name) return ParseFields(expression, d.fields);
  }
  return ExpressionError(expression, "unknown descriptor");
}

}  // namespace service::cron
