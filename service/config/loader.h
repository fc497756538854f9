#pragma once

// Loading a configuration record from its sources. A scan reads its sources in order, merges
// them into one tree (later sources win, sections are merged; keys compare with their letter
// case, so an environment variable overrides a file key only when spelled the same way),
// resolves "ENC(<base64>)" texts, merges the tree into a settings store and decodes the whole
// store into the record (decode.h). On failure the record is left unchanged.
//
//  - ScanFile: the file, then the environment ("App.Log.Level=5" sets App.Log.Level).
//  - ScanDocuments: documents (from etcd, in the order given), the file, then the environment
//    with one leading "_" dropped from each variable name. A document's format comes from its
//    key's last path segment; a key without an extension contributes nothing.
//  - Scan: the etcd seam. Without etcd endpoints it does nothing; otherwise it asks `reader`
//    for the documents under `etcd_key` and runs ScanDocuments.
//
// Loading happens once at start-up, on one thread; the functions may block on file reads.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

#include "service/config/config.h"
#include "service/config/decode.h"
#include "service/config/tree.h"

namespace service::config {

struct ScanOptions {
  // Variables to read; the process environment when absent.
  std::optional<Environment> env;
  // Store to merge into; the process-wide store when null.
  SettingsStore* store = nullptr;
};

// Reads every document whose key starts with `prefix`, in ascending key order. The etcd client
// supplies it; its errors (connection, read) are returned to the caller unchanged.
using DocumentReader = std::function<common::Result<std::vector<Document>>(
    const EtcdSettings& settings, const std::string& prefix)>;

namespace internal {

// The store's content after merging the file and the environment. Failures carry
// "config local load err, ".
common::Result<Tree> LoadLocal(const std::string& path, const ScanOptions& options);
// The store's content after merging the documents, the file and the environment. Failures carry
// "config load err, ".
common::Result<Tree> LoadWithDocuments(const std::vector<Document>& documents,
                                       const std::string& path, const ScanOptions& options);
// Fails with "get etcd config err, path invalid" for an empty key.
common::Status CheckEtcdKey(const std::string& etcd_key);

}  // namespace internal

template <class T>
common::Status ScanFile(const std::string& path, T& target, const ScanOptions& options = {}) {
  SVC_ASSIGN_OR_RETURN(Tree settings, internal::LoadLocal(path, options));
  auto status = DecodeTree(settings, target);
  if (!status.ok()) {
    return common::Errorf("config local scan err, decode settings from %s and the environment: %s",
                          path, status.error().Error());
  }
  return common::OkStatus();
}

template <class T>
common::Status ScanDocuments(const std::string& path, const std::vector<Document>& documents,
                             T& target, const ScanOptions& options = {}) {
  SVC_ASSIGN_OR_RETURN(Tree settings, internal::LoadWithDocuments(documents, path, options));
  auto status = DecodeTree(settings, target);
  if (!status.ok()) {
    return common::Errorf("config scan err, decode settings from etcd, %s and the environment: %s",
                          path, status.error().Error());
  }
  return common::OkStatus();
}

template <class T>
common::Status Scan(const std::string& path, const std::string& etcd_key, const EtcdSettings& etcd,
                    const DocumentReader& reader, T& target, const ScanOptions& options = {}) {
  if (etcd.Endpoints.empty()) return common::OkStatus();
  SVC_RETURN_IF_ERROR(internal::CheckEtcdKey(etcd_key));
  std::vector<Document> documents;
  if (reader) {
    SVC_ASSIGN_OR_RETURN(documents, reader(etcd, etcd_key));
  }
  return ScanDocuments(path, documents, target, options);
}

}  // namespace service::config
