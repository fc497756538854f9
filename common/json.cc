/*
 * Writes nlohmann values as JSON text with a recursive writer of its own rather than nlohmann's
 * dump, so that escaping, number text and indentation follow the rules in json.h. It also parses
 * text and turns nlohmann's failures into short error texts. One Write template serves both Value
 * and Ordered. For each node it calls WriteString for strings and keys, FormatDouble for floats
 * and Newline for indentation. WriteString relies on Utf8Length to check each multibyte sequence.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>

namespace common::json {

std::string FormatDouble(double value) {
  if (std::isnan(value) || std::isinf(value)) {
    throw EncodeError("json: unsupported value: " +
                      std::string(std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  double abs = std::fabs(value);
  // Zero always stays in fixed form; 1e21 switches to scientific and prints as "1e+21", while
  // 123.5 prints as "123.5".
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (exponent) {
    // Peers write "1e-7", not "1e-07".
    size_t n = text.size();
    // to_chars pads negative exponents to two digits, so in "1e-07" ('e' at n-4) the '0' is
    // erased, giving "1e-7"; "1e+21" is left alone.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  return text;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i, uint32_t* code_point) {
  // The lead byte sets the length: 110xxxxx means 2 bytes, 1110xxxx means 3 and 11110xxx means 4.
  // A stray continuation byte, or 0xF8 and above, returns 0.
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t cp;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  *code_point = cp;
  return len;
}

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Utf8Length(s, i, &cp);
    // Only one byte is replaced before scanning resumes, so a truncated sequence followed by its
    // leftover continuation bytes yields several U+FFFD.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two are escaped even though they are valid; every other valid sequence is copied byte
    // for byte.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void Newline(std::string& out, const EncodeOptions& options, int depth) {
  // A negative indent writes nothing, so compact output has no newlines; with indent 2 at depth 3
  // a line starts with 6 spaces.
  if (options.indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(options.indent) * static_cast<size_t>(depth), ' ');
}

template <class J>
void Write(std::string& out, const J& j, const EncodeOptions& options, int depth) {
  switch (j.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      break;
    case nlohmann::detail::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::detail::value_t::number_integer: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, j.template get<int64_t>());
      out.append(buf, end);
      break;
    }
    case nlohmann::detail::value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, j.template get<uint64_t>());
      out.append(buf, end);
      break;
    }
    case nlohmann::detail::value_t::number_float:
      out += FormatDouble(j.template get<double>());
      break;
    case nlohmann::detail::value_t::string:
      WriteString(out, j.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::detail::value_t::binary:
      throw EncodeError("json: unsupported value: binary");
    case nlohmann::detail::value_t::array: {
      // Empty containers are written inline, so indented output gives "[]" rather than brackets on
      // two lines.
      if (j.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& element : j) {
        if (!first) out += ',';
        first = false;
        // Each element goes on its own line one level deeper, and the closing bracket goes back to
        // the container's own depth.
        Newline(out, options, depth + 1);
        Write(out, element, options, depth + 1);
      }
      Newline(out, options, depth);
      out += ']';
      break;
    }
    case nlohmann::detail::value_t::object: {
      if (j.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // Keys come in the DOM's own iteration order: sorted for Value, insertion order for Ordered.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        Newline(out, options, depth + 1);
        WriteString(out, it.key());
        out += options.indent < 0 ? ":" : ": ";
        Write(out, it.value(), options, depth + 1);
      }
      Newline(out, options, depth);
      out += '}';
      break;
    }
  }
}

template <class J>
Result<J> ParseAs(std::string_view text) {
  // The first parse throws nothing; only when it fails does the text get parsed again with
  // exceptions, to obtain nlohmann's message.
  auto j = J::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  // Tell truncated input apart from malformed input, with the texts peers know.
  try {
    auto unused = J::parse(text.begin(), text.end());
    (void)unused;
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos) {
      return PlainError("unexpected end of JSON input");
    }
    // Drops the bracketed exception prefix up to and including "] " so that only the description
    // remains.
    auto pos = what.find("] ");
    return PlainError("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
  }
  // Reached only if the throwing parse accepts what the non-throwing one rejected.
  return PlainError("invalid JSON");
}

}  // namespace

// Writing starts at depth 0, and the Ordered overload below runs the same writer.
std::string Encode(const Value& value, EncodeOptions options) {
  std::string out;
  Write(out, value, options, 0);
  return out;
}

std::string Encode(const Ordered& value, EncodeOptions options) {
  std::string out;
  Write(out, value, options, 0);
  return out;
}

Result<Value> Parse(std::string_view text) { return ParseAs<Value>(text); }
Result<Ordered> ParseOrdered(std::string_view text) { return ParseAs<Ordered>(text); }

}  // namespace common::json
