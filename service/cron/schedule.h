#pragma once

// Cron schedules: the parser of the expressions the service accepts and the computation of the
// next run time. Schedules are immutable after parsing and may be shared between threads.
//
// Expression forms:
//   - six fields separated by single spaces: second minute hour day-of-month month day-of-week.
//     Each field is "*" or "?" (any value), a value, a range "a-b", a step "*/n", "a-b/n" or
//     "a/n" (a up to the field's maximum), or a comma-separated list of these. Months may be
//     written JAN-DEC and weekdays SUN-SAT, in any letter case.
//   - day of week runs 0-7, where both 0 and 7 mean Sunday (so "5-7" is Friday to Sunday).
//   - when both day of month and day of week are restricted, a day matches if either matches;
//     a field counts as unrestricted only when written "*" or "?" (optionally with step 1).
//   - descriptors: "@yearly" / "@annually", "@monthly", "@weekly" (Sunday), "@daily" /
//     "@midnight", "@hourly", and "@every <duration>" with a duration such as "5s", "1m30s",
//     "1.5h" or "500ms"; sub-second parts are dropped and the shortest interval is one second.
//
// Times are computed in the process's local time zone at whole seconds:
//   - a wall-clock time skipped when clocks go forward runs once, at the instant of the change;
//   - a wall-clock time that occurs twice when clocks go back runs at each occurrence that lies
//     ahead, so jobs keep their rhythm through the repeated hour.
// A schedule that matches no time in the next five years (for example 30 February) has no next
// time; the search never runs longer than that.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"

#include "service/cron/clock.h"

namespace service::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first run time strictly after `after`, or nothing when there is none within the search
  // horizon.
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;
};

using ScheduleSharedPtr = std::shared_ptr<const Schedule>;

// Parses an expression of the forms above. Errors quote the expression and name the fault.
common::Result<ScheduleSharedPtr> ParseSchedule(std::string_view expression);

// Parses the duration of "@every" ("1h30m", "500ms", "2.5s"); fails on anything else.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace service::cron
