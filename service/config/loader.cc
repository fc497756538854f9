/*
 * Builds the settings tree behind each scan. Sources are merged in priority order, encoded texts
 * are resolved, and the result is merged into the chosen store, whose whole content is returned
 * for decoding. Unset options fall back to the process store and the process environment.
 */
#include "service/config/loader.h"

namespace service::config::internal {
namespace {

SettingsStore& StoreOf(const ScanOptions& options) {
  return options.store != nullptr ? *options.store : SettingsStore::Process();
}

Environment EnvironmentOf(const ScanOptions& options) {
  return options.env.has_value() ? *options.env : ProcessEnvironment();
}

// Resolves the merged sources and hands back everything the store holds afterwards.
Tree Commit(Tree merged, const ScanOptions& options) {
  ResolveEncoded(merged);
  SettingsStore& store = StoreOf(options);
  store.Merge(merged);
  return store.Snapshot();
}

}  // namespace

common::Result<Tree> LoadLocal(const std::string& path, const ScanOptions& options) {
  auto file = ReadFileTree(path);
  if (!file.ok()) return common::Errorf("config local load err, %s", file.error().Error());
  Tree merged = std::move(file).value();
  // The environment is merged last, so a variable spelled exactly like a file key replaces it.
  MergeTree(merged, EnvironmentTree(EnvironmentOf(options), /*drop_leading_underscore=*/false));
  return Commit(std::move(merged), options);
}

common::Result<Tree> LoadWithDocuments(const std::vector<Document>& documents,
                                       const std::string& path, const ScanOptions& options) {
  Tree merged = Tree::object();
  for (const auto& document : documents) {
    std::string format = FormatOf(document.key);
    if (format.empty()) continue;  // not a document the record can read
    auto tree = ParseDocument(document.key, format, document.bytes);
    if (!tree.ok()) {
      // An unsupported format's error already names the key, so only parser errors get the key
      // added here.
      if (format != "json" && format != "yaml" && format != "xml") {
        return common::Errorf("config load err, %s", tree.error().Error());
      }
      return common::Errorf("config load err, parse etcd key %s: %s", document.key,
                            tree.error().Error());
    }
    MergeTree(merged, *tree);
  }
  // The file is merged after every document and the environment after the file, so the environment
  // wins over the file, which wins over documents; later documents win over earlier ones.
  auto file = ReadFileTree(path);
  if (!file.ok()) return common::Errorf("config load err, %s", file.error().Error());
  MergeTree(merged, *file);
  MergeTree(merged, EnvironmentTree(EnvironmentOf(options), /*drop_leading_underscore=*/true));
  return Commit(std::move(merged), options);
}

common::Status CheckEtcdKey(const std::string& etcd_key) {
  if (etcd_key.empty()) return common::PlainError("get etcd config err, path invalid");
  return common::OkStatus();
}

}  // namespace service::config::internal
