#include "service/logger/logger.h"

#include <cstdio>
#include <mutex>

// Interim writer: text form on standard error. Replaced by the configurable logger.

namespace service::logger {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
std::string g_version;
std::mutex g_write_mu;
}  // namespace

common::Result<Cleanup> NewLogger(const LogConfig& config) {
  g_level.store(config.Level);
  return Cleanup([] {});
}

void SetVersion(std::string version) { g_version = std::move(version); }
const std::string& Version() { return g_version; }

bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(); }

void Write(Level level, const Fields& fields, std::string_view message) {
  static const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  std::string line = std::string("level=") + kNames[static_cast<int>(level)] + " msg=\"" +
                     std::string(message) + "\"";
  for (const auto& [k, v] : fields) line += " " + k + "=" + v;
  std::lock_guard lock(g_write_mu);
  std::fprintf(stderr, "%s\n", line.c_str());
}

Entry Entry::WithField(std::string key, std::string value) const {
  Fields f = fields_;
  f[std::move(key)] = std::move(value);
  return Entry(std::move(f));
}

Entry WithContext(const common::Context& ctx) {
  Fields f{{"version", g_version}};
  if (!ctx.TraceId().empty()) f["trace_id"] = ctx.TraceId();
  if (!ctx.UserId().empty()) f["user_id"] = ctx.UserId();
  if (!ctx.Tag().empty()) f["tag"] = ctx.Tag();
  if (ctx.Stack()) f["stack"] = ctx.Stack()->Verbose();
  return Entry(std::move(f));
}

void Debugln(std::string_view m) { if (Enabled(Level::kDebug)) Write(Level::kDebug, {}, m); }
void Warnln(std::string_view m) { if (Enabled(Level::kWarn)) Write(Level::kWarn, {}, m); }
void Errorln(std::string_view m) { if (Enabled(Level::kError)) Write(Level::kError, {}, m); }

std::string NewTraceID() { return "trace-id-0"; }

}  // namespace service::logger
