/*
 * Converts nodes of a parsed configuration tree into the text, integer, boolean and list fields of
 * the configuration records, accepting other scalar kinds where they convert without loss. Each
 * decoder writes its output and returns an empty text on success, or a cause text on failure that
 * callers can prefix with a key path built by JoinPath. FindKey finds a key exactly or, failing
 * that, ignoring ASCII letter case, and Describe renders any node for cause texts, cutting long
 * texts to 64 bytes.
 */
#include "service/config/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace service::config::internal {
namespace {

constexpr size_t kShownTextLimit = 64;

// Only ASCII letters fold; other bytes, including those of multi-byte UTF-8 characters, must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whole numbers below 1e15 in size print with no fraction or exponent, so 8080.0 shows as "8080";
// anything else, such as 2.5, takes fmt's default form.
std::string FormatNumber(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{:.0f}", value);
  }
  return fmt::format("{}", value);
}

// Parses an optionally signed decimal integer; false when the text is anything else.
template <class I>
bool ParseDecimal(std::string_view text, I& out, bool& out_of_range) {
  out_of_range = false;
  // from_chars accepts no '+', so one is stripped here: "+5" parses as 5, while "+-5" and "++5"
  // are refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty() || text.front() == '+') return false;
  if constexpr (std::is_unsigned_v<I>) {
    if (text.front() == '-') return false;
  }
  // The whole text must be consumed, so "12ab" fails. An overflow such as 99999999999999999999 for
  // int64 sets out_of_range, letting the caller report range rather than form.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out_of_range = true;
    return false;
  }
  return ec == std::errc() && end == text.data() + text.size();
}

template <class I>
std::string DecodeInteger(const Tree& node, I& out, const char* kind) {
  switch (node.type()) {
    case Tree::value_t::boolean:
      // Booleans decode as 1 and 0.
      out = node.get<bool>() ? 1 : 0;
      return {};
    case Tree::value_t::number_integer: {
      int64_t v = node.get<int64_t>();
      // A negative value fails only for unsigned targets; for signed ones every int64 fits.
      if (std::is_unsigned_v<I> && v < 0) {
        return fmt::format("cannot decode number {} as {}", v, kind);
      }
      out = static_cast<I>(v);
      return {};
    }
    case Tree::value_t::number_unsigned: {
      uint64_t v = node.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        return fmt::format("number {} is out of range for {}", v, kind);
      }
      out = static_cast<I>(v);
      return {};
    }
    case Tree::value_t::number_float: {
      double v = node.get<double>();
      // 2^63 and 2^64 are exact doubles; anything at or above them does not fit.
      double upper = std::is_unsigned_v<I> ? 18446744073709551616.0 : 9223372036854775808.0;
      double lower = std::is_unsigned_v<I> ? 0.0 : -9223372036854775808.0;
      // Only finite whole values in [lower, upper) pass: 3.0 gives 3, 3.5 fails, and 1e19 fails
      // for int64 because it is at or above 2^63.
      if (!std::isfinite(v) || v != std::trunc(v) || v < lower || v >= upper) {
        return fmt::format("cannot decode number {} as {}", FormatNumber(v), kind);
      }
      out = static_cast<I>(v);
      return {};
    }
    case Tree::value_t::string: {
      const auto& text = node.get_ref<const std::string&>();
      // An empty text decodes as 0 instead of failing.
      if (text.empty()) {
        out = 0;
        return {};
      }
      bool out_of_range = false;
      I value{};
      if (ParseDecimal(text, value, out_of_range)) {
        out = value;
        return {};
      }
      if (out_of_range) return fmt::format("{} is out of range for {}", Describe(node), kind);
      return fmt::format("cannot decode {} as {}", Describe(node), kind);
    }
    default:
      return fmt::format("expected {}, got {}", kind, Describe(node));
  }
}

}  // namespace

std::string Describe(const Tree& node) {
  switch (node.type()) {
    case Tree::value_t::null:
      return "null";
    case Tree::value_t::object:
      return "a section";
    case Tree::value_t::array:
      return "a list";
    case Tree::value_t::boolean:
      return node.get<bool>() ? "boolean true" : "boolean false";
    case Tree::value_t::string: {
      const auto& text = node.get_ref<const std::string&>();
      if (text.size() <= kShownTextLimit) return "text \"" + text + "\"";
      return "text \"" + text.substr(0, kShownTextLimit) + "...\"";
    }
    case Tree::value_t::number_float:
      return "number " + FormatNumber(node.get<double>());
    default:
      return "number " + node.dump();
  }
}

std::string JoinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

const Tree* FindKey(const Tree& section, std::string_view name) {
  // An exact match wins over a case-insensitive one. Otherwise the first key in the section's
  // iteration order that matches ignoring case is returned, or null when none does.
  auto exact = section.find(name);
  if (exact != section.end()) return &*exact;
  for (auto it = section.begin(); it != section.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Any scalar becomes text: booleans as "true" or "false", integers in decimal, floats through
// FormatNumber; sections, lists and null fail.
std::string DecodeScalar(const Tree& node, std::string& out) {
  switch (node.type()) {
    case Tree::value_t::string:
      out = node.get<std::string>();
      return {};
    case Tree::value_t::boolean:
      out = node.get<bool>() ? "true" : "false";
      return {};
    case Tree::value_t::number_integer:
      out = std::to_string(node.get<int64_t>());
      return {};
    case Tree::value_t::number_unsigned:
      out = std::to_string(node.get<uint64_t>());
      return {};
    case Tree::value_t::number_float:
      out = FormatNumber(node.get<double>());
      return {};
    default:
      return "expected a text, got " + Describe(node);
  }
}

std::string DecodeScalar(const Tree& node, int64_t& out) {
  return DecodeInteger(node, out, "an integer");
}

std::string DecodeScalar(const Tree& node, uint64_t& out) {
  return DecodeInteger(node, out, "an unsigned integer");
}

std::string DecodeScalar(const Tree& node, bool& out) {
  switch (node.type()) {
    case Tree::value_t::boolean:
      out = node.get<bool>();
      return {};
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
    case Tree::value_t::number_float:
      // Any non-zero number is true, 0.5 included.
      out = node.get<double>() != 0;
      return {};
    case Tree::value_t::string: {
      const auto& text = node.get_ref<const std::string&>();
      // Only these spellings are accepted; empty text counts as false, and words such as "yes" or
      // "no" fail.
      if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" ||
          text == "FALSE" || text == "False") {
        out = false;
        return {};
      }
      if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
          text == "True") {
        out = true;
        return {};
      }
      return "cannot decode " + Describe(node) + " as a boolean";
    }
    default:
      return "expected a boolean, got " + Describe(node);
  }
}

std::string DecodeTextList(const Tree& node, std::vector<std::string>& out,
                           const std::string& path) {
  if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      std::string item;
      // A null item adds an empty text, which keeps later items at their indices; a failing item
      // reports its index, as in "Addrs[2]: ...".
      if (!node[i].is_null()) {
        std::string cause = DecodeScalar(node[i], item);
        if (!cause.empty()) return path + "[" + std::to_string(i) + "]: " + cause;
      }
      out.push_back(std::move(item));
    }
    return {};
  }
  // The text is split at every comma with no trimming: "a,,b" gives "a", "", "b", and "a," gives
  // "a", "". An empty text adds nothing.
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    if (text.empty()) return {};
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) {
        out.push_back(text.substr(start));
        return {};
      }
      out.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  // Any other scalar becomes a one-item list. Items are appended, so entries already in out stay.
  std::string item;
  std::string cause = DecodeScalar(node, item);
  if (!cause.empty()) return path + ": expected a list of texts, got " + Describe(node);
  out.push_back(std::move(item));
  return {};
}

}  // namespace service::config::internal
