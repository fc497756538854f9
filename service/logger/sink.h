#pragma once

// Sink: where the logger's finished lines go. The logger hands a sink one complete line at a
// time (ending in "\n") and serialises its own calls; implementations that may also be used on
// their own say whether they are thread-safe. Write failures are swallowed: a log line that
// cannot be written must not fail the caller.

#include <string_view>

namespace service::logger {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one line, terminated by "\n", in a single write so concurrent processes appending to
  // the same file or pipe do not interleave within it.
  virtual void Write(std::string_view line) = 0;
};

}  // namespace service::logger
