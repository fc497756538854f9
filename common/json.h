#pragma once

// The project's one JSON codec. nlohmann::json is the DOM; this header fixes how it is written:
//  - generic objects (nlohmann::json) with keys in sorted order, records (declared with
//    SVC_JSON_FIELDS, encoded through nlohmann::ordered_json) in their declared member order;
//  - "<", ">", "&" (and U+2028, U+2029) written as \u003c, \u003e, \u0026 (\u2028, \u2029),
//    invalid UTF-8 replaced by U+FFFD;
//  - integers as integers, doubles in shortest round-trip form, with exponent form only below
//    1e-6 or from 1e21 up ("1e+21", "1e-7"); NaN and infinities cannot be encoded;
//  - decoding a record leaves absent members at their defaults and ignores unknown members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common::json {

using Value = nlohmann::json;            // generic values: object keys sorted
using Ordered = nlohmann::ordered_json;  // records: keys in declared order

struct EncodeOptions {
  // Indentation per level; negative writes everything on one line.
  int indent = -1;
};

// Thrown by Encode for values JSON cannot express (NaN, infinities).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Encode(const Value& value, EncodeOptions options = {});
std::string Encode(const Ordered& value, EncodeOptions options = {});

// The text of a double as the codec writes it.
std::string FormatDouble(double value);

// Parses a JSON text. An empty or truncated text fails with "unexpected end of JSON input".
Result<Value> Parse(std::string_view text);
Result<Ordered> ParseOrdered(std::string_view text);

// Field descriptor of a record member: JSON name, member pointer, and whether an empty value is
// left out when encoding (Go's omitempty).
enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };
template <class T, class M>
struct FieldDesc {
  const char* name;
  M T::*member;
  unsigned flags;
};
template <class T, class M>
constexpr FieldDesc<T, M> Field(const char* name, M T::*member, unsigned flags = kNone) {
  return {name, member, flags};
}

// A record type declares `static constexpr auto kJsonFields = std::make_tuple(Field(...), ...)`.
template <class T>
concept Record = requires {
  std::tuple_size<std::decay_t<decltype(T::kJsonFields)>>::value;
};

namespace internal {
template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.is_null(); }) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}
}  // namespace internal

// Encodes a record (or any value nlohmann can convert) to text.
template <class T>
std::string EncodeValue(const T& value, EncodeOptions options = {}) {
  if constexpr (std::is_same_v<T, Value>) {
    return Encode(value, options);
  } else {
    Ordered j = value;
    return Encode(j, options);
  }
}

// Marshal: encoding as a Result (fails on NaN and infinities, with Go's wording).
template <class T>
Result<std::string> Marshal(const T& value, EncodeOptions options = {}) {
  try {
    return EncodeValue(value, options);
  } catch (const std::exception& e) {
    return PlainError(e.what());
  }
}

// Unmarshal: decodes text into `target`; type mismatches fail with a clear text.
template <class T>
Status Unmarshal(std::string_view text, T& target) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  try {
    target = parsed->template get<T>();
  } catch (const std::exception& e) {
    return PlainError(std::string("json: cannot unmarshal: ") + e.what());
  }
  return OkStatus();
}

// Decodes an already parsed value into `target`.
template <class T, class J>
Status FromValue(const J& value, T& target) {
  try {
    target = value.template get<T>();
  } catch (const std::exception& e) {
    return PlainError(std::string("json: cannot unmarshal: ") + e.what());
  }
  return OkStatus();
}

}  // namespace common::json

// CopyByJson: encodes `src` and decodes the bytes into `dst`.
namespace common {
template <class Dst, class Src>
Status CopyByJson(Dst* dst, const Src* src) {
  if (dst == nullptr) return PlainError("dst cannot be nil");
  if (src == nullptr) return PlainError("src cannot be nil");
  auto text = json::Marshal(*src);
  if (!text.ok()) return Errorf("unable to marshal src: %s", text.error().Error());
  auto status = json::Unmarshal(*text, *dst);
  if (!status.ok()) return Errorf("unable to unmarshal into dst: %s", status.error().Error());
  return OkStatus();
}
}  // namespace common

namespace nlohmann {

// Records: encoded in declared order, absent members left at their defaults.
template <common::json::Record T>
struct adl_serializer<T> {
  template <class J>
  static void to_json(J& j, const T& value) {
    j = J::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                if ((field.flags & common::json::kOmitEmpty) &&
                    common::json::internal::IsEmpty(member))
                  return;
                j[field.name] = member;
              }(),
              ...);
        },
        T::kJsonFields);
  }
  template <class J>
  static void from_json(const J& j, T& value) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      throw std::invalid_argument(std::string("expected an object, got ") + j.type_name());
    }
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                auto it = j.find(field.name);
                if (it == j.end()) return;
                using M = std::decay_t<decltype(value.*(field.member))>;
                if (it->is_null() && !std::is_same_v<M, J>) {
                  value.*(field.member) = M{};
                  return;
                }
                try {
                  it->get_to(value.*(field.member));
                } catch (const std::exception& e) {
                  throw std::invalid_argument(std::string("field \"") + field.name +
                                              "\": " + e.what());
                }
              }(),
              ...);
        },
        T::kJsonFields);
  }
};

template <class T>
struct adl_serializer<std::optional<T>> {
  template <class J>
  static void to_json(J& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  template <class J>
  static void from_json(const J& j, std::optional<T>& value) {
    if (j.is_null()) {
      value.reset();
    } else {
      value = j.template get<T>();
    }
  }
};

}  // namespace nlohmann
