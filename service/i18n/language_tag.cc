/*
 * Turns language tags into one canonical spelling and picks the best loaded language for an
 * Accept-Language header. CanonicalLanguageTag splits the text on "-" or "_" and walks the parts
 * through language, extended language, script, region, variants, extensions and private use, in
 * that fixed order, recasing each part. It rejects the text unless every part is used.
 * MatchAcceptLanguage parses the header into weighted ranges, each canonicalised by the same
 * function, sorts them by weight and returns the first range that MatchRange can map onto a listed
 * language.
 */
#include "service/i18n/language_tag.h"

#include <algorithm>
#include <cstdlib>

namespace service::i18n {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Empty input gives false, so an empty part (from "en--US" or a trailing "-") fails every subtag
// test and the tag is rejected.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Title(std::string_view s) {
  std::string out = Lower(s);
  if (!out.empty()) out[0] = Upper(out.substr(0, 1))[0];
  return out;
}

// Every separator ends a part, so "" gives one empty part and "en-" gives "en" and "". The result
// is never empty, which CanonicalLanguageTag relies on when it reads parts[0].
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Variants are 5-8 alphanumerics, or exactly 4 starting with a digit ("1996").
bool IsVariant(std::string_view s) {
  if (!AllOf(s, IsAlnum)) return false;
  return (s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && IsDigit(s[0]));
}

// The tag minus its last subtag ("zh-Hans-CN" -> "zh-Hans"), empty for a bare language.
std::string Narrower(const std::string& tag) {
  auto dash = tag.rfind('-');
  return dash == std::string::npos ? std::string() : tag.substr(0, dash);
}

std::string PrimaryLanguage(const std::string& tag) { return tag.substr(0, tag.find('-')); }

struct Range {
  std::string tag;  // canonical, or "*"
  double q = 1;
  size_t order = 0;
};

// At most five characters of digits and dots ("0.125"), read whole by strtod and kept only within
// 0..1. "1..0" fails because strtod stops at the second dot.
std::optional<double> ParseQuality(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (!IsDigit(c) && c != '.') return std::nullopt;
  }
  std::string copy(text);
  char* end = nullptr;
  double q = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || q < 0 || q > 1) return std::nullopt;
  return q;
}

std::vector<Range> ParseAcceptLanguage(std::string_view header) {
  std::vector<Range> ranges;
  size_t start = 0;
  // "<=" lets the text after the last comma be read as an item; empty items from ",," or a
  // trailing comma are skipped below.
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = header.substr(start, comma - start);
    start = comma + 1;

    size_t semi = item.find(';');
    std::string_view name = Trim(item.substr(0, semi));
    Range range;
    range.order = ranges.size();
    bool ok = true;
    while (semi != std::string_view::npos && ok) {
      size_t next = item.find(';', semi + 1);
      std::string_view param = Trim(item.substr(semi + 1, next - semi - 1));
      semi = next;
      // Parameters other than q are ignored.
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        auto q = ParseQuality(Trim(param.substr(2)));
        if (q) {
          range.q = *q;
        } else {
          ok = false;  // an unreadable weight makes the whole range unusable
        }
      }
    }
    if (!ok || name.empty()) continue;
    if (name == "*") {
      range.tag = "*";
    } else if (auto tag = CanonicalLanguageTag(name)) {
      range.tag = *tag;
    } else {
      continue;
    }
    // Example: "fr;q=0.5, en_us, *;q=0" keeps en-US (q 1) and fr (q 0.5) and drops "*". The stable
    // sort then leaves ties in header order.
    if (range.q > 0) ranges.push_back(std::move(range));
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.q > b.q; });
  return ranges;
}

std::optional<std::string> MatchRange(const std::string& range,
                                      const std::vector<std::string>& languages) {
  // MatchAcceptLanguage never passes an empty list, so front() exists.
  if (range == "*") return languages.front();
  for (std::string want = range; !want.empty(); want = Narrower(want)) {
    if (std::find(languages.begin(), languages.end(), want) != languages.end()) return want;
  }
  // A listed tag that narrows the range: range "en" matches "en-US" but not "eng", since the next
  // character must be a dash.
  for (const auto& language : languages) {
    if (language.size() > range.size() && language.compare(0, range.size(), range) == 0 &&
        language[range.size()] == '-') {
      return language;
    }
  }
  // Last resort, the same primary language. With languages {"zh", "en-US"}, range "en-GB" finds
  // neither "en-GB" nor "en" nor a longer "en-GB-" tag, and ends here with "en-US".
  const std::string primary = PrimaryLanguage(range);
  for (const auto& language : languages) {
    if (PrimaryLanguage(language) == primary) return language;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CanonicalLanguageTag(std::string_view text) {
  const auto parts = Split(text);
  std::string out;
  auto append = [&out](const std::string& part) {
    if (!out.empty()) out += '-';
    out += part;
  };

  size_t i = 0;
  // A tag made only of a private-use part ("x-whatever").
  if (parts[0] == "x" || parts[0] == "X") {
    // A lone "x" with nothing after it is not a tag.
    if (parts.size() < 2) return std::nullopt;
    append("x");
    for (i = 1; i < parts.size(); ++i) {
      if (parts[i].size() > 8 || !AllOf(parts[i], IsAlnum)) return std::nullopt;
      append(Lower(parts[i]));
    }
    return out;
  }

  // Language, with extended language subtags only after a 2-3 letter language.
  if (parts[0].size() < 2 || parts[0].size() > 8 || !AllOf(parts[0], IsAlpha)) {
    return std::nullopt;
  }
  // Example: "EN_us" splits into "EN" and "us", becomes "en" here and then takes "US" as its
  // region, giving "en-US".
  append(Lower(parts[0]));
  i = 1;
  // Extended subtags ("zh-yue") are read only after a 2-3 letter language, and at most three of
  // them.
  if (parts[0].size() <= 3) {
    for (int n = 0; n < 3 && i < parts.size() && parts[i].size() == 3 && AllOf(parts[i], IsAlpha);
         ++n, ++i) {
      append(Lower(parts[i]));
    }
  }
  // Script.
  if (i < parts.size() && parts[i].size() == 4 && AllOf(parts[i], IsAlpha)) {
    // Title case: "hans" and "HANS" both become "Hans".
    append(Title(parts[i++]));
  }
  // Region.
  if (i < parts.size() && ((parts[i].size() == 2 && AllOf(parts[i], IsAlpha)) ||
                           (parts[i].size() == 3 && AllOf(parts[i], IsDigit)))) {
    append(Upper(parts[i++]));
  }
  // Variants.
  while (i < parts.size() && IsVariant(parts[i])) append(Lower(parts[i++]));
  // Extensions: a singleton other than "x", then at least one subtag of 2-8 characters.
  while (i < parts.size() && parts[i].size() == 1 && IsAlnum(parts[i][0]) &&
         Lower(parts[i]) != "x") {
    // Example: "en-a-bbb" is kept, while "en-a" is rejected below because a singleton needs at
    // least one following subtag.
    append(Lower(parts[i++]));
    size_t first = i;
    while (i < parts.size() && parts[i].size() >= 2 && parts[i].size() <= 8 &&
           AllOf(parts[i], IsAlnum)) {
      append(Lower(parts[i++]));
    }
    if (i == first) return std::nullopt;
  }
  // Private use.
  if (i < parts.size() && Lower(parts[i]) == "x") {
    append("x");
    // An "x" as the last part is rejected; private-use subtags may be 1-8 alphanumerics.
    if (++i == parts.size()) return std::nullopt;
    for (; i < parts.size(); ++i) {
      if (parts[i].size() > 8 || !AllOf(parts[i], IsAlnum)) return std::nullopt;
      append(Lower(parts[i]));
    }
  }
  // Any part that no rule consumed (such as "en-US-toolongsubtag") makes the whole text invalid.
  if (i != parts.size()) return std::nullopt;
  return out;
}

std::optional<std::string> MatchAcceptLanguage(std::string_view header,
                                               const std::vector<std::string>& languages) {
  // Checked here because MatchRange's "*" case reads the first language.
  if (languages.empty()) return std::nullopt;
  for (const auto& range : ParseAcceptLanguage(header)) {
    if (auto found = MatchRange(range.tag, languages)) return found;
  }
  return std::nullopt;
}

}  // namespace service::i18n
