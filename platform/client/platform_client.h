#pragma once

// PlatformClient: the operations of the platform's core services, flow service and flow engine
// that this service calls. It is the seam between the service's layers and the gRPC client
// (GrpcPlatformClient, built by NewClient): tests hand the layers a fake instead. Every method
// may be called from any thread at once and blocks until the remote answers, the caller's
// context ends or the client's per-call timeout passes.
//
// Arguments are checked first and fail with the texts below, before anything is sent. A remote
// answer with status false is always an error. JSON results are decoded into the caller's record
// through a JsonOut; a null JsonOut skips decoding.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

namespace platform {

// Error texts of the client. Texts with %s take the cause's text.
inline constexpr const char* kErrEmptyTable = "表为空";
inline constexpr const char* kErrEmptyId = "id为空";
inline constexpr const char* kErrEmptyRecordId = "记录id为空";
inline constexpr const char* kErrEmptyInsertData = "插入数据为空";
inline constexpr const char* kErrMarshalInsertData = "marshal 插入数据为空";
inline constexpr const char* kErrEmptyUpdateData = "更新数据为空";
inline constexpr const char* kErrMarshalUpdateData = "marshal 更新数据为空";
inline constexpr const char* kErrMarshalFlowUpdate = "序列化更新数据为空";
inline constexpr const char* kErrEmptyGroupId = "groupId is empty";
inline constexpr const char* kErrMarshalQuery = "序列化查询参数为空, %s";
inline constexpr const char* kErrMarshalVariables = "序列化变量错误,%s";
inline constexpr const char* kErrGetClient = "获取客户端错误,%s";
inline constexpr const char* kErrNilClient = "客户端是空";
inline constexpr const char* kErrRequest = "请求错误, %s";
inline constexpr const char* kErrNotSuccess = "响应不成功, %s";
inline constexpr const char* kErrDecodeResult = "解析请求结果错误, %s";
inline constexpr const char* kErrRunFlow = "流程执行错误,%s";
inline constexpr const char* kErrUnknownKeyType = "未知ak、sk类型";
inline constexpr const char* kErrTokenNotSuccess = "响应不成功, %s %s";
inline constexpr const char* kErrDecodeToken = "解析 token 请求结果错误, %s";

// Where a JSON result goes: a pointer to any record the project's codec can decode, or nothing.
// Holds the pointer only; the record must outlive the call.
class JsonOut {
 public:
  JsonOut() = default;
  JsonOut(std::nullptr_t) {}  // NOLINT: implicit, so callers can pass nullptr
  template <class T>
  JsonOut(T* target)  // NOLINT: implicit, so callers pass &record
      : target_(target), decode_(target == nullptr ? nullptr : &DecodeInto<T>) {}

  bool empty() const { return decode_ == nullptr; }
  // Decodes `bytes` into the record; a null JsonOut accepts anything.
  common::Status Decode(std::string_view bytes) const {
    if (decode_ == nullptr) return common::OkStatus();
    return decode_(target_, bytes);
  }

 private:
  template <class T>
  static common::Status DecodeInto(void* target, std::string_view bytes) {
    return common::json::Unmarshal(bytes, *static_cast<T*>(target));
  }

  void* target_ = nullptr;
  common::Status (*decode_)(void*, std::string_view) = nullptr;
};

// The flow engine's answer to Run.
struct RunResult {
  std::string job;
};

class PlatformClient {
 public:
  virtual ~PlatformClient() = default;

  // core /core.UserService/Query: the users matching the query option.
  virtual common::Status QueryUser(const common::Context& ctx, std::string_view project,
                                   const common::json::Value& query, JsonOut result) = 0;
  // core /core.UserService/Get: one user; returns the raw JSON as well.
  virtual common::Result<std::string> GetUser(const common::Context& ctx, std::string_view project,
                                              std::string_view id, JsonOut result) = 0;
  // core /core.LogService/Create: an audit-log entry; the result is {"InsertedID": id}.
  virtual common::Status CreateLog(const common::Context& ctx, std::string_view project,
                                   const common::json::Value& data, JsonOut result) = 0;
  // core /core.TableSchemaService/Get: one table schema; returns the raw JSON as well.
  virtual common::Result<std::string> GetTableSchema(const common::Context& ctx,
                                                     std::string_view project, std::string_view id,
                                                     JsonOut result) = 0;
  // core /core.TableSchemaService/QueryDeviceByDriverAndGroup: the tables of a driver type and
  // group with their device configurations and devices. Only the group must be given.
  virtual common::Status QueryTableSchemaDeviceByDriverAndGroup(const common::Context& ctx,
                                                                std::string_view project,
                                                                std::string_view driver_id,
                                                                std::string_view group_id,
                                                                JsonOut result) = 0;
  // core /core.TableDataService/Query: records of a table matching the query option.
  virtual common::Status QueryTableData(const common::Context& ctx, std::string_view project,
                                        std::string_view table, const common::json::Value& query,
                                        JsonOut result) = 0;
  // core /core.TableDataService/QueryByTableId: records of a table given by id.
  virtual common::Status QueryTableDataByTableId(const common::Context& ctx,
                                                 std::string_view project,
                                                 std::string_view table_id,
                                                 const common::json::Value& query,
                                                 JsonOut result) = 0;
  // core /core.TableDataService/Get: one record; returns the raw JSON as well.
  virtual common::Result<std::string> GetTableData(const common::Context& ctx,
                                                   std::string_view project, std::string_view table,
                                                   std::string_view id, JsonOut result) = 0;
  // core /core.TableDataService/Update: changes one record. A null `data` is "no data".
  virtual common::Status UpdateTableData(const common::Context& ctx, std::string_view project,
                                         std::string_view table, std::string_view id,
                                         const common::json::Value& data, JsonOut result) = 0;
  // core /core.DeptService/Get: one department.
  virtual common::Status GetDept(const common::Context& ctx, std::string_view project,
                                 std::string_view id, JsonOut result) = 0;
  // core /core.SystemVariableService/Get: one system variable.
  virtual common::Status GetSystemVariable(const common::Context& ctx, std::string_view project,
                                           std::string_view id, JsonOut result) = 0;
  // flow /flow.FlowService/Query: flows matching the query option; returns the remote count.
  // Remote failures are error records (status 400, the remote code).
  virtual common::Result<int64_t> QueryFlow(const common::Context& ctx, std::string_view project,
                                            const common::json::Value& query, JsonOut result) = 0;
  // flow /flow.FlowService/Update: changes one flow. Remote failures as for QueryFlow.
  virtual common::Status UpdateFlow(const common::Context& ctx, std::string_view project,
                                    std::string_view id, const common::json::Value& data,
                                    JsonOut result) = 0;
  // flow-engine /engine.EngineService/Run: starts a flow. `variables` is sent as a JSON object;
  // the project goes out unchanged, even when empty.
  virtual common::Result<RunResult> Run(const common::Context& ctx, std::string_view project,
                                        std::string_view config, std::string_view element,
                                        const common::json::Value& variables) = 0;
};

}  // namespace platform
