#pragma once

// Driver: the driver-control object. It owns the in-memory state of the driver link (the
// registry of connected driver services and the error notes for them) and runs the request
// round trips on the drivers' streams. Later parts of the class (configuration push, commands,
// batches, scheduled reloads) join it here.
//
// Built once at start by the injector and lives until exit; every method may be called from
// many threads at once. A round trip blocks its calling thread until the driver answers or the
// caller's context ends, so it must not run on a gRPC or I/O thread; the *Async forms return at
// once and complete later, for callers that must not hold a thread per outstanding request.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

#include "service/executor/deadline_timer.h"

#include "driver/model/driver_error_registry.h"
#include "driver/model/driver_service_registry.h"

namespace driver::bll {

// Error codes of the round trips (status 400).
inline constexpr int kCodeSchemaFailed = 130010013;
inline constexpr int kCodeStreamMissing = 130010026;
inline constexpr int kCodeSendFailed = 130010027;
inline constexpr int kCodeAnswerTimeout = 130010028;
inline constexpr int kCodeBadEnvelope = 130010029;
inline constexpr int kCodeDriverFailed = 130010030;

inline constexpr const char* kStreamMissing = "服务为空";
inline constexpr const char* kAnswerTimeout = "发送grpc请求响应超时";
inline constexpr const char* kSchemaSendFailed = "请求错误, %s";
inline constexpr const char* kSchemaTimeout = "请求超时";
inline constexpr const char* kSchemaBadEnvelope = "序列化返回值错误, %s";
inline constexpr const char* kSchemaNotText = "返回数据格式非字符串";
inline constexpr const char* kInstancesUnavailable = "驱动实例服务尚未提供";

struct DriverOptions {
  // The longest a round trip waits for an answer when its caller's context has no deadline
  // (configuration pushes started by a driver's connection); the service's Service.Timeout.
  std::chrono::seconds default_wait = std::chrono::seconds(60);
};

// What Debug needs of a driver instance.
struct InstanceSummary {
  std::string Id;
  bool Disable = false;
};

// The instance store's group query: the group's instances whose run mode is not "node", in
// store order, or its error (for example 130030027 when the group has none).
class InstanceQuery {
 public:
  virtual ~InstanceQuery() = default;
  virtual common::Result<std::vector<InstanceSummary>> QueryOneOrClusterInstance(
      const common::Context& ctx, const std::string& project_id, const std::string& group_id) = 0;
};

class Driver {
 public:
  // `instances` may be null until the instance store exists; it must outlive the object.
  explicit Driver(DriverOptions options = {}, InstanceQuery* instances = nullptr);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The registry of connected driver services.
  model::DriverService& Service() { return service_; }
  // Errors noted for driver services, handed out by their health checks.
  model::DriverError& Error() { return error_; }

  // ---- Round trips (driver_grpc.cc) ----

  // The configuration schema of a driver type: asks any connected service of that type in the
  // project. Failures after the look-up are plain errors.
  common::Result<std::string> GrpcSchema(const common::Context& ctx, const std::string& project_id,
                                         const std::string& driver_id);
  // Pushes a configuration; the driver's result value is ignored.
  common::Status GrpcStart(const common::Context& ctx, const std::string& service_id,
                           std::string config);
  common::Result<common::json::Value> GrpcRun(const common::Context& ctx,
                                              const std::string& service_id,
                                              const std::string& table_id, const std::string& id,
                                              const std::string& serial_no, std::string command);
  common::Result<common::json::Value> GrpcWriteTag(
      const common::Context& ctx, const std::string& service_id, const std::string& table_id,
      const std::string& id, const std::string& serial_no, std::string command);
  common::Result<common::json::Value> GrpcBatchRun(
      const common::Context& ctx, const std::string& service_id, const std::string& table_id,
      const std::vector<std::string>& ids, const std::string& serial_no, std::string command);
  common::Result<common::json::Value> GrpcDebug(const common::Context& ctx,
                                                const std::string& service_id, std::string data);

  // The same round trips without blocking: `done` is called exactly once, with what the blocking
  // form would return (GrpcStartAsync: null on success). It runs on whichever thread ends the
  // round trip: this one (failures before or during the send), the stream's reader (the answer),
  // the deadline timer, or the thread that cancels `ctx`. It must not block; it may start the
  // next round trip.
  using Completion = std::function<void(common::Result<common::json::Value>)>;
  void GrpcStartAsync(const common::Context& ctx, const std::string& service_id, std::string config,
                      Completion done);
  void GrpcRunAsync(const common::Context& ctx, const std::string& service_id,
                    const std::string& table_id, const std::string& id,
                    const std::string& serial_no, std::string command, Completion done);
  void GrpcWriteTagAsync(const common::Context& ctx, const std::string& service_id,
                         const std::string& table_id, const std::string& id,
                         const std::string& serial_no, std::string command, Completion done);
  void GrpcBatchRunAsync(const common::Context& ctx, const std::string& service_id,
                         const std::string& table_id, const std::vector<std::string>& ids,
                         const std::string& serial_no, std::string command, Completion done);

  // GrpcSchema with its failure as 130010013.
  common::Result<std::string> Schema(const common::Context& ctx, const std::string& project_id,
                                     const std::string& driver_id);
  // Passes a debug request to the first enabled "one"/"cluster" instance of the group.
  common::Result<common::json::Value> Debug(const common::Context& ctx,
                                            const std::string& project_id,
                                            const std::string& group_id, std::string data);
  // The connected drivers of a project.
  std::vector<model::Driver> FindDrivers(const std::string& project_id) const;

 private:
  // When a round trip gives up: the context's deadline, bounded by options_.default_wait.
  std::chrono::system_clock::time_point Deadline(const common::Context& ctx) const;
  template <class Kind>
  void RoundTripAsync(const common::Context& ctx, const std::string& service_id,
                      typename Kind::Request request, Completion done);
  template <class Kind>
  common::Result<common::json::Value> RoundTrip(const common::Context& ctx,
                                                const std::string& service_id,
                                                typename Kind::Request request);

  const DriverOptions options_;
  InstanceQuery* const instances_;
  model::DriverService service_;
  model::DriverError error_;
  // Ends round trips at their deadlines. Last, so it is stopped first: its stop ends every
  // round trip still waiting while the registry they refer to still exists.
  service::executor::DeadlineTimer timer_{"driver-deadlines"};
};

}  // namespace driver::bll
