#pragma once

// The process-wide structured logger. Every area logs through it: plain level functions
// (Infof, Errorf, ...) write without context fields; WithContext(ctx) returns an entry that adds
// "version", "trace_id", "user_id", "tag" and "stack" from the request context. Formats are
// printf-style (%s, %d, %v, %+v) and are filled only when the level is on, so a call above the
// level costs one atomic load. Safe from any thread; each line reaches the output in one write.
//
// Until NewLogger runs, lines go to standard error in the text form at info level.
//
// Line forms (time is RFC 3339 local time with its offset, "Z" for UTC):
//   json: {"time":"...","level":"info","msg":"...","<field>":"<value>",...}
//   text: time=... level=info msg=... <field>=<value> ... (fields in key order; a value is
//         quoted, with Go-style escapes, when it has spaces, quotes, "=", control characters or
//         invalid UTF-8)
// A field named "time", "level" or "msg" is written as "fields.<name>" so it cannot hide them.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/format.h"
#include "common/result.h"

#include "service/config/config.h"

namespace service::logger {

// Levels 0 to 6; an entry is written when its level is <= the configured level.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

using LogConfig = service::config::LogConfig;

using Fields = std::map<std::string, std::string>;
using Cleanup = std::function<void()>;

// Configures the process-wide logger. Fails when the rotating file cannot be set up.
common::Result<Cleanup> NewLogger(const LogConfig& config);

// The service version stored in every context entry (set once at start).
void SetVersion(std::string version);
const std::string& Version();

namespace internal {
// The configured level; lives here so Enabled inlines to a single load.
extern std::atomic<int> g_level;
}  // namespace internal

inline bool Enabled(Level level) { return static_cast<int>(level) <= internal::g_level.load(); }
// Writes one entry when its level is on; prefer the functions below, which also skip
// formatting when the level is off.
void Write(Level level, const Fields& fields, std::string_view message);

// An entry with fields, bound to a context.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  const Fields& fields() const { return fields_; }
  Entry WithField(std::string key, std::string value) const;

  template <class... A>
  void Logf(Level level, std::string_view format, const A&... args) const {
    if (Enabled(level)) Write(level, fields_, common::Sprintf(format, args...));
  }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const {
    Logf(Level::kTrace, f, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Logf(Level::kWarn, f, a...);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(Level::kError, f, a...);
  }

 private:
  Fields fields_;
};

// An entry carrying the context's fields (an empty context gives only "version").
Entry WithContext(const common::Context& ctx);

template <class... A>
void Tracef(std::string_view f, const A&... a) {
  if (Enabled(Level::kTrace)) Write(Level::kTrace, {}, common::Sprintf(f, a...));
}
template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, {}, common::Sprintf(f, a...));
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  if (Enabled(Level::kInfo)) Write(Level::kInfo, {}, common::Sprintf(f, a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, {}, common::Sprintf(f, a...));
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  if (Enabled(Level::kError)) Write(Level::kError, {}, common::Sprintf(f, a...));
}
void Debugln(std::string_view message);
void Warnln(std::string_view message);
void Errorln(std::string_view message);

// Context values of the logger.
inline std::string FromTraceIDContext(const common::Context& ctx) { return ctx.TraceId(); }
inline std::string FromUserIDContext(const common::Context& ctx) { return ctx.UserId(); }
inline std::string FromTagContext(const common::Context& ctx) { return ctx.Tag(); }
inline std::optional<common::ResponseError> FromStackContext(const common::Context& ctx) {
  return ctx.Stack();
}

// "trace-id-<pid>-<local time>-<counter>": the time as YYYY.MM.DD.hh.mm.ss plus "." and the
// milliseconds without trailing zeros (nothing when they are zero); the counter is process-wide
// and starts at 1.
std::string NewTraceID();

// The time part of a trace id for `t`.
std::string TraceIDTimeForTest(std::chrono::system_clock::time_point t);

// Sends every following line to `write` (one call per line, "\n" included) instead of the
// configured output; an empty function restores standard error. The form and level stay.
void SetOutputForTest(std::function<void(std::string_view)> write);

}  // namespace service::logger
