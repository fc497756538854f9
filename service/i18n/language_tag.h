#pragma once

// Language tags (BCP 47) as they appear in catalogue file names, request parameters and
// Accept-Language headers. Pure functions, safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::i18n {

// The canonical text of a well-formed tag: language (2-8 letters, with up to three 3-letter
// extended subtags), optional 4-letter script, optional region (2 letters or 3 digits), variants,
// extensions and a private-use part. Case is normalised ("zh-hans-cn" -> "zh-Hans-CN",
// "EN_us" -> "en-US"); "_" is accepted as a separator. Absent when the text is not a tag.
std::optional<std::string> CanonicalLanguageTag(std::string_view text);

inline bool IsLanguageTag(std::string_view text) { return CanonicalLanguageTag(text).has_value(); }

// The best of `languages` (canonical tags, in preference order for ties) for an Accept-Language
// header: ranges are tried by falling q-value (ties in header order, q=0 never chosen), and a
// range matches, best first, the same tag, a listed tag it narrows ("en-US" -> "en"), a listed tag
// that narrows it ("en" -> "en-US"), then a listed tag of the same primary language; "*" matches
// the first listed language. Absent when nothing matches or the header is empty.
std::optional<std::string> MatchAcceptLanguage(std::string_view header,
                                               const std::vector<std::string>& languages);

}  // namespace service::i18n
