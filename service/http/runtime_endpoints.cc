/*
 * Registers read-only diagnostic GET routes under kRuntimePrefix. It serves build facts and uptime
 * from a RuntimeInfo snapshot, thread count and memory from /proc/self/status and glibc's
 * mallinfo2, and connection counters from optional callbacks. A CPU profile comes through
 * gperftools when built with it. Heap statistics come from tcmalloc when its symbol is present,
 * else from glibc's malloc_info. The RuntimeInfo is moved into one shared const object captured by
 * the handlers that need it, and every route is added through a router group, so it carries the
 * router middlewares in force at the time of this call.
 */
#include "service/http/runtime_endpoints.h"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#ifdef SVC_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

#include "common/format.h"
#include "common/json.h"
#include "common/timetext.h"

#include "service/http/respond.h"

#ifndef SVC_BUILD_TYPE
// Used by RegisterRuntimeEndpoints only when the caller gave no build type.
#define SVC_BUILD_TYPE ""
#endif

// Present only when the process runs on tcmalloc (linked or preloaded); the weak reference
// stays null otherwise, so nothing here forces that allocator on the service.
extern "C" void MallocExtension_GetStats(char* buffer, int buffer_length) __attribute__((weak));

namespace service::http {

namespace {

using common::json::Ordered;
constexpr std::string_view kText = "text/plain; charset=utf-8";

void WriteJson(Ctx& c, const Ordered& value) {
  c.Write(200, kJsonContentType, common::json::Encode(value));
}

// An absent callback is reported as JSON null rather than zero, so the two can be told apart.
Ordered Optional(const std::function<int64_t()>& read) {
  if (!read) return nullptr;
  return read();
}

// A "Name:   123 kB" line of /proc/self/status, as a number (kB values in bytes).
std::optional<int64_t> ProcStatus(std::string_view key) {
  // A missing file and a missing key both end in nullopt.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed directly by ':', so the key "Vm" never matches a "VmRSS" line.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != ':') {
      continue;
    }
    try {
      size_t used = 0;
      std::string rest = line.substr(key.size() + 1);
      // stoll skips the tab and spaces after the colon, and used marks the end of the digits,
      // where the unit is looked for: "VmRSS:\t  2048 kB" gives 2048 * 1024 = 2097152, and
      // "Threads:\t7" gives 7.
      int64_t value = std::stoll(rest, &used);
      if (rest.find("kB", used) != std::string::npos) value *= 1024;
      return value;
    } catch (const std::exception&) {
      // A line with the key but no number also gives nullopt.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Ordered OrNull(std::optional<int64_t> value) {
  if (!value) return nullptr;
  return *value;
}

std::string Compiler() {
#if defined(__clang__)
  // String-literal concatenation with the compiler's own version macro.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string GlibcHeapReport() {
  char* data = nullptr;
  size_t size = 0;
  // open_memstream collects malloc_info's XML in a growing buffer. data and size are valid only
  // after fclose, which is why the copy comes after it.
  FILE* stream = open_memstream(&data, &size);
  if (stream == nullptr) return "malloc_info unavailable\n";
  malloc_info(0, stream);
  std::fclose(stream);
  std::string text(data, size);
  free(data);  // NOLINT: open_memstream's buffer belongs to the C allocator
  return text;
}

// The profiler is process-wide: one profile at a time.
std::atomic<bool> profiling{false};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<int> ParseSeconds(const std::string& text) {
  // No parameter means the default. More than two characters is rejected before parsing, so the
  // value never exceeds 99. It must then lie in 1..kProfileMaxSeconds: "07" gives 7, while "100"
  // and "-5" are rejected.
  if (text.empty()) return kProfileDefaultSeconds;
  if (text.size() > 2) return std::nullopt;
  int value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
  }
  if (value < 1 || value > kProfileMaxSeconds) return std::nullopt;
  return value;
}

void Profile(Ctx& c) {
  auto seconds = ParseSeconds(c.Query("seconds"));
  if (!seconds) {
    c.Write(400, kText,
            common::Sprintf("seconds must be a whole number from 1 to %d\n", kProfileMaxSeconds));
    return;
  }
  if (!CpuProfilerAvailable()) {
    c.Write(501, kText, "cpu profiling is not available in this build (no gperftools)\n");
    return;
  }
  // The exchange sets the flag and returns its old value, so among concurrent requests only the
  // first goes on; the others get 409.
  if (profiling.exchange(true)) {
    c.Write(409, kText, "a cpu profile is already being taken\n");
    return;
  }
  // Clears the flag on every return from here on, including the error answers below.
  struct Release {
    ~Release() { profiling = false; }
  } release;
#ifdef SVC_HAVE_GPERFTOOLS
  // The profile goes to a private temporary file: the name never comes from the request.
  const char* tmp = getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/driver-cpu-profile-XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates a file with a unique name. The descriptor is
  // closed because ProfilerStart opens the file by name.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    c.Write(500, kText, "cannot create a temporary file for the profile\n");
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    // The empty temporary file is removed when the profiler cannot start.
    unlink(path.c_str());
    c.Write(500, kText, "the cpu profiler could not start (is CPUPROFILE set?)\n");
    return;
  }
  // Stops early when the request's context ends (server timeout), keeping what was sampled.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  // Polls every 50 ms, so the answer follows the deadline or the end of the context by about that
  // much at most.
  while (std::chrono::steady_clock::now() < until && !c.context().Done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProfilerStop();
  // Read before unlinking; an unreadable file yields an empty profile body.
  std::string profile = ReadFile(path);
  unlink(path.c_str());
  c.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.Write(200, "application/octet-stream", std::move(profile));
#endif
}

void Heap(Ctx& c) {
  // The weak symbol is non-null only under tcmalloc, whose text report is preferred. Otherwise
  // glibc's XML report is sent with an XML content type.
  if (MallocExtension_GetStats != nullptr) {
    std::string buffer(64 * 1024, '\0');
    MallocExtension_GetStats(buffer.data(), static_cast<int>(buffer.size()));
    // The buffer was zero-filled, so the first NUL marks where the report ends.
    buffer.resize(buffer.find('\0'));
    c.Write(200, kText, std::move(buffer));
    return;
  }
  c.Write(200, "application/xml; charset=utf-8", GlibcHeapReport());
}

}  // namespace

bool CpuProfilerAvailable() {
#ifdef SVC_HAVE_GPERFTOOLS
  return true;
#else
  return false;
#endif
}

void RegisterRuntimeEndpoints(Router& router, RuntimeInfo info) {
  // A default-constructed time point means no start time was given, so the registration time is
  // used.
  if (info.start_time == std::chrono::system_clock::time_point{}) {
    info.start_time = std::chrono::system_clock::now();
  }
  if (info.build_type.empty()) info.build_type = SVC_BUILD_TYPE;
  // One immutable copy shared by the capturing handlers, alive as long as any route holding it.
  auto shared = std::make_shared<const RuntimeInfo>(std::move(info));
  auto g = router.Group(kRuntimePrefix);
  // One Swagger tag shared by every route registered here.
  const std::string tag = "运行状态";

  g.GET("build",
        [shared](Ctx& c) {
          WriteJson(c, Ordered{{"version", shared->version},
                               {"buildType", shared->build_type},
                               {"compiler", Compiler()},
                               {"startTime", common::FormatRFC3339(shared->start_time)}});
        },
        {"构建信息", tag, "", ""});
  g.GET("uptime",
        [shared](Ctx& c) {
          // Measured on the system clock, so a clock change shifts the reported uptime.
          auto up = std::chrono::system_clock::now() - shared->start_time;
          WriteJson(c, Ordered{{"startTime", common::FormatRFC3339(shared->start_time)},
                               {"uptimeSeconds",
                                std::chrono::duration_cast<std::chrono::seconds>(up).count()}});
        },
        {"运行时长", tag, "", ""});
  g.GET("threads",
        [](Ctx& c) {
          WriteJson(c, Ordered{{"threads", OrNull(ProcStatus("Threads"))}});
        },
        {"线程数", tag, "", ""});
  g.GET("memory",
        [](Ctx& c) {
          // glibc's counters, renamed: hblkhd is memory in mmapped blocks, uordblks is allocated,
          // fordblks is free, keepcost is the top chunk's releasable space, and ordblks is the
          // number of free chunks.
          struct mallinfo2 m = mallinfo2();
          Ordered heap{{"arena", m.arena},   {"mmapped", m.hblkhd},      {"inUse", m.uordblks},
                       {"free", m.fordblks}, {"releasable", m.keepcost}, {"freeChunks", m.ordblks}};
          WriteJson(c, Ordered{{"vmRSS", OrNull(ProcStatus("VmRSS"))},
                               {"vmHWM", OrNull(ProcStatus("VmHWM"))},
                               {"heap", std::move(heap)}});
        },
        {"内存用量", tag, "", ""});
  g.GET("connections",
        [shared](Ctx& c) {
          WriteJson(c, Ordered{{"httpConnections", Optional(shared->open_connections)},
                               {"driverStreams", Optional(shared->open_streams)}});
        },
        {"连接数", tag, "", ""});
  // Profile and Heap use no shared data, so they are passed as plain functions.
  g.GET("pprof/profile", Profile, {"CPU 采样", tag, "", ""});
  g.GET("pprof/heap", Heap, {"堆内存统计", tag, "", ""});
}

}  // namespace service::http
