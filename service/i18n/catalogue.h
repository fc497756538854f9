#pragma once

// Message catalogues: per language, a map from message id (the decimal business code) to a
// message template whose "{{.Name}}" placeholders are filled from an error's template data.
// Loaded once at start from a folder of "<language tag>.yaml" files; afterwards read-only, so
// every const method may be called from any number of threads at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace service::i18n {

// Messages missing in a language, and languages without a catalogue, use this one.
inline constexpr std::string_view kDefaultLanguage = "zh";

class Catalogues {
 public:
  using Messages = std::map<std::string, std::string, std::less<>>;

  Catalogues() = default;

  // Reads every entry of `dir` except sub-directories. Each name, less a trailing ".yaml", must
  // be a language tag; the catalogue of that tag is read from "<name>.yaml" in `dir`. Fails,
  // naming the file, on a name that is not a tag, an unreadable folder or file, or a file that is
  // not a map of message ids to texts.
  static common::Result<Catalogues> Load(const std::string& dir);

  // Builds catalogues from memory (canonical tags in the given order). For tests and tools.
  static Catalogues FromMessagesForTest(std::vector<std::pair<std::string, Messages>> catalogues);

  // Canonical tags of the loaded catalogues, in file-name order.
  const std::vector<std::string>& Languages() const { return languages_; }

  // True when a catalogue is stored under exactly this text (canonical tags; no case folding),
  // the gRPC side's rule for using localised messages at all.
  bool HasExact(std::string_view language) const;

  // The message `message_id` in `language` (any case; a language without a catalogue uses the
  // default one), falling back to the default language's catalogue when the language lacks it,
  // with placeholders filled from the members of `data`. Absent when neither catalogue has it.
  std::optional<std::string> Lookup(std::string_view language, std::string_view message_id,
                                    const nlohmann::json& data) const;
  std::optional<std::string> Lookup(std::string_view language, int code,
                                    const nlohmann::json& data) const;

  // The language of an HTTP request: the first non-empty of the "lang" query parameter and the
  // "x-request-locale" header, else the best Accept-Language match among the loaded languages,
  // else the first loaded language (the default language when none is loaded).
  std::string ChooseLanguage(std::string_view lang_query, std::string_view locale_header,
                             std::string_view accept_language) const;

 private:
  const Messages* Find(std::string_view canonical) const;

  std::vector<std::string> languages_;
  std::map<std::string, Messages, std::less<>> catalogues_;
};

// Result<Catalogues> of Catalogues::Load, under the name the start-up code uses.
inline common::Result<Catalogues> LoadCatalogues(const std::string& dir) {
  return Catalogues::Load(dir);
}

// Fills "{{.Name}}" / "{{ .Name }}" / "{{.A.B}}" placeholders from `data`: texts as they are,
// numbers and booleans in their JSON form, objects and arrays as JSON; an absent or null member
// gives "<no value>". Anything else between braces is left as written.
std::string FillTemplate(std::string_view text, const nlohmann::json& data);

}  // namespace service::i18n
