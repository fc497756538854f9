/*
 * Formats log lines and writes them to one process-wide output. Write drops a line below the level
 * set by NewLogger and builds the whole line outside the lock, as key=value text or as JSON (the
 * format NewLogger also sets). It then hands the line to the current sink under the output lock,
 * so lines from different threads never interleave. NewLogger and SetOutputForTest can swap the
 * sink at any time through ReplaceSink. Entries carry key-ordered fields. WithContext seeds them
 * with the version and the request's trace data, and NewTraceID builds ids from the process id,
 * the time and a counter.
 */
#include "service/logger/logger.h"

#include <absl/base/thread_annotations.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "service/logger/internal/mutex.h"
#include "service/logger/rotating_file_writer.h"
#include "service/logger/sink.h"

namespace service::logger {

namespace internal {
// Before NewLogger: info, so the start-up line is written.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
}  // namespace internal

namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

std::string_view LevelName(Level level) {
  // Clamping keeps an out-of-range level from indexing past the table; 0 is "panic" and 6 is
  // "trace".
  int i = std::clamp(static_cast<int>(level), 0, 6);
  return kLevelNames[i];
}

// Standard output or standard error. Called under the output lock only.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the loop resumes at what is left. An interrupted
    // call is retried, and any other error drops the rest of the line.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

class FunctionSink : public Sink {
 public:
  explicit FunctionSink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void Write(std::string_view line) override { write_(line); }

 private:
  std::function<void(std::string_view)> write_;
};

// The output is swapped by NewLogger while other threads may be writing; the lock also keeps
// lines from different threads whole. The state is never destroyed, so threads still logging
// during process exit find it alive.
struct Output {
  internal::Mutex mu;
  std::unique_ptr<Sink> sink ABSL_GUARDED_BY(mu) = std::make_unique<FdSink>(STDERR_FILENO);
};

Output& TheOutput() {
  static Output* output = new Output();
  return *output;
}

void ReplaceSink(std::unique_ptr<Sink> sink) {
  Output& out = TheOutput();
  std::unique_ptr<Sink> old;
  {
    internal::MutexLock lock(&out.mu);
    old = std::exchange(out.sink, std::move(sink));
  }
  // `old` (maybe a file) closes here, outside the lock.
}

// Set by NewLogger; false gives the text form.
std::atomic<bool> g_json{false};

std::string& VersionText() {
  // Heap-allocated and never freed, like the output, so it is still alive for threads logging
  // during process exit.
  static std::string* version = new std::string();
  return *version;
}

// ---- time ----

// RFC 3339 in local time with the zone offset. Lines within the same second share the text, so
// each thread keeps the last one it made.
std::string_view Rfc3339(SysClock::time_point now) {
  thread_local std::time_t cached_second = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t t = SysClock::to_time_t(now);
  // The returned view points into this thread's buffer and stays valid only until the thread's
  // next call, so callers append it at once.
  if (t == cached_second) return {buf, len};
  std::tm local{};
  localtime_r(&t, &local);
  len = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;  // NOLINT(runtime/int): the type of tm_gmtoff
  // Examples: an offset of 28800 seconds east gives "+08:00", 19800 gives "+05:30", and zero gives
  // "Z".
  if (offset == 0) {
    buf[len++] = 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    len += static_cast<size_t>(std::snprintf(buf + len, sizeof buf - len, "%c%02ld:%02ld", sign,
                                             offset / 3600, (offset / 60) % 60));
  }
  cached_second = t;
  return {buf, len};
}

// ---- UTF-8 ----

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0 when the
// first byte does not begin one (stray continuation, overlong form, surrogate, above U+10FFFF).
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  // Reads s[0] unchecked; callers only pass text with at least one byte.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  // Example: "é" is C3 A9, so n is 2 and v starts at 0x03, then becomes (0x03 << 6) | 0x29 = 0xE9,
  // which passes the 0x80 minimum. The overlong C0 80 decodes to 0 and is refused by that minimum.
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off at the end of the text is refused rather than read past.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// ---- JSON form ----

// String escaping of the project's JSON codec: "<", ">", "&", U+2028 and U+2029 as \u escapes,
// invalid UTF-8 as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Fast path: a run of plain printable ASCII is copied in one append instead of byte by byte.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') {
          break;
        }
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {  // other controls and <, >, &
      AppendU4(out, c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    // Bad bytes are replaced one at a time, so each invalid byte becomes its own U+FFFD.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU4(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// ---- text form ----

bool NeedsEscapeInText(char32_t cp) {
  // C0 and C1 controls, DEL, and the line and paragraph separators U+2028 and U+2029.
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

// Quoting is triggered by a space, '=', '"', a control character or invalid UTF-8. An empty string
// gives false, so an empty value is written bare, as "key=".
bool NeedsQuoting(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == 0x7F || c == '"' || c == '=') return true;
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0 || NeedsEscapeInText(cp)) return true;
    i += n;
  }
  return false;
}

// Go's strconv.Quote rules, so the line reads back with any Go-style unquoting.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The remaining C0 controls and DEL are written as \xNN; for example, 0x1B becomes
          // "\x1b".
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    // An invalid byte is written as the \xNN escape of the byte itself, so unquoting gives back
    // the original bytes.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
    } else if (NeedsEscapeInText(cp)) {
      AppendU4(out, cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// ---- lines ----

bool IsReservedKey(std::string_view key) { return key == "time" || key == "level" || key == "msg"; }

// The fields in key order, with reserved names moved aside. Only a clash costs a copy.
template <class Fn>
void ForEachField(const Fields& fields, Fn&& fn) {
  bool clash = std::any_of(fields.begin(), fields.end(),
                           [](const auto& kv) { return IsReservedKey(kv.first); });
  if (!clash) {
    for (const auto& [k, v] : fields) fn(std::string_view(k), std::string_view(v));
    return;
  }
  // Renaming "msg" to "fields.msg" can move the key, so the copy is re-sorted. The values stay
  // views into `fields`.
  std::vector<std::pair<std::string, std::string_view>> renamed;
  for (const auto& [k, v] : fields) {
    renamed.emplace_back(IsReservedKey(k) ? "fields." + k : k, v);
  }
  std::sort(renamed.begin(), renamed.end());
  for (const auto& [k, v] : renamed) fn(std::string_view(k), v);
}

size_t EstimateSize(const Fields& fields, std::string_view message) {
  // 64 bytes cover the fixed parts and the timestamp, and 6 per field cover the JSON quotes, colon
  // and comma. This only sizes the reserve, and escaping can still make the line longer.
  size_t n = 64 + message.size();
  for (const auto& [k, v] : fields) n += k.size() + v.size() + 6;
  return n;
}

std::string JsonLine(SysClock::time_point now, Level level, const Fields& fields,
                     std::string_view message) {
  std::string line;
  line.reserve(EstimateSize(fields, message));
  line += "{\"time\":\"";
  line += Rfc3339(now);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, message);
  ForEachField(fields, [&](std::string_view k, std::string_view v) {
    line += ',';
    AppendJsonString(line, k);
    line += ':';
    AppendJsonString(line, v);
  });
  line += "}\n";
  return line;
}

std::string TextLine(SysClock::time_point now, Level level, const Fields& fields,
                     std::string_view message) {
  std::string line;
  line.reserve(EstimateSize(fields, message));
  line += "time=";
  AppendTextValue(line, Rfc3339(now));
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendTextValue(line, message);
  ForEachField(fields, [&](std::string_view k, std::string_view v) {
    line += ' ';
    line.append(k);
    line += '=';
    AppendTextValue(line, v);
  });
  line += '\n';
  return line;
}

// Pre-incremented from 0, so the first trace id ends in "-1".
std::atomic<uint64_t> g_trace_counter{0};

}  // namespace

common::Result<Cleanup> NewLogger(const LogConfig& config) {
  std::unique_ptr<Sink> sink;
  // "stdout" selects standard output, "file" with a non-empty path selects a rotating file, and
  // anything else selects standard error.
  if (config.Output == "stdout") {
    sink = std::make_unique<FdSink>(STDOUT_FILENO);
  } else if (config.Output == "file" && !config.OutputFile.empty()) {
    RotatingFileOptions options;
    options.base_path = config.OutputFile;
    // RotationTime and MaxAge are read as minutes.
    options.rotation_time = std::chrono::minutes(config.RotationTime);
    options.rotation_size = config.RotationSize;
    options.max_age = std::chrono::minutes(config.MaxAge);
    options.rotation_count = config.RotationCount;
    // On failure this returns before the level, format or sink change.
    SVC_ASSIGN_OR_RETURN(sink, RotatingFileWriter::Open(std::move(options)));
  } else {
    sink = std::make_unique<FdSink>(STDERR_FILENO);
  }
  // Nothing changes on failure, so the caller's report of it is still written.
  internal::g_level.store(static_cast<int>(std::clamp<int64_t>(config.Level, 0, 6)));
  g_json.store(config.Format == "json");
  ReplaceSink(std::move(sink));
  // The returned clean-up does nothing; the sink stays in place until it is replaced.
  return Cleanup([] {});
}

void SetOutputForTest(std::function<void(std::string_view)> write) {
  // An empty function restores standard error.
  if (write) {
    ReplaceSink(std::make_unique<FunctionSink>(std::move(write)));
  } else {
    ReplaceSink(std::make_unique<FdSink>(STDERR_FILENO));
  }
}

void SetVersion(std::string version) { VersionText() = std::move(version); }
const std::string& Version() { return VersionText(); }

void Write(Level level, const Fields& fields, std::string_view message) {
  if (!Enabled(level)) return;
  SysClock::time_point now = SysClock::now();
  // The line is formatted before the lock is taken, so one thread's formatting never holds up
  // another's write.
  std::string line =
      g_json.load() ? JsonLine(now, level, fields, message) : TextLine(now, level, fields, message);
  Output& out = TheOutput();
  internal::MutexLock lock(&out.mu);
  out.sink->Write(line);
}

Entry Entry::WithField(std::string key, std::string value) const {
  // Copies the fields, leaving the receiver unchanged, so one Entry can serve as the base for
  // many.
  Fields f = fields_;
  f[std::move(key)] = std::move(value);
  return Entry(std::move(f));
}

Entry WithContext(const common::Context& ctx) {
  // The version is always present; the other context values are added only when non-empty.
  Fields f{{"version", Version()}};
  if (!ctx.TraceId().empty()) f.emplace("trace_id", ctx.TraceId());
  if (!ctx.UserId().empty()) f.emplace("user_id", ctx.UserId());
  if (!ctx.Tag().empty()) f.emplace("tag", ctx.Tag());
  if (ctx.Stack()) f.emplace("stack", ctx.Stack()->Verbose());
  return Entry(std::move(f));
}

void Debugln(std::string_view message) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, {}, message);
}
void Warnln(std::string_view message) {
  if (Enabled(Level::kWarn)) Write(Level::kWarn, {}, message);
}
void Errorln(std::string_view message) {
  if (Enabled(Level::kError)) Write(Level::kError, {}, message);
}

std::string TraceIDTimeForTest(SysClock::time_point t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - seconds).count();
  std::time_t tt = SysClock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d.%02d.%02d.%02d.%02d.%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Example: 120 ms past the second appends ".120", trimmed to ".12"; a whole second appends
  // nothing.
  std::string out(buf, static_cast<size_t>(n));
  if (millis != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(millis));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

std::string NewTraceID() {
  // Ids have the form "trace-id-<pid>-<time>-<n>". The counter keeps them distinct within one
  // process even when the time text repeats.
  uint64_t n = ++g_trace_counter;
  return "trace-id-" + std::to_string(::getpid()) + "-" + TraceIDTimeForTest(SysClock::now()) +
         "-" + std::to_string(n);
}

}  // namespace service::logger
