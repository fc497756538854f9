#pragma once

// Simulator: one gRPC server playing the platform's core, spm, flow and flow-engine services
// from a JSON fixture, for tests (in process) and for the local run (the platform_sim program).
// It announces itself in etcd under every platform service name, as a platform service does, so
// the service's platform client finds it through the registry.
//
// Tests steer it: Script makes a method answer with status false, fail with a gRPC status, send
// other result bytes or wait first; every call is recorded (method, project and authorization
// headers, request as JSON). All methods are thread-safe. Stop (or destruction) deregisters and
// shuts the server down.
//
// Fixture (JSON object; every member optional):
//   "tokens":  [{"ak", "sk", "accessToken", "expiresAt" (Unix s) | "expiresIn" (s)}]
//   "users", "departments", "systemVariables", "flows": arrays of objects with "id"
//   "tables":  [{"id", "title", "device": {"driver", "groupId", "settings", "tags", "commands",
//               "events"}, ...}]
//   "records": {"<table id>": [{"id", "name", "_settings": {"device": {...}}, "disable", "off"}]}
//   "faults":  {"<method>": script (see MethodScript::FromJson)}
// Each issued access token is "<accessToken>-<n>", n counting issued tokens from 1.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace platform_sim {

// Method names as gRPC spells them.
inline constexpr const char* kSpmGetToken = "/spm.UserService/GetToken";
inline constexpr const char* kAppGetToken = "/core.AppService/GetToken";
inline constexpr const char* kUserQuery = "/core.UserService/Query";
inline constexpr const char* kUserGet = "/core.UserService/Get";
inline constexpr const char* kLogCreate = "/core.LogService/Create";
inline constexpr const char* kTableSchemaGet = "/core.TableSchemaService/Get";
inline constexpr const char* kTableSchemaQueryDevice =
    "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
inline constexpr const char* kTableDataQuery = "/core.TableDataService/Query";
inline constexpr const char* kTableDataQueryByTableId = "/core.TableDataService/QueryByTableId";
inline constexpr const char* kTableDataGet = "/core.TableDataService/Get";
inline constexpr const char* kTableDataUpdate = "/core.TableDataService/Update";
inline constexpr const char* kDeptGet = "/core.DeptService/Get";
inline constexpr const char* kSystemVariableGet = "/core.SystemVariableService/Get";
inline constexpr const char* kFlowQuery = "/flow.FlowService/Query";
inline constexpr const char* kFlowUpdate = "/flow.FlowService/Update";
inline constexpr const char* kEngineRun = "/engine.EngineService/Run";

// The names the simulator registers under.
inline const std::vector<std::string>& AllServiceNames() {
  static const std::vector<std::string> names = {"spm",    "core",         "flow",        "warning",
                                                 "driver", "data-service", "flow-engine", "report"};
  return names;
}

// How one method behaves instead of (or before) answering from the fixture.
struct MethodScript {
  std::chrono::milliseconds delay{0};  // wait before answering (ends early if the call ends)
  // Answer with status false and these texts.
  bool fail = false;
  int32_t code = 400;
  std::string info;
  std::string detail;
  // End the call with this gRPC status code (non-zero) and message.
  int grpc_code = 0;
  std::string grpc_message;
  // Answer with status true and these result bytes instead of the fixture's.
  std::optional<std::string> result;
  int times = -1;  // calls it applies to; -1 for every call

  // {"delayMs", "fail", "code", "info", "detail", "grpcCode", "grpcMessage", "result", "times"}
  static common::Result<MethodScript> FromJson(const nlohmann::json& value);
};

struct RecordedCall {
  std::string method;
  bool has_project = false;  // "x-request-project" was sent
  std::string project;
  std::string authorization;
  // The request with JSON payload fields embedded as values, e.g. {"id":"t1"} or
  // {"table":"t1","query":{"filter":{}}}.
  nlohmann::json request;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // Registration: none when no endpoint is given.
  std::vector<std::string> etcd_endpoints;
  std::string registry_prefix = "/microservices";
  std::vector<std::string> names = AllServiceNames();
  std::map<std::string, std::string> metadata;  // instance metadata
  std::string instance_id;                      // empty: a random id
  int64_t lease_ttl_seconds = 15;
  // Off for long runs (benchmarks), where the record would grow without bound.
  bool record_calls = true;
};

class Simulator {
 public:
  // Loads the fixture, starts serving and registers. Fails when the fixture is malformed, the
  // port cannot be bound or etcd does not accept the registration.
  static common::Result<std::unique_ptr<Simulator>> Start(Options options, nlohmann::json fixture);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int port() const;
  std::string address() const;  // host:port
  const std::string& instance_id() const;

  // Replaces the fixture (its "faults" replace every script).
  common::Status LoadFixture(nlohmann::json fixture);

  void Script(const std::string& method, MethodScript script);
  void ClearScripts();

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsOf(const std::string& method) const;
  void ClearCalls();
  void SetRecordCalls(bool record);
  // Audit-log entries received by LogService.Create.
  std::vector<nlohmann::json> Logs() const;

  // Removes the registration (revokes the lease); serving goes on.
  common::Status Deregister();
  // Deregisters and stops serving; waits for calls in flight (bounded by their scripts).
  void Stop();

  class Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform_sim
