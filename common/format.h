#pragma once

// printf-style formatting for the message texts the service shares with its peers. The texts use
// %s, %d, %v and %+v (any value in its default text form), %x, %f with width and precision, and
// %%. A malformed format, or a value that does not fit its verb, never throws: the format text
// itself is returned.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace common {

namespace internal {
// Turns a printf format into the equivalent fmt format ("%s" -> "{0}", "%.2f" -> "{1:.2f}"), so
// every verb accepts any printable value the way Go's fmt does for %v.
std::string ToFmtFormat(std::string_view format);
}  // namespace internal

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    if (format.find('%') == std::string_view::npos) return std::string(format);
  }
  try {
    return fmt::vformat(internal::ToFmtFormat(format), fmt::make_format_args(args...));
  } catch (const fmt::format_error&) {
    return std::string(format);
  }
}

}  // namespace common
