#pragma once

// Decoding a settings tree into a configuration record, through the record's field list
// (fields.h). Keys match field names without regard to letter case: a key spelled exactly like
// the field wins, otherwise the first key (in sorted order) equal to it ignoring case. Unknown
// keys are ignored and absent or null values leave the field at its zero value.
//
// Values are weakly typed, because environment variables and YAML scalars are always texts:
//  - text field: a text, a number ("8080", "1.5") or a boolean ("true"/"false");
//  - integer field: an integral number, a boolean (1/0) or a decimal text with an optional sign
//    ("" gives 0); a fraction or a value out of range fails;
//  - boolean field: a boolean, a number (non-zero is true) or one of 1 t T TRUE true True 0 f F
//    FALSE false False ("" gives false);
//  - list of texts: a list, or a single value; a text is split at "," ("" gives an empty list);
//  - list of sections: a list, or a single section;
//  - map: a section whose keys are kept as written.
// A value of the wrong shape fails with "<key path>: <cause>", e.g.
// `App.Server.HTTP.Port: cannot decode text "abc" as an integer`.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"

#include "service/config/fields.h"
#include "service/config/tree.h"

namespace service::config {

namespace internal {

struct NoopVisitor {
  template <class M>
  void operator()(const char* /*name*/, M& /*member*/) const {}
};

// A configuration record: something with a field list.
template <class T>
concept Sectioned = requires(T& t) {
  VisitFields(t, NoopVisitor{});
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsTextKeyedMap : std::false_type {};
template <class T>
struct IsTextKeyedMap<std::map<std::string, T>> : std::true_type {};

// Scalar conversions; each returns the cause of a failure, empty on success.
std::string DecodeScalar(const Tree& node, std::string& out);
std::string DecodeScalar(const Tree& node, int64_t& out);
std::string DecodeScalar(const Tree& node, uint64_t& out);
std::string DecodeScalar(const Tree& node, bool& out);
// Returns "<path>: <cause>" on failure, empty on success.
std::string DecodeTextList(const Tree& node, std::vector<std::string>& out,
                           const std::string& path);

// The value for field `name` in a section, or null when there is none.
const Tree* FindKey(const Tree& section, std::string_view name);
// A short description of a value for error texts: `text "abc"`, "a section", "a list", ...
std::string Describe(const Tree& node);
std::string JoinPath(const std::string& path, std::string_view key);

template <class M>
std::string DecodeNode(const Tree& node, M& out, const std::string& path) {
  if (node.is_null()) return {};
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, int64_t> ||
                std::is_same_v<M, uint64_t> || std::is_same_v<M, bool>) {
    std::string cause = DecodeScalar(node, out);
    return cause.empty() ? cause : path + ": " + cause;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return DecodeTextList(node, out, path);
  } else if constexpr (IsVector<M>::value) {
    if (node.is_object()) {
      out.emplace_back();
      return DecodeNode(node, out.back(), path + "[0]");
    }
    if (!node.is_array()) return path + ": expected a list of sections, got " + Describe(node);
    for (size_t i = 0; i < node.size(); ++i) {
      out.emplace_back();
      std::string error = DecodeNode(node[i], out.back(), path + "[" + std::to_string(i) + "]");
      if (!error.empty()) return error;
    }
    return {};
  } else if constexpr (IsTextKeyedMap<M>::value) {
    if (!node.is_object()) return path + ": expected a map, got " + Describe(node);
    for (auto it = node.begin(); it != node.end(); ++it) {
      typename M::mapped_type value{};
      std::string error = DecodeNode(it.value(), value, JoinPath(path, it.key()));
      if (!error.empty()) return error;
      out[it.key()] = std::move(value);
    }
    return {};
  } else {
    static_assert(Sectioned<M>, "a configuration record needs a VisitFields overload");
    if (!node.is_object()) return path + ": expected a section, got " + Describe(node);
    std::string error;
    VisitFields(out, [&](const char* name, auto& member) {
      if (!error.empty()) return;
      const Tree* child = FindKey(node, name);
      if (child != nullptr) error = DecodeNode(*child, member, JoinPath(path, name));
    });
    return error;
  }
}

}  // namespace internal

// Decodes `tree` into `target`. On failure `target` is left unchanged.
template <class T>
common::Status DecodeTree(const Tree& tree, T& target) {
  T decoded{};
  std::string error = internal::DecodeNode(tree, decoded, "");
  if (!error.empty()) return common::PlainError(std::move(error));
  target = std::move(decoded);
  return common::OkStatus();
}

}  // namespace service::config
