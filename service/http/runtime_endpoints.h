#pragma once

// Runtime endpoints: GET routes under /driver/debug/ that show how the running process is doing
// (build, uptime, threads, memory, open connections and driver streams) and take CPU profiles.
// The host registers them first, before any middleware, so they carry none (no trace id, no
// token check).
//
// Handlers run on the HTTP worker pool. The callbacks in RuntimeInfo are called from those
// threads at any time and must be safe for that; whatever they read must outlive the router.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/http/router.h"

namespace service::http {

inline constexpr const char* kRuntimePrefix = "/driver/debug/";
inline constexpr int kProfileDefaultSeconds = 10;
inline constexpr int kProfileMaxSeconds = 60;

struct RuntimeInfo {
  std::string version;     // service version text
  std::string build_type;  // empty: the build type this library was compiled with
  // When the service started; the epoch means "when the endpoints were registered".
  std::chrono::system_clock::time_point start_time{};
  // HTTP connections open now; absent answers null.
  std::function<int64_t()> open_connections;
  // Driver streams open now (reported by the driver layer); absent answers null.
  std::function<int64_t()> open_streams;
};

// Adds:
//   build        {"version","buildType","compiler","startTime"}
//   uptime       {"startTime","uptimeSeconds"}
//   threads      {"threads"}
//   memory       {"vmRSS","vmHWM" (bytes), "heap": {...} (glibc allocator totals)}
//   connections  {"httpConnections","driverStreams"}
//   pprof/profile?seconds=N  CPU profile (gperftools format), N in 1..60, default 10, one at a
//                            time; 501 when the build has no profiler
//   pprof/heap   allocator statistics as text (tcmalloc's when the process runs on it, else the
//                glibc allocator's XML report)
void RegisterRuntimeEndpoints(Router& router, RuntimeInfo info);

// Whether this build can take CPU profiles.
bool CpuProfilerAvailable();

}  // namespace service::http
