#pragma once

// The driver service's configuration record: the service library's section `App` plus the
// driver's own sections. It is loaded once per process by MustLoad before anything else runs
// and is read-only afterwards, so readers take it by const reference without locking. Objects
// receive their own sub-sections, never the whole record.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

#include "service/config/config.h"
#include "service/config/fields.h"
#include "service/config/loader.h"

namespace driver::config {

// Operation: the operations backend. Empty values are kept as they are; the backend client
// applies its own defaults ("http", the backend's service address on port 10088).
struct OperationConfig {
  std::string Schema;      // URL scheme
  std::string Host;        // host:port
  std::string PrivateKey;  // secret: PEM of the PKCS#1 RSA key that signs requests
};

// Service: driver-service behaviour.
struct ServiceConfig {
  int64_t Timeout = 0;               // seconds per scheduled reload run; 0 becomes 60 on load
  bool CloseLogWithService = false;  // skip the platform audit entry of "service" requests
  bool CloseDriverInstruct = false;  // store no instructs and ignore drivers' instruct logs
};

struct Config {
  service::config::Config App;
  OperationConfig Operation;
  ServiceConfig Service;
};

inline constexpr int64_t kDefaultServiceTimeout = 60;

void VisitFields(service::config::RecordOf<OperationConfig> auto& c, auto&& v) {
  v("Schema", c.Schema);
  v("Host", c.Host);
  v("PrivateKey", c.PrivateKey);
}

void VisitFields(service::config::RecordOf<ServiceConfig> auto& c, auto&& v) {
  v("Timeout", c.Timeout);
  v("CloseLogWithService", c.CloseLogWithService);
  v("CloseDriverInstruct", c.CloseDriverInstruct);
}

void VisitFields(service::config::RecordOf<Config> auto& c, auto&& v) {
  v("App", c.App);
  v("Operation", c.Operation);
  v("Service", c.Service);
}

struct LoadOptions {
  // Variables to read; the process environment when absent.
  std::optional<service::config::Environment> env;
  // Settings store to merge into; the process-wide store when null.
  service::config::SettingsStore* store = nullptr;
  // Reads configuration documents from etcd. Until one is given, etcd contributes no
  // documents (the file and the environment still load, and an empty App.EtcdConfig with etcd
  // endpoints still fails).
  service::config::DocumentReader etcd_reader;
};

// Loads the record from the file, the environment and (with App.Etcd endpoints) etcd, and
// applies the defaults. Does not touch the process-wide record.
common::Result<Config> Load(const std::string& path, const LoadOptions& options = {});

// Loads the process-wide record once; later calls do nothing. On failure writes the cause on
// standard error after a date-time prefix and ends the process with status 1.
void MustLoad(const std::string& path, service::config::DocumentReader etcd_reader = {});

// The process-wide record (zero values before MustLoad).
const Config& Get();

// Writes the record as indented JSON with secrets masked, when App.PrintConfig is set.
void PrintWithJSON();
void PrintWithJSON(const Config& config, std::ostream& out);

// Writes "2006/01/02 15:04:05 <text>" (local time) and a line break on standard error: the form
// of start-up failures printed before logging is configured.
void PrintStartupError(std::string_view text);

}  // namespace driver::config
