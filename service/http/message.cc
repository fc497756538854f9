/*
 * Implements the header list, query lookup and request-target parsing. Headers are kept in a
 * vector searched linearly with case-insensitive names, so order and duplicates survive, while
 * query names compare case-sensitively. ParseTarget splits the target on '?' and '&' before
 * percent-decoding, so encoded separators stay inside names and values.
 */
#include "service/http/message.h"

#include <algorithm>
#include <cctype>

namespace service::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Characters are converted through unsigned char because std::tolower on a negative char is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Set deletes first and then appends, so a replaced header moves to the end of the list.
  Del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& e) { return e.first == name; });
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape is decoded only when two hex digits follow the '%'; "%zz" or a trailing "%4" is
    // copied unchanged. Example: "a%2Fb+c" gives "a/b c" with plus_as_space and "a/b+c" without
    // it.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

void ParseTarget(std::string_view target, Request& request) {
  request.target = std::string(target);
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  request.path = PercentDecode(path, false);
  // An empty path, as in the target "?x=1", becomes "/".
  if (request.path.empty()) request.path = "/";
  request.raw_query =
      q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  request.query.clear();
  std::string_view rest = request.raw_query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped, and a pair without '=' gets an empty
    // value. Example: "a=1&&b&c=%20" gives (a,"1"), (b,""), (c," ").
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    request.query.emplace_back(std::move(key), std::move(value));
  }
}

}  // namespace service::http
