/*
 * Reads and writes the time texts of records. FormatTimeFormat first picks a Layout from the
 * text's length and its "T" and "Z" letters. A Reader then walks the text against that layout, and
 * ReadFields collects the numbers into Fields and checks their ranges. mktime turns the wall time
 * into seconds in the local zone. A failed read names both the layout text the input was held
 * against and the Reader's reason. FormatRFC3339 goes the other way through localtime_r and the
 * zone's offset.
 */
#include "common/timetext.h"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/format.h"

namespace common {

namespace {

enum class Zone { kNone, kOffset, kUtcLetter };

// The shape a text is expected to have, chosen from its length and letters before any of it is
// read, so that a wrong-looking text fails with the layout it was held against.
struct Layout {
  int date_parts = 3;  // 1: year, 2: year-month, 3: full date
  bool has_clock = false;
  char separator = ' ';
  size_t fraction_digits = 0;  // 0: no fraction
  Zone zone = Zone::kNone;

  size_t Length() const {
    size_t n = date_parts == 1 ? 4 : (date_parts == 2 ? 7 : 10);
    if (!has_clock) return n;
    n += 9;  // separator + hh:mm:ss
    if (fraction_digits > 0) n += 1 + fraction_digits;
    if (zone == Zone::kOffset) n += 6;
    if (zone == Zone::kUtcLetter) n += 1;
    return n;
  }

  // Renders the layout for error messages, e.g. "YYYY-MM-DDThh:mm:ss.fffZ" for a T-separated text
  // of 24 characters with a Z.
  std::string Text() const {
    std::string text = date_parts == 1 ? "YYYY" : (date_parts == 2 ? "YYYY-MM" : "YYYY-MM-DD");
    if (!has_clock) return text;
    text += separator;
    text += "hh:mm:ss";
    if (fraction_digits > 0) text += "." + std::string(fraction_digits, 'f');
    if (zone == Zone::kOffset) text += "+hh:mm";
    if (zone == Zone::kUtcLetter) text += "Z";
    return text;
  }
};

Layout ChooseLayout(std::string_view text) {
  Layout layout;
  switch (text.size()) {
    case 4:
      layout.date_parts = 1;
      return layout;
    case 7:
      layout.date_parts = 2;
      return layout;
    case 10:
      return layout;
    default:
      break;
  }
  // Any length other than 4, 7 or 10 is taken as date plus clock; a length matching none of the
  // zone cases below keeps no zone and no fraction, so only 19 characters can then read to the
  // end.
  layout.has_clock = true;
  if (text.find('T') != std::string_view::npos) layout.separator = 'T';
  const size_t n = text.size();
  if (text.find('Z') != std::string_view::npos) {
    if (n == 20) {
      layout.zone = Zone::kUtcLetter;
    } else if (n >= 22) {
      layout.zone = Zone::kUtcLetter;
      // Date, separator, clock and Z make 20 characters and the dot one more, so 24 characters
      // give 24 - 21 = 3 fraction digits; 21 characters keep no zone and fail later as extra text.
      layout.fraction_digits = n - 21;
    }
  } else {
    if (n == 25) {
      layout.zone = Zone::kOffset;
    } else if (n >= 27) {
      layout.zone = Zone::kOffset;
      // An offset adds 6 characters to the 19 and the dot one more, so 29 characters give 29 - 26
      // = 3 fraction digits.
      layout.fraction_digits = n - 26;
    }
  }
  return layout;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads the text strictly against the layout, left to right. `reason` says what did not fit.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `digits` characters as a decimal number and advances only on success; a short
  // text or a non-digit sets the reason and returns false, with positions counted from 1.
  bool Number(size_t digits, int* value, const char* what) {
    if (pos_ + digits > text_.size()) return Fail(std::string("missing ") + what);
    int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = text_[pos_ + i];
      if (!IsDigit(c)) return Fail(Sprintf("%s must be digits at position %d", what, pos_ + i + 1));
      v = v * 10 + (c - '0');
    }
    pos_ += digits;
    *value = v;
    return true;
  }

  bool Literal(char want) {
    if (pos_ >= text_.size()) return Fail(Sprintf("missing \"%s\"", std::string(1, want)));
    if (text_[pos_] != want) {
      return Fail(Sprintf("expected \"%s\" at position %d, found \"%s\"", std::string(1, want),
                          pos_ + 1, std::string(1, text_[pos_])));
    }
    ++pos_;
    return true;
  }

  bool Sign() {
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
      return true;
    }
    return Fail(Sprintf("expected a zone offset sign at position %d", pos_ + 1));
  }

  bool AtEnd() {
    if (pos_ == text_.size()) return true;
    return Fail(Sprintf("extra text \"%s\"", std::string(text_.substr(pos_))));
  }

  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  const std::string& reason() const { return reason_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string reason_;
};

struct Fields {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

bool ReadFields(const Layout& layout, Fields* f, Reader& r) {
  if (!r.Number(4, &f->year, "year")) return false;
  if (layout.date_parts >= 2 && !(r.Literal('-') && r.Number(2, &f->month, "month"))) return false;
  if (layout.date_parts >= 3 && !(r.Literal('-') && r.Number(2, &f->day, "day"))) return false;
  if (layout.has_clock) {
    if (!(r.Literal(layout.separator) && r.Number(2, &f->hour, "hour") && r.Literal(':') &&
          r.Number(2, &f->minute, "minute") && r.Literal(':') &&
          r.Number(2, &f->second, "second"))) {
      return false;
    }
    if (layout.fraction_digits > 0) {
      if (!r.Literal('.')) return false;
      // Nanoseconds come from the first nine digits; later ones must still be digits.
      for (size_t i = 0; i < layout.fraction_digits; ++i) {
        int digit = 0;
        if (!r.Number(1, &digit, "fraction")) return false;
        if (i < 9) f->nanos = f->nanos * 10 + digit;
      }
      // Scales to nanoseconds: the three digits "123" become 123, then 123000000.
      for (size_t i = layout.fraction_digits; i < 9; ++i) f->nanos *= 10;
    }
    if (layout.zone == Zone::kOffset) {
      int hours = 0, minutes = 0;
      if (!(r.Sign() && r.Number(2, &hours, "zone hour") && r.Literal(':') &&
            r.Number(2, &minutes, "zone minute"))) {
        return false;
      }
      // The offset is range-checked here but never applied to the time.
      if (hours > 23 || minutes > 59) return r.Fail("zone offset out of range");
    } else if (layout.zone == Zone::kUtcLetter) {
      if (!r.Literal('Z')) return false;
    }
  }
  if (!r.AtEnd()) return false;

  // Ranges are checked only after the whole text matched the layout, so a shape error is reported
  // before a value error; the month is checked before DaysInMonth indexes its table with it.
  if (f->month < 1 || f->month > 12) return r.Fail("month out of range");
  if (f->day < 1 || f->day > DaysInMonth(f->year, f->month)) return r.Fail("day out of range");
  if (f->hour > 23) return r.Fail("hour out of range");
  if (f->minute > 59) return r.Fail("minute out of range");
  if (f->second > 59) return r.Fail("second out of range");
  return true;
}

}  // namespace

Result<TimePoint> FormatTimeFormat(std::string_view text) {
  const Layout layout = ChooseLayout(text);
  Reader reader(text);
  Fields f;
  if (!ReadFields(layout, &f, reader)) {
    return Errorf("parsing time \"%s\" as \"%s\": %s", text, layout.Text(), reader.reason());
  }

  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = -1;  // let the zone rules decide, so summer times read right
  errno = 0;
  const time_t seconds = mktime(&tm);
  // mktime may return -1 for a real instant one second before the epoch, so only -1 together with
  // a set errno counts as failure.
  if (seconds == static_cast<time_t>(-1) && errno != 0) {
    return Errorf("parsing time \"%s\": not representable in the local time zone", text);
  }
  // The nanoseconds are added after mktime, which knows only whole seconds.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(f.nanos)));
}

std::string FormatRFC3339(TimePoint time) {
  // floor rather than truncation toward zero, so an instant before the epoch maps to the second
  // that contains it.
  const auto whole = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  const time_t seconds = static_cast<time_t>(whole.count());
  std::tm tm{};
  localtime_r(&seconds, &tm);

  const int year = tm.tm_year + 1900;
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is the offset east of UTC in seconds; e.g. -12600 gives sign "-", then 12600 / 60 =
  // 210 minutes, printed as 03:30.
  long offset = tm.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  offset /= 60;  // RFC 3339 has no seconds in the offset
  text += sign;
  text += fmt::format("{:02d}:{:02d}", offset / 60, offset % 60);
  return text;
}

}  // namespace common
