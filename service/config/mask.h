#pragma once

// The printable form of a configuration record: a JSON object whose members are the field names
// in declared order, with every secret replaced by kSecretMask so that a print-out of the
// effective configuration can be shared without leaking credentials.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"

#include "service/config/decode.h"
#include "service/config/fields.h"

namespace service::config {

// Shown instead of a non-empty secret; an empty secret stays empty, which tells the reader that
// it is unset without revealing anything.
inline constexpr std::string_view kSecretMask = "******";

// Field names whose values are secrets, wherever they appear in the record.
inline constexpr std::array<std::string_view, 6> kSecretFields = {
    "Password", "SigningKey", "SK", "Token", "SecretAccessKey", "PrivateKey"};

inline bool IsSecretField(std::string_view name) {
  for (auto secret : kSecretFields) {
    if (secret == name) return true;
  }
  return false;
}

namespace internal {

template <class M>
common::json::Ordered MaskedNode(const M& value) {
  using common::json::Ordered;
  if constexpr (std::is_same_v<M, std::string> || std::is_arithmetic_v<M>) {
    return Ordered(value);
  } else if constexpr (IsVector<M>::value) {
    Ordered out = Ordered::array();
    for (const auto& item : value) out.push_back(MaskedNode(item));
    return out;
  } else if constexpr (IsTextKeyedMap<M>::value) {
    Ordered out = Ordered::object();
    for (const auto& [key, item] : value) out[key] = MaskedNode(item);
    return out;
  } else {
    static_assert(Sectioned<M>, "a configuration record needs a VisitFields overload");
    Ordered out = Ordered::object();
    VisitFields(value, [&](const char* name, const auto& member) {
      using F = std::decay_t<decltype(member)>;
      if constexpr (std::is_same_v<F, std::string>) {
        if (IsSecretField(name) && !member.empty()) {
          out[name] = std::string(kSecretMask);
          return;
        }
      }
      out[name] = MaskedNode(member);
    });
    return out;
  }
}

}  // namespace internal

// The record as an ordered JSON object with secrets masked.
template <class T>
common::json::Ordered ToMaskedJson(const T& record) {
  return internal::MaskedNode(record);
}

}  // namespace service::config
