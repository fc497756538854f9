/*
 * Loads message catalogues, one YAML file per language tag in a directory, and produces localized
 * messages from them. Load canonicalizes each file name to a tag and reads the file with
 * ReadCatalogue. Lookup canonicalizes the requested language, tries that catalogue and then the
 * default language's, and fills the found text's {{ .Field }} placeholders from JSON data through
 * FillTemplate, FieldPath and ValueText. ChooseLanguage picks the language text a request asks
 * for.
 */
#include "service/i18n/catalogue.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/format.h"
#include "common/json.h"

#include "service/i18n/language_tag.h"

namespace service::i18n {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".yaml";
constexpr std::string_view kNoValue = "<no value>";

// Only spaces are trimmed, so a tab or newline around a placeholder action leaves it unrecognized.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ".Name.Inner" -> {"Name", "Inner"}; "." -> {}; absent when not a field path.
std::optional<std::vector<std::string_view>> FieldPath(std::string_view action) {
  // Each name must be one or more letters, digits or underscores, with single dots between names.
  // ".a..b", ".a-b" and "a" are not paths.
  if (action.empty() || action[0] != '.') return std::nullopt;
  std::vector<std::string_view> path;
  if (action.size() == 1) return path;
  size_t start = 1;
  while (true) {
    size_t end = start;
    while (end < action.size() && IsNameChar(action[end])) ++end;
    if (end == start) return std::nullopt;
    path.push_back(action.substr(start, end - start));
    if (end == action.size()) return path;
    if (action[end] != '.') return std::nullopt;
    start = end + 1;
  }
}

// Null shows as "<no value>", and a string appears without quotes. Anything else is written as its
// JSON encoding, so 3 gives "3".
std::string ValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return std::string(kNoValue);
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    default:
      try {
        return common::json::Encode(value);
      } catch (const std::exception&) {
        return std::string(kNoValue);
      }
  }
}

common::Result<Catalogues::Messages> ReadCatalogue(const fs::path& file) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(file.string());
  } catch (const YAML::BadFile&) {
    return common::Errorf("read message catalogue %s: cannot open the file", file.string());
  } catch (const std::exception& e) {
    return common::Errorf("read message catalogue %s: %s", file.string(), e.what());
  }
  Catalogues::Messages messages;
  if (root.IsNull()) return messages;  // an empty file is an empty catalogue
  if (!root.IsMap()) {
    return common::Errorf("read message catalogue %s: expected a map of message ids to texts",
                          file.string());
  }
  try {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) {
        return common::Errorf("read message catalogue %s: a message id is not a scalar",
                              file.string());
      }
      const auto id = entry.first.as<std::string>();
      const YAML::Node& value = entry.second;
      // A null value leaves that message out instead of failing the file. A non-scalar id, or a
      // value that is neither a scalar nor a map with a scalar "other", fails the whole file.
      if (value.IsNull()) continue;
      if (value.IsScalar()) {
        messages[id] = value.as<std::string>();
      } else if (value.IsMap() && value["other"] && value["other"].IsScalar()) {
        // The long form {description: ..., other: ...} some translators write.
        messages[id] = value["other"].as<std::string>();
      } else {
        return common::Errorf("read message catalogue %s: message %s is not a text", file.string(),
                              id);
      }
    }
  } catch (const std::exception& e) {
    return common::Errorf("read message catalogue %s: %s", file.string(), e.what());
  }
  return messages;
}

}  // namespace

// "Hi {{ .User.Name }}!" with {"User":{"Name":"Ann"}} gives "Hi Ann!". A missing field, or a step
// into a non-object, gives "Hi <no value>!". "{{ . }}" writes the whole data. An action that is
// not a field path, such as "{{ x }}", is copied unchanged. Text after an unclosed "{{" is copied
// as it is.
std::string FillTemplate(std::string_view text, const nlohmann::json& data) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const auto path = FieldPath(Trim(text.substr(open + 2, close - open - 2)));
    if (!path) {
      out.append(text.substr(open, close + 2 - open));
    } else {
      const nlohmann::json* value = &data;
      for (auto name : *path) {
        if (!value->is_object()) {
          value = nullptr;
          break;
        }
        auto it = value->find(name);
        value = it == value->end() ? nullptr : &*it;
        if (value == nullptr) break;
      }
      out += value == nullptr ? std::string(kNoValue) : ValueText(*value);
    }
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

common::Result<Catalogues> Catalogues::Load(const std::string& dir) {
  std::error_code ec;
  // An error opening or iterating the directory fails the load. An entry whose type cannot be read
  // is treated as a file.
  fs::directory_iterator it(dir, ec);
  if (ec) return common::Errorf("read locale directory %s: %s", dir, ec.message());

  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return common::Errorf("read locale directory %s: %s", dir, ec.message());
  // Sorting makes loading deterministic. Catalogues are read in file-name order, and that order
  // becomes languages_, whose first entry is ChooseLanguage's last resort before the default.
  std::sort(names.begin(), names.end());

  Catalogues result;
  std::map<std::string, std::string> file_of_tag;
  for (const auto& name : names) {
    std::string_view stem = name;
    if (stem.size() >= kExtension.size() &&
        stem.substr(stem.size() - kExtension.size()) == kExtension) {
      stem.remove_suffix(kExtension.size());
    }
    // Only a valid tag reaches the path below, so a name can never point outside `dir`.
    auto tag = CanonicalLanguageTag(stem);
    // Every non-directory entry must name a language tag, with or without ".yaml". Any other file
    // fails the whole load.
    if (!tag) {
      return common::Errorf("read locale directory %s: file name %s is not a language tag", dir,
                            name);
    }
    // The file read is always the stem plus ".yaml". Two different file names that canonicalize to
    // one tag are an error.
    const std::string file = std::string(stem) + std::string(kExtension);
    auto [seen, inserted] = file_of_tag.emplace(*tag, file);
    if (!inserted) {
      if (seen->second == file) continue;  // "en" beside "en.yaml" names the same catalogue
      return common::Errorf("read locale directory %s: %s and %s are both catalogues of %s", dir,
                            seen->second, file, *tag);
    }
    // The first catalogue that cannot be read or parsed fails the whole load.
    auto messages = ReadCatalogue(fs::path(dir) / file);
    if (!messages.ok()) return messages.error();
    result.languages_.push_back(*tag);
    result.catalogues_.emplace(*tag, std::move(messages).value());
  }
  return result;
}

// Keeps the given order in languages_. A repeated tag is listed twice, and its later messages
// replace the earlier ones.
Catalogues Catalogues::FromMessagesForTest(
    std::vector<std::pair<std::string, Messages>> catalogues) {
  Catalogues result;
  for (auto& [tag, messages] : catalogues) {
    result.languages_.push_back(tag);
    result.catalogues_[tag] = std::move(messages);
  }
  return result;
}

bool Catalogues::HasExact(std::string_view language) const {
  return catalogues_.find(language) != catalogues_.end();
}

const Catalogues::Messages* Catalogues::Find(std::string_view canonical) const {
  auto it = catalogues_.find(canonical);
  return it == catalogues_.end() ? nullptr : &it->second;
}

std::optional<std::string> Catalogues::Lookup(std::string_view language,
                                              std::string_view message_id,
                                              const nlohmann::json& data) const {
  const Messages* chosen = nullptr;
  // A language that is not a valid tag goes straight to the default catalogue. When the chosen
  // catalogue is the default, it is searched twice to the same result.
  if (auto tag = CanonicalLanguageTag(language)) chosen = Find(*tag);
  const Messages* fallback = Find(kDefaultLanguage);
  for (const Messages* messages : {chosen, fallback}) {
    if (messages == nullptr) continue;
    auto it = messages->find(message_id);
    if (it != messages->end()) return FillTemplate(it->second, data);
  }
  return std::nullopt;
}

std::optional<std::string> Catalogues::Lookup(std::string_view language, int code,
                                              const nlohmann::json& data) const {
  // Numeric codes are looked up by their decimal text, so code 404 uses the message id "404".
  return Lookup(language, std::to_string(code), data);
}

std::string Catalogues::ChooseLanguage(std::string_view lang_query, std::string_view locale_header,
                                       std::string_view accept_language) const {
  // The language query value wins, then the locale header. Either is returned as given, without
  // checking that a catalogue exists, since Lookup canonicalizes it and falls back later. Without
  // either, Accept-Language is matched against the loaded languages, then the first loaded
  // language is used, then the default.
  for (auto given : {lang_query, locale_header}) {
    if (!given.empty()) return std::string(given);
  }
  if (auto match = MatchAcceptLanguage(accept_language, languages_)) return *match;
  if (!languages_.empty()) return languages_.front();
  return std::string(kDefaultLanguage);
}

}  // namespace service::i18n
