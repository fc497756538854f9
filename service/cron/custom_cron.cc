/*
 * Extends the scheduler's expression form with an "L" day of month and a seventh field of years.
 * SplitExtendedExpression rewrites a seven-field expression into a plain six-field one plus a year
 * filter and a last-day flag. AddFuncExt then registers either the job itself or a wrapper. At
 * each due time the wrapper reads the clock in local time and runs the job only when both checks
 * pass.
 */
#include "service/cron/custom_cron.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

namespace service::cron {

namespace {

// Keeps empty pieces, so "a,,b" gives three parts and "" gives one empty part.
std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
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

// A whole decimal integer with an optional sign; anything else (also overflow) is not one.
std::optional<int> ReadInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Parts that are not whole integers are left out, so "2024,x" gives just [2024].
std::vector<int> ReadInts(const std::vector<std::string_view>& parts) {
  std::vector<int> out;
  for (std::string_view part : parts) {
    if (std::optional<int> v = ReadInt(part)) out.push_back(*v);
  }
  return out;
}

// A '-' anywhere makes the field a range, so "2024-2026" gives kRange [2024, 2026] and "2024,2026"
// gives kList [2024, 2026].
YearFilter ReadYearField(std::string_view field) {
  YearFilter filter;
  if (field == "*" || field == "?") return filter;
  std::vector<std::string_view> range = SplitAt(field, '-');
  if (range.size() > 1) {
    filter.kind = YearFilter::Kind::kRange;
    filter.years = ReadInts(range);
    return filter;
  }
  filter.kind = YearFilter::Kind::kList;
  filter.years = ReadInts(SplitAt(field, ','));
  return filter;
}

// tm_year counts from 1900 and tm_mon from 0; for 29 February 2024 the last day is 29, so this is
// true.
bool IsLastDayOfMonth(const struct tm& local) {
  std::chrono::year_month_day_last last(
      std::chrono::year(local.tm_year + 1900),
      std::chrono::month_day_last(std::chrono::month(static_cast<unsigned>(local.tm_mon + 1))));
  return static_cast<unsigned>(last.day()) == static_cast<unsigned>(local.tm_mday);
}

}  // namespace

bool YearFilter::Allows(int year) const {
  switch (kind) {
    case Kind::kNone:
      return true;
    case Kind::kRange:
      // A range that yielded other than two values, such as "2024-x" giving [2024], lets every
      // year through.
      if (years.size() != 2) return true;
      return years[0] <= year && year <= years[1];
    case Kind::kList:
      if (years.empty()) return true;
      return std::find(years.begin(), years.end(), year) != years.end();
  }
  return true;
}

ExtendedExpression SplitExtendedExpression(std::string_view expression) {
  ExtendedExpression out;
  std::vector<std::string_view> fields = SplitAt(expression, ' ');
  // Six-field expressions, descriptors and anything malformed go to the scheduler as written, with
  // no flag or filter.
  if (fields.size() != 7) {
    out.expression = std::string(expression);
    return out;
  }
  std::string day_of_month(fields[3]);
  // The scheduler then fires daily, and the wrapper drops every day that is not the month's last.
  if (day_of_month == "L") {
    day_of_month = "*";
    out.last_day_only = true;
  }
  out.years = ReadYearField(fields[6]);
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0) out.expression += ' ';
    out.expression += i == 3 ? std::string_view(day_of_month) : fields[i];
  }
  return out;
}

common::Result<EntryID> CustomCron::AddFuncExt(std::string_view expression, Job job) {
  ExtendedExpression ext = SplitExtendedExpression(expression);
  // A seven-field expression with "*" years and no "L" still reaches the scheduler in its
  // six-field form, without a wrapper.
  if (!ext.last_day_only && ext.years.kind == YearFilter::Kind::kNone) {
    return cron_.AddFunc(ext.expression, std::move(job));
  }
  ClockSharedPtr clock = cron_.clock();
  // The wrapper captures the clock pointer, the filter and the job by value, so it does not depend
  // on this object or on ext.
  Job wrapped = [clock, years = std::move(ext.years), last_day_only = ext.last_day_only,
                 job = std::move(job)] {
    time_t now = std::chrono::system_clock::to_time_t(clock->Now());
    struct tm local {};
    // If the local date cannot be worked out, this due time is skipped.
    if (localtime_r(&now, &local) == nullptr) return;
    if (!years.Allows(local.tm_year + 1900)) return;
    if (last_day_only && !IsLastDayOfMonth(local)) return;
    job();
  };
  return cron_.AddFunc(ext.expression, std::move(wrapped));
}

}  // namespace service::cron
