#pragma once

// Value: one statement parameter or one column value of a result row. A value is null, text,
// a 64-bit integer, a double, a bool, a time point, bytes, or (parameters only) a list that the
// statement builder expands into one placeholder per element ("id IN ?" with three ids becomes
// "id IN (?,?,?)"). Values are plain data: copy them freely between threads.
//
// The To* conversions are what the row getters use: each accepts the kinds a database may
// return for a column of that logical type (PostgreSQL numeric arrives as a double, SQLite keeps
// times as text, MySQL tinyint(1) as an integer) and fails on anything it cannot read exactly.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace service::sql {

using TimePoint = std::chrono::system_clock::time_point;
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  enum class Type { kNull, kText, kInt64, kDouble, kBool, kTime, kBytes, kList };

  Value() = default;
  Value(std::nullptr_t) {}                           // NOLINT: implicit by design
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(bool v) : v_(v) {}                           // NOLINT
  Value(double v) : v_(v) {}                         // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}     // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I v)
      : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class Duration>
  Value(std::chrono::time_point<std::chrono::system_clock, Duration> v)  // NOLINT
      : v_(std::chrono::time_point_cast<TimePoint::duration>(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}  // NOLINT
  // An absent optional is null.
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v.has_value()) *this = Value(*v);
  }

  // A list parameter; the statement builder writes one placeholder per element.
  static Value List(std::vector<Value> items);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }

  // Direct access; each requires the matching type().
  const std::string& text() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  TimePoint time() const { return std::get<TimePoint>(v_); }
  const Bytes& bytes() const { return std::get<Bytes>(v_); }
  const std::vector<Value>& list() const { return std::get<std::vector<Value>>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::string, int64_t, double, bool, TimePoint, Bytes,
               std::vector<Value>>
      v_;
};

// Name of a type for error texts ("text", "int64", ...).
std::string_view TypeName(Value::Type type);

// Conversions of a non-null value; null is handled by the callers (the row getters).
common::Result<std::string> ToText(const Value& v);
common::Result<int64_t> ToInt64(const Value& v);
common::Result<double> ToDouble(const Value& v);
common::Result<bool> ToBool(const Value& v);
common::Result<TimePoint> ToTime(const Value& v);
common::Result<Bytes> ToBytes(const Value& v);

// Time texts as databases write them: "YYYY-MM-DD", or "YYYY-MM-DD hh:mm:ss" (a "T" instead of
// the space is accepted) with optional fraction digits and an optional zone ("Z", "+08",
// "+0800", "+08:00"). A text without a zone is local wall time.
common::Result<TimePoint> ParseTimeText(std::string_view text);
// "YYYY-MM-DD hh:mm:ss.ffffff" in local wall time, as MySQL datetime and SQLite columns keep it.
std::string FormatLocalTime(TimePoint t);
// FormatLocalTime followed by the local offset ("+08:00"): an exact instant for PostgreSQL.
std::string FormatLocalTimeWithOffset(TimePoint t);

// The IANA name of the service's local time zone (from TZ, else the /etc/localtime link), or
// nullopt when it cannot be told. PostgreSQL sessions are set to it, so time texts without a
// zone mean the same wall time there as in MySQL and SQLite.
std::optional<std::string> LocalZoneName();

}  // namespace service::sql
