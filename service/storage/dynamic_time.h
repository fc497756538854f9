#pragma once

// Dynamic time values of list filters: relative periods in words ("今天", "前3天", "前3天当前",
// "当前月", ...) and time texts on time fields become time values before the filter is
// translated. Periods are computed in the service's local zone from the given "now"; weeks start
// on Monday, quarters in January, April, July and October. Pure functions, safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

#include "service/storage/query_option.h"

namespace service::storage {

struct Period {
  std::optional<TimePoint> start;  // both absent for an unknown unit
  std::optional<TimePoint> end;
};

// The period named by `text`: nullopt when the text is no period word, an error when it is one
// whose number cannot be read (not a whole number, or out of range).
common::Result<std::optional<Period>> ParseRelativePeriod(std::string_view text, TimePoint now);

// Field names that always hold times.
bool IsTimeField(std::string_view key, const std::map<std::string, std::string>& column_types);

// Rewrites `filter` in place: on time fields (also inside "$and" groups) a period text becomes
// {"$gte": start, "$lt": end}, a readable time text becomes that time, an object is handed to
// FormatDynamicTimeLoopMap. `column_types` may name further time columns ("time", "datetime",
// "timestamp" or "date" as the type).
void FormatDynamicTimeRangeMap(common::json::Value& filter,
                               const std::map<std::string, std::string>& column_types,
                               TimePoint now);

// The same replacement on each text member of one condition object; an empty text becomes null.
void FormatDynamicTimeLoopMap(common::json::Value& condition, TimePoint now);

}  // namespace service::storage
