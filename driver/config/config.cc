/*
 * Builds the driver configuration record and keeps one process-wide copy of it. Load scans the
 * file and the environment into a fresh record, then the etcd documents, and then fills in the
 * default timeout. MustLoad runs Load once and stores the result, ending the process on failure.
 * Get and PrintWithJSON read the stored record.
 */
#include "driver/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "common/json.h"

#include "service/config/mask.h"

namespace driver::config {
namespace {

Config& Record() {
  static Config* record = new Config();  // never destroyed: read until exit
  return *record;
}

}  // namespace

common::Result<Config> Load(const std::string& path, const LoadOptions& options) {
  service::config::ScanOptions scan{options.env, options.store};
  Config record;
  SVC_RETURN_IF_ERROR(service::config::ScanFile(path, record, scan));
  // Must follow the file scan: the etcd document name and endpoints are taken from the record that
  // the file scan has just filled.
  SVC_RETURN_IF_ERROR(service::config::Scan(path, record.App.EtcdConfig, record.App.Etcd,
                                            options.etcd_reader, record, scan));
  // An unset timeout and an explicit 0 both become 60 seconds.
  if (record.Service.Timeout == 0) record.Service.Timeout = kDefaultServiceTimeout;
  return record;
}

void MustLoad(const std::string& path, service::config::DocumentReader etcd_reader) {
  static std::once_flag once;
  // Later or concurrent calls return without loading again; the etcd_reader passed to them is
  // ignored.
  std::call_once(once, [&] {
    LoadOptions options;
    options.etcd_reader = std::move(etcd_reader);
    auto loaded = Load(path, options);
    if (!loaded.ok()) {
      PrintStartupError(loaded.error().Error());
      std::exit(1);
    }
    // Runs only after a successful load, so Get sees either zero values or a complete record,
    // never a partial one.
    Record() = std::move(loaded).value();
  });
}

const Config& Get() { return Record(); }

void PrintWithJSON() { PrintWithJSON(Get(), std::cout); }

void PrintWithJSON(const Config& config, std::ostream& out) {
  if (!config.App.PrintConfig) return;
  auto text = common::json::Marshal(service::config::ToMaskedJson(config),
                                    common::json::EncodeOptions{.indent = 1});
  if (!text.ok()) {
    out << "[CONFIG] JSON marshal error: " << text.error().Error() << '\n';
  } else {
    out << *text << '\n';
  }
  out.flush();
}

void PrintStartupError(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace driver::config
