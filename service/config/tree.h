#pragma once

// The generic side of configuration loading: documents and the environment become trees of
// sections, lists and texts; trees are merged in source order, encoded values are resolved and
// the result is kept in a settings store until it is decoded into a record (decode.h).
//
// Document formats, chosen by the text after the last "." of the document's name:
//  - "json": any JSON object.
//  - "yaml": a YAML mapping. Scalars stay texts (the decoder converts them to the field's type),
//    so "0123" is never read as a number; a plain ~, null or empty scalar is absent.
//  - "xml": the root element's name is ignored; its child elements are the top-level keys. An
//    element with child elements is a section; sibling elements of the same name form a list
//    (a single one is a single value, which the decoder accepts where a list is expected); an
//    element without child elements holds its text, trimmed of surrounding white space, and an
//    empty one is absent. Attributes, comments and processing instructions are ignored.
//      <config><App><ServerName>driver</ServerName>
//        <Redis><Addrs>a:6379</Addrs><Addrs>b:6379</Addrs></Redis></App></config>
//
// Everything here is a pure function except SettingsStore, which is safe from any thread.

#include <absl/base/thread_annotations.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

#include "service/logger/internal/mutex.h"

namespace service::config {

// Objects (sections), arrays (lists), texts, and numbers or booleans from JSON documents.
using Tree = nlohmann::json;

// One configuration document from a store such as etcd: its key names the format.
struct Document {
  std::string key;
  std::string bytes;
};

// (name, value) pairs in the order the process environment holds them.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment of this process.
Environment ProcessEnvironment();

// The text after the last "." of the last "/"-separated segment of `name`; empty without one.
std::string FormatOf(std::string_view name);

// Parses `bytes` in `format`. Any format other than json, yaml and xml fails with
// "unsupported key: <key> format: <format>"; a syntax error fails with the parser's cause. An
// empty document gives an empty section.
common::Result<Tree> ParseDocument(std::string_view key, std::string_view format,
                                   std::string_view bytes);

// Reads and parses a file, its format chosen by its name. A missing or unreadable file fails
// with a cause naming the path.
common::Result<Tree> ReadFileTree(const std::string& path);

// Every variable becomes the text at the key path given by splitting its name at ".". With
// `drop_leading_underscore` one leading "_" is removed from each name first.
Tree EnvironmentTree(const Environment& env, bool drop_leading_underscore);

// Merges `from` into `into` key path by key path: sections are merged, any other value of
// `from` replaces what `into` holds. Keys compare with their letter case.
void MergeTree(Tree& into, const Tree& from);

// Replaces every text "ENC(<base64>)" anywhere in the tree by the decoded bytes.
void ResolveEncoded(Tree& tree);

// Standard Base64 with padding. Decoding stops at the first fault (a character outside the
// alphabet, misplaced padding, an incomplete last group, anything after padding) and returns the
// bytes of the complete groups before it. Line breaks are skipped.
std::string DecodeBase64Prefix(std::string_view text);

// The merged settings of every scan so far. Later merges replace earlier values key path by
// key path; nothing is ever removed.
class SettingsStore {
 public:
  // The one store of the process, used by scans that are given no store of their own.
  static SettingsStore& Process();

  void Merge(const Tree& tree);
  Tree Snapshot() const;

 private:
  mutable service::logger::internal::Mutex mu_;
  Tree tree_ ABSL_GUARDED_BY(mu_) = Tree::object();
};

}  // namespace service::config
