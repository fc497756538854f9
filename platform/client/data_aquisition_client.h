#pragma once

// DataAquisitionClient: the narrow facade over the platform client that the flow triggers and
// their caches use. It names what to read by a table name ("table", "user", "dept",
// "systemVariable", "flow") and adds its own text to every failure. A name it does not route
// leaves the result untouched and is no error. Holds the PlatformClient by reference, which must
// outlive it; thread-safe as the client is.

#include <cstdint>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

#include "platform/client/platform_client.h"

namespace platform {

// Table names of the facade.
inline constexpr const char* kTableTable = "table";
inline constexpr const char* kTableUser = "user";
inline constexpr const char* kTableDept = "dept";
inline constexpr const char* kTableSystemVariable = "systemVariable";
inline constexpr const char* kTableFlow = "flow";

// Failure texts; %s takes the cause's text.
inline constexpr const char* kErrFacadeTable = "调用工作表详情grpc错误,%s";
inline constexpr const char* kErrFacadeUser = "调用用户详情grpc错误,%s";
inline constexpr const char* kErrFacadeDept = "调用部门详情grpc错误,%s";
inline constexpr const char* kErrFacadeSystemVariable = "调用系统变量详情grpc错误,%s";
inline constexpr const char* kErrFacadeGetData = "调用工作表记录详情grpc错误,%s";
inline constexpr const char* kErrFacadeQueryFlow = "调用流程grpc错误,%s";
inline constexpr const char* kErrFacadeQueryData = "调用工作表记录grpc错误,%s";
inline constexpr const char* kErrFacadeUpdateFlow = "调用流程修改grpc错误,%s";

class DataAquisitionClient {
 public:
  explicit DataAquisitionClient(PlatformClient& client) : client_(client) {}

  // One record of a named table: "table" (a table schema), "user", "dept", "systemVariable".
  common::Status Get(const common::Context& ctx, std::string_view table_name,
                     std::string_view project, std::string_view id, JsonOut result);
  // One record of a table of records.
  common::Status GetData(const common::Context& ctx, std::string_view project,
                         std::string_view table_id, std::string_view id, JsonOut result);
  // Records of a named table ("flow"); returns the remote count (0 for an unrouted name).
  common::Result<int64_t> Query(const common::Context& ctx, std::string_view table_name,
                                std::string_view project, const common::json::Value& query,
                                JsonOut result);
  // Records of a table of records.
  common::Status QueryData(const common::Context& ctx, std::string_view project,
                           std::string_view table_id, const common::json::Value& query,
                           JsonOut result);
  // Changes one record of a named table ("flow").
  common::Status Update(const common::Context& ctx, std::string_view table_name,
                        std::string_view project, std::string_view id,
                        const common::json::Value& data, JsonOut result);

 private:
  PlatformClient& client_;
};

}  // namespace platform
