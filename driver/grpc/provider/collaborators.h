#pragma once

// The services DriverProvider calls, as narrow seams. Each is held as a pointer that may be null
// while the module behind it does not exist yet; the call that needs it then answers a clear
// "not available yet" error. Implementations are called from worker threads, many at once, and
// must outlive the provider and its worker pool.

#include <string>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

#include "driver/grpc/provider/payloads.h"

namespace driver::provider {

inline constexpr const char* kInstancesUnavailable = "驱动实例服务尚未提供";
inline constexpr const char* kEventsUnavailable = "驱动事件服务尚未提供";
inline constexpr const char* kCommandLogsUnavailable = "指令日志服务尚未提供";
inline constexpr const char* kTablesUnavailable = "平台数据服务尚未提供";
inline constexpr const char* kCommandsUnavailable = "命令服务尚未提供";
inline constexpr const char* kAuthUnavailable = "认证服务尚未提供";

// What a start stream needs to know of its driver instance.
struct InstanceInfo {
  std::string Id;
  std::string GroupId;
};

// The driver-instance store: the instance whose id is `id` in the project.
class InstanceLookup {
 public:
  virtual ~InstanceLookup() = default;
  virtual common::Result<InstanceInfo> Get(const common::Context& ctx,
                                           const std::string& project_id,
                                           const std::string& id) = 0;
};

// The configuration push of an instance group to its connected driver services. May block for
// as long as the drivers take to answer (bounded by the round trips' own limit).
class Reloader {
 public:
  virtual ~Reloader() = default;
  virtual common::Status Reload(const common::Context& ctx, const std::string& location,
                                const std::string& project_id, const std::string& group_id) = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual common::Status Handler(const common::Context& ctx, const std::string& project_id,
                                 const DriverEvent& event) = 0;
};

class CommandLogSink {
 public:
  virtual ~CommandLogSink() = default;
  virtual common::Status Handler(const common::Context& ctx, const std::string& project_id,
                                 const Log& log) = 0;
};

// The platform's record update; answers the updated record as a JSON object.
class TableDataUpdater {
 public:
  virtual ~TableDataUpdater() = default;
  virtual common::Result<common::json::Value> UpdateTableData(const common::Context& ctx,
                                                              const std::string& project_id,
                                                              const std::string& table_id,
                                                              const std::string& id,
                                                              const common::json::Value& data) = 0;
};

// Commands of other platform services: one command, or a batch (whose answer is a text).
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual common::Result<common::json::Value> Run(const common::Context& ctx,
                                                  const std::string& request_type,
                                                  const std::string& request_addr,
                                                  const std::string& project_id,
                                                  const std::string& user_id,
                                                  const common::json::Value& command) = 0;
  virtual common::Result<std::string> BatchRun(const common::Context& ctx,
                                               const std::string& request_type,
                                               const std::string& request_addr,
                                               const std::string& user_id,
                                               const std::string& project_id,
                                               const common::json::Value& config) = 0;
};

}  // namespace driver::provider
