/*
 * Turns JSON, YAML and XML documents and environment variables into JSON trees, merges them and
 * decodes ENC(...) Base64 texts. Parsers normalise an empty or null document to an empty object
 * and reject any other non-object root. SettingsStore keeps the accumulated tree behind a mutex,
 * and Snapshot hands out copies.
 */
#include "service/config/tree.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <pugixml.hpp>
#include <yaml-cpp/yaml.h>

#include "common/json.h"

extern char** environ;  // NOLINT: POSIX declares it without a header

namespace service::config {
namespace {

// A YAML plain scalar spelled like this means "no value"; quoted ones are texts.
bool IsYamlNull(const YAML::Node& node) {
  // yaml-cpp tags plain scalars "?" and quoted ones "!", so a quoted "null" or "" stays a text.
  if (node.Tag() != "?") return false;
  const std::string& s = node.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Tree FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Tree out = Tree::object();
      for (const auto& item : node) {
        // Errors thrown here and by yaml-cpp are caught in ParseYaml and returned as the cause.
        if (!item.first.IsScalar()) throw std::invalid_argument("a mapping key is not a scalar");
        out[item.first.Scalar()] = FromYaml(item.second);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Tree out = Tree::array();
      for (const auto& item : node) out.push_back(FromYaml(item));
      return out;
    }
    case YAML::NodeType::Scalar:
      if (IsYamlNull(node)) return nullptr;
      return node.Scalar();
    default:
      return nullptr;
  }
}

common::Result<Tree> ParseYaml(std::string_view bytes) {
  try {
    YAML::Node root = YAML::Load(std::string(bytes));
    Tree tree = FromYaml(root);
    // An empty YAML document loads as a null node, which becomes an empty section.
    if (tree.is_null()) return Tree::object();
    if (!tree.is_object()) return common::PlainError("the document is not a mapping");
    return tree;
  } catch (const std::exception& e) {
    return common::PlainError(e.what());
  }
}

common::Result<Tree> ParseJson(std::string_view bytes) {
  auto all_space = std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
  // Whitespace-only input would be a JSON syntax error, so it is treated as an empty document
  // instead.
  if (all_space) return Tree::object();
  auto parsed = common::json::Parse(bytes);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return Tree::object();
  if (!parsed->is_object()) return common::PlainError("the document is not a JSON object");
  return std::move(parsed).value();
}

std::string Trim(std::string_view s) {
  const char* space = " \t\r\n";
  auto begin = s.find_first_not_of(space);
  // An all-whitespace text trims to "", which FromXml then treats as absent.
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(space);
  return std::string(s.substr(begin, end - begin + 1));
}

Tree FromXml(const pugi::xml_node& element) {
  // Children grouped by name, in the order the names first appear.
  std::vector<std::string> order;
  std::map<std::string, std::vector<pugi::xml_node>> groups;
  std::string text;
  // Text is collected only for use when the element has no child elements. In mixed content such
  // as <A>x<B>1</B></A>, the "x" is dropped.
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) {
      auto [it, inserted] = groups.try_emplace(child.name());
      if (inserted) order.push_back(child.name());
      it->second.push_back(child);
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  if (groups.empty()) {
    std::string value = Trim(text);
    if (value.empty()) return nullptr;
    return value;
  }
  Tree out = Tree::object();
  for (const auto& name : order) {
    const auto& nodes = groups[name];
    // A name that appears once gives a single value. Two or more siblings of that name give a
    // list, e.g. two <Addrs> become ["a:6379","b:6379"].
    if (nodes.size() == 1) {
      out[name] = FromXml(nodes.front());
      continue;
    }
    Tree list = Tree::array();
    for (const auto& node : nodes) list.push_back(FromXml(node));
    out[name] = std::move(list);
  }
  return out;
}

common::Result<Tree> ParseXml(std::string_view bytes) {
  pugi::xml_document doc;
  pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size());
  if (!result) {
    return common::Errorf("%s at offset %d", result.description(), result.offset);
  }
  pugi::xml_node root = doc.document_element();
  // A document without a root element parses as an empty section.
  if (!root) return Tree::object();
  Tree tree = FromXml(root);
  if (tree.is_null()) return Tree::object();
  // A root holding only text, such as <config>x</config>, trims to a string and is rejected here.
  if (!tree.is_object()) return common::PlainError("the root element holds text, not elements");
  return tree;
}

void SetPath(Tree& root, const std::vector<std::string>& path, const std::string& value) {
  Tree* node = &root;
  for (const auto& key : path) {
    // A path that runs through a text replaces that text with a section. Because the environment
    // is sorted, "A=1" is set before "A.B=2", so the section always wins.
    if (!node->is_object()) *node = Tree::object();
    node = &(*node)[key];
  }
  *node = value;
}

// Always returns at least one part: "" gives [""], and "a..b" gives ["a", "", "b"]. An empty part
// becomes an empty key.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

constexpr std::string_view kEncPrefix = "ENC(";
constexpr std::string_view kEncSuffix = ")";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  // Entries without "=" are skipped. The split is at the first "=", so the value may itself
  // contain "=".
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::string FormatOf(std::string_view name) {
  auto slash = name.rfind('/');
  // Only the last path segment counts: "conf/app.yaml" gives "yaml", while "a.b/config" gives "".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

common::Result<Tree> ParseDocument(std::string_view key, std::string_view format,
                                   std::string_view bytes) {
  if (format == "json") return ParseJson(bytes);
  if (format == "yaml") return ParseYaml(bytes);
  if (format == "xml") return ParseXml(bytes);
  return common::Errorf("unsupported key: %s format: %s", key, format);
}

common::Result<Tree> ReadFileTree(const std::string& path) {
  std::string format = FormatOf(path);
  // The format is checked before the file is opened, so a path with an unsupported extension fails
  // without touching the file system.
  if (format != "json" && format != "yaml" && format != "xml") {
    return common::Errorf("unsupported key: %s format: %s", path, format);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only bad() is tested after the read, because reading to the end normally sets eof and may set
  // fail.
  if (in.bad()) return common::Errorf("read %s: %s", path, std::strerror(errno));
  auto tree = ParseDocument(path, format, bytes.str());
  if (!tree.ok()) return common::Errorf("parse %s: %s", path, tree.error().Error());
  return tree;
}

Tree EnvironmentTree(const Environment& env, bool drop_leading_underscore) {
  // Sorted by name so that a variable naming a section and one naming a key inside it always
  // settle the same way, whatever order the process environment lists them in.
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(env.size());
  for (const auto& [name, value] : env) {
    std::string_view key = name;
    // Only one underscore is dropped, so "__A" becomes "_A". A name that is just "_" becomes empty
    // and is skipped.
    if (drop_leading_underscore && !key.empty() && key.front() == '_') key.remove_prefix(1);
    if (key.empty()) continue;
    sorted.emplace_back(std::string(key), value);
  }
  // The sort is stable, so two variables that become the same name (e.g. "_A" and "A") keep their
  // environment order, and the later one wins in SetPath.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Tree tree = Tree::object();
  for (const auto& [name, value] : sorted) SetPath(tree, Split(name, '.'), value);
  return tree;
}

void MergeTree(Tree& into, const Tree& from) {
  // Arrays, texts and nulls from `from` replace the target outright, and so does a section that
  // lands on a non-section. Lists are never merged element by element.
  if (!from.is_object() || !into.is_object()) {
    into = from;
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    auto existing = into.find(it.key());
    if (existing == into.end()) {
      into[it.key()] = it.value();
    } else {
      // Keys present in both trees are merged recursively. Keys found only in `into` are kept.
      MergeTree(*existing, it.value());
    }
  }
}

void ResolveEncoded(Tree& tree) {
  if (tree.is_object() || tree.is_array()) {
    for (auto& child : tree) ResolveEncoded(child);
    return;
  }
  if (!tree.is_string()) return;
  const auto& text = tree.get_ref<const std::string&>();
  std::string_view view(text);
  // The size check excludes texts shorter than "ENC()". "ENC()" itself decodes to an empty text.
  if (view.size() < kEncPrefix.size() + kEncSuffix.size() || !view.starts_with(kEncPrefix) ||
      !view.ends_with(kEncSuffix)) {
    return;
  }
  view.remove_prefix(kEncPrefix.size());
  view.remove_suffix(kEncSuffix.size());
  // `view` still points into the old text, but it is read fully by DecodeBase64Prefix before the
  // assignment replaces it.
  tree = DecodeBase64Prefix(view);
}

std::string DecodeBase64Prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> group{};
  size_t filled = 0;
  size_t i = 0;
  auto next_significant = [&]() -> int {
    // Returns the next character that is not a line break, or -1 at the end.
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (i == text.size()) return -1;
    return static_cast<unsigned char>(text[i++]);
  };
  while (true) {
    int c = next_significant();
    // Each full group of four characters yields three bytes. With 1 to 3 characters left over at
    // the end, those bytes are lost.
    if (c < 0) return out;  // an incomplete last group is dropped
    if (c == '=') {
      // Padding is only valid as "xx==" or "xxx=", and nothing may follow it.
      if (filled < 2) return out;
      // With two characters, the second "=" is required and one byte is produced. With three, one
      // "=" gives two bytes. Anything after the padding is never read.
      if (filled == 2 && next_significant() != '=') return out;
      unsigned bits = (static_cast<unsigned>(group[0]) << 18) |
                      (static_cast<unsigned>(group[1]) << 12) |
                      (filled == 3 ? static_cast<unsigned>(group[2]) << 6 : 0u);
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      if (filled == 3) out.push_back(static_cast<char>((bits >> 8) & 0xff));
      return out;
    }
    int value = Base64Value(static_cast<char>(c));
    // A character outside the alphabet ends decoding, keeping only the bytes of complete groups
    // before it.
    if (value < 0) return out;
    group[filled++] = value;
    if (filled == 4) {
      unsigned bits = (static_cast<unsigned>(group[0]) << 18) |
                      (static_cast<unsigned>(group[1]) << 12) |
                      (static_cast<unsigned>(group[2]) << 6) | static_cast<unsigned>(group[3]);
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      filled = 0;
    }
  }
}

SettingsStore& SettingsStore::Process() {
  // The function-local static is initialised once even under concurrent first calls. Leaking it
  // keeps it usable during exit.
  static SettingsStore* store = new SettingsStore();  // never destroyed: read until exit
  return *store;
}

void SettingsStore::Merge(const Tree& tree) {
  service::logger::internal::MutexLock lock(&mu_);
  MergeTree(tree_, tree);
}

// Returns a copy under the lock, so callers can use it while other threads merge.
Tree SettingsStore::Snapshot() const {
  service::logger::internal::MutexLock lock(&mu_);
  return tree_;
}

}  // namespace service::config
