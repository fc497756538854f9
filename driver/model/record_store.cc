/*
 * Holds the helpers the driver stores share. ParseLocalSeconds strictly reads fixed-width local
 * timestamps, ConvertTimeBounds rewrites the text members of a filter's "time" object in place,
 * and ProjectIdWithoutGroup puts "id" into the projection when no group-by is set.
 */
#include "driver/model/record_store.h"

#include <time.h>

namespace driver::model {

common::Result<service::storage::TimePoint> ParseLocalSeconds(std::string_view text) {
  auto fail = [&] {
    return common::Errorf("parsing time \"%s\" as \"2006-01-02 15:04:05\": cannot parse", text);
  };
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kShape.size()) return fail();
  // Each 'd' in the shape must be a digit and every other character must match exactly. A
  // one-digit month shortens the text and already fails the size check above.
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return fail();
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A value of -1 lets mktime decide from the local zone whether daylight saving applies.
  tm.tm_isdst = -1;
  // Only fixed limits are checked here. A day past the month's end is caught after mktime.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    return fail();
  }
  // The copy is kept because mktime normalizes `tm` in place.
  const std::tm asked = tm;
  time_t t = mktime(&tm);
  // mktime moves 31 April to 1 May; such a date is not a date.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon) return fail();
  return std::chrono::system_clock::from_time_t(t);
}

common::Status ConvertTimeBounds(common::json::Value& filter) {
  if (!filter.is_object()) return common::OkStatus();
  auto it = filter.find("time");
  if (it == filter.end() || !it->is_object()) return common::OkStatus();
  // The operator name is ignored. Conversion stops at the first bad text, so members converted
  // before it stay converted.
  for (auto& [op, v] : it->items()) {
    (void)op;
    if (!v.is_string()) continue;
    SVC_ASSIGN_OR_RETURN(auto t, ParseLocalSeconds(v.get<std::string>()));
    v = service::storage::TimeValue(t);
  }
  return common::OkStatus();
}

void ProjectIdWithoutGroup(service::storage::QueryOption& option) {
  // Only a non-empty group-by object leaves the projection untouched. An empty group-by object
  // counts as none.
  if (option.GroupBy.is_object() && !option.GroupBy.empty()) return;
  if (!option.Project.is_object()) option.Project = common::json::Value::object();
  option.Project["id"] = 1;
}

}  // namespace driver::model
