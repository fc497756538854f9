/*
 * Turns a printf-style format into an fmt format string for Sprintf in one pass: plain text is
 * copied, braces are doubled and each verb becomes a positional field numbered in the order it
 * appears. An incomplete or unknown verb throws fmt::format_error, which Sprintf catches so that
 * it returns the format text itself.
 */
#include "common/format.h"

namespace common::internal {

std::string ToFmtFormat(std::string_view format) {
  std::string out;
  out.reserve(format.size() + 8);
  int next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{' || c == '}') {
      out += c;
      out += c;
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[flags][width][.precision]verb
    size_t j = i + 1;
    std::string spec;
    while (j < format.size() && (format[j] == '-' || format[j] == '+' || format[j] == '0' ||
                                 format[j] == ' ' || format[j] == '#')) {
      // Only '-', '0' and '#' carry over, with '-' becoming fmt's left alignment; '+' and space
      // are consumed but dropped.
      if (format[j] == '-') spec += '<';
      if (format[j] == '0') spec += '0';
      if (format[j] == '#') spec += '#';
      ++j;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
    if (j < format.size() && format[j] == '.') {
      spec += format[j++];
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
    }
    if (j >= format.size()) throw fmt::format_error("incomplete verb");
    char verb = format[j];
    // s, v and d add no type, so any value prints in its default form; for example "%-5d" becomes
    // "{0:<5}".
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
        break;
      case 'x':
      case 'X':
      case 'f':
      case 'e':
      case 'g':
      case 'o':
      case 'b':
        spec += verb;
        break;
      case 'q':
        spec += '?';
        break;
      default:
        throw fmt::format_error("unknown verb");
    }
    out += '{';
    out += std::to_string(next_arg++);
    if (!spec.empty()) {
      out += ':';
      out += spec;
    }
    out += '}';
    i = j;
  }
  return out;
}

}  // namespace common::internal
