#pragma once

// Time texts of records. Times the service makes are written as RFC 3339 with whole seconds in
// the local zone; texts from API forms are read by FormatTimeFormat, which picks the layout from
// the text's own length and letters and reads the wall time in the local zone. Both functions
// use the C library's local zone (TZ) and are safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

using TimePoint = std::chrono::system_clock::time_point;

// Reads a time text:
//  - 4, 7 or 10 characters: "2006", "2006-01", "2006-01-02";
//  - otherwise date, separator ("T" when the text holds a "T", else a space), hh:mm:ss, then
//    - with a "Z" in the text: 20 characters end in "Z"; 22 or more add "." and (length - 21)
//      fraction digits before the "Z";
//    - without: 25 characters end in a zone offset "+08:00"; 27 or more add "." and
//      (length - 26) fraction digits before the offset;
//    - any other length is the bare date and time, so only 19 characters can succeed.
// A zone offset or "Z" must be present where the layout asks for it but is never applied: the
// wall time is always taken as local time. Fractions keep nanoseconds (further digits are read
// and dropped).
Result<TimePoint> FormatTimeFormat(std::string_view text);

// "2024-05-06T15:30:00+08:00": whole seconds (the fraction is cut, not rounded) and the local
// zone's offset at that instant, "Z" when the offset is zero.
std::string FormatRFC3339(TimePoint time);

}  // namespace common
