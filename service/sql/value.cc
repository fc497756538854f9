/*
 * Implements the conversions between Value types and the time text used with the database. Each
 * To* function switches on the stored type, accepts a fixed set of source types, and in its
 * default case returns an error naming both types. Time text is parsed by hand into fields, then
 * turned into epoch seconds with timegm when it carries an offset, or with mktime in the local
 * zone when it does not. Formatting goes the other way through localtime_r, and LocalZoneName
 * reports the process's zone name from TZ or the /etc/localtime link.
 */
#include "service/sql/value.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace service::sql {

namespace {

using common::Errorf;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure `out` may hold a partial number; `pos` moves only on success.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!IsDigit(c)) return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

common::Error ConversionError(const Value& v, std::string_view target) {
  return Errorf("sql: cannot convert %s value to %s", TypeName(v.type()), target);
}

// Seconds since the epoch of a wall time in the local zone; mktime picks the daylight-saving
// state itself (tm_isdst = -1).
std::optional<time_t> LocalToEpoch(std::tm tm) {
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&tm);
  // -1 is also a valid result, one second before the epoch, so only a -1 with errno set counts as
  // a failure.
  if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
  return t;
}

std::string FormatWall(TimePoint t, long* gmtoff) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  // Flooring keeps the fraction non-negative before the epoch: -1.5 s gives seconds -2 and
  // fraction 500000.
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  int64_t frac = (micros - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  if (gmtoff != nullptr) *gmtoff = tm.tm_gmtoff;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

Value Value::List(std::vector<Value> items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

std::string_view TypeName(Value::Type type) {
  switch (type) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kText:
      return "text";
    case Value::Type::kInt64:
      return "int64";
    case Value::Type::kDouble:
      return "double";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kTime:
      return "time";
    case Value::Type::kBytes:
      return "bytes";
    case Value::Type::kList:
      return "list";
  }
  return "unknown";
}

common::Result<std::string> ToText(const Value& v) {
  switch (v.type()) {
    case Value::Type::kText:
      return v.text();
    case Value::Type::kInt64:
      return std::to_string(v.int64());
    case Value::Type::kDouble:
      return fmt::format("{}", v.float64());
    case Value::Type::kBool:
      return std::string(v.boolean() ? "true" : "false");
    case Value::Type::kTime:
      return FormatLocalTimeWithOffset(v.time());
    case Value::Type::kBytes:
      return std::string(v.bytes().begin(), v.bytes().end());
    default:
      return ConversionError(v, "text");
  }
}

common::Result<int64_t> ToInt64(const Value& v) {
  switch (v.type()) {
    case Value::Type::kInt64:
      return v.int64();
    case Value::Type::kBool:
      return int64_t{v.boolean() ? 1 : 0};
    case Value::Type::kDouble: {
      double d = v.float64();
      // Only whole numbers inside the int64 range convert; anything else would lose data.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<int64_t>(d);
      }
      return Errorf("sql: double %v is not a whole int64", d);
    }
    case Value::Type::kText: {
      const std::string& s = v.text();
      int64_t out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      // from_chars takes no leading '+' or whitespace, and any trailing text such as "12a" leaves
      // `end` short of the string's end.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return Errorf("sql: text '%s' is not an int64", s);
      }
      return out;
    }
    default:
      return ConversionError(v, "int64");
  }
}

common::Result<double> ToDouble(const Value& v) {
  switch (v.type()) {
    case Value::Type::kDouble:
      return v.float64();
    case Value::Type::kInt64:
      return static_cast<double>(v.int64());
    case Value::Type::kText: {
      const std::string& s = v.text();
      if (s.empty()) return Errorf("sql: empty text is not a double");
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The whole text must be consumed, so "1.5x" fails while "1.5" gives 1.5.
      if (end != s.c_str() + s.size()) return Errorf("sql: text is not a double");
      return d;
    }
    default:
      return ConversionError(v, "double");
  }
}

common::Result<bool> ToBool(const Value& v) {
  switch (v.type()) {
    case Value::Type::kBool:
      return v.boolean();
    case Value::Type::kInt64:
      return v.int64() != 0;
    case Value::Type::kText: {
      // Matching is case-insensitive, so "TRUE" and "F" are accepted, while "yes" is not.
      std::string s = Lower(v.text());
      if (s == "1" || s == "t" || s == "true") return true;
      if (s == "0" || s == "f" || s == "false") return false;
      return Errorf("sql: text is not a bool");
    }
    default:
      return ConversionError(v, "bool");
  }
}

common::Result<TimePoint> ToTime(const Value& v) {
  switch (v.type()) {
    case Value::Type::kTime:
      return v.time();
    case Value::Type::kText:
      return ParseTimeText(v.text());
    default:
      return ConversionError(v, "time");
  }
}

common::Result<Bytes> ToBytes(const Value& v) {
  switch (v.type()) {
    case Value::Type::kBytes:
      return v.bytes();
    case Value::Type::kText:
      return Bytes(v.text().begin(), v.text().end());
    default:
      return ConversionError(v, "bytes");
  }
}

common::Result<TimePoint> ParseTimeText(std::string_view s) {
  auto bad = [&] { return Errorf("sql: cannot read time text '%s'", std::string(s)); };
  std::tm tm{};
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(s, pos, 4, year) || !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !ReadDigits(s, pos, 2, day)) {
    return bad();
  }
  int64_t micros = 0;
  std::optional<int> offset_seconds;
  // A date alone, such as "2020-01-02", skips this branch and has no offset, so it reads as local
  // midnight.
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return bad();
    ++pos;
    if (!ReadDigits(s, pos, 2, hour) || !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, minute) ||
        !Expect(s, pos, ':') || !ReadDigits(s, pos, 2, second)) {
      return bad();
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // The first fraction digit is worth 100000 µs: ".5" gives 500000, and ".123456789" gives
      // 123456 because scale reaches 0 after six digits.
      int64_t scale = 100000;
      size_t digits = 0;
      while (pos < s.size() && IsDigit(s[pos])) {
        // Digits past microseconds are below what a time point here keeps.
        if (scale > 0) micros += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
        ++digits;
      }
      if (digits == 0) return bad();
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z') {
        ++pos;
        offset_seconds = 0;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!ReadDigits(s, pos, 2, oh)) return bad();
        // The colon and the minutes are both optional: "+05:30", "+0530" and "+05" are all read,
        // the last as 18000 s.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (pos < s.size() && !ReadDigits(s, pos, 2, om)) return bad();
        offset_seconds = sign * (oh * 3600 + om * 60);
      }
    }
    if (pos != s.size()) return bad();
  }
  // Only the field ranges are checked: day may be up to 31 in any month, and second may be 60.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t epoch = 0;
  if (offset_seconds.has_value()) {
    // The offset is local time minus UTC, so it is subtracted: 10:00+02:00 is 08:00 UTC.
    epoch = timegm(&tm) - *offset_seconds;
  } else {
    auto local = LocalToEpoch(tm);
    if (!local) return bad();
    epoch = *local;
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(epoch) + std::chrono::microseconds(micros)));
}

std::string FormatLocalTime(TimePoint t) { return FormatWall(t, nullptr); }

std::string FormatLocalTimeWithOffset(TimePoint t) {
  long gmtoff = 0;
  std::string out = FormatWall(t, &gmtoff);
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  // Examples: an offset of 19800 gives "+05:30", and -12600 gives "-03:30".
  out += fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a % 3600) / 60);
  return out;
}

std::optional<std::string> LocalZoneName() {
  std::string name;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    name = tz;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
  } else {
    char buf[4096];
    // Fails when /etc/localtime is missing or is not a symbolic link.
    ssize_t n = readlink("/etc/localtime", buf, sizeof(buf) - 1);
    if (n <= 0) return std::nullopt;
    name.assign(buf, static_cast<size_t>(n));
  }
  // A link such as "/usr/share/zoneinfo/America/New_York" becomes "America/New_York".
  if (size_t at = name.find("zoneinfo/"); at != std::string::npos) name.erase(0, at + 9);
  if (name.empty()) return "UTC";  // an empty TZ is UTC to the C library
  // Zone names are letters, digits and "/_+-"; anything else is not a name the database knows.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  // An absolute path without "zoneinfo/" in it passes the character check but is not a zone name.
  if (name.front() == '/') return std::nullopt;
  return name;
}

}  // namespace service::sql
