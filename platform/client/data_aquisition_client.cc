/*
 * Maps table-name-based requests onto the matching Client methods and wraps each failure in a
 * per-operation format that keeps the original error as its cause. Get routes by table name among
 * the table-schema, user, dept and system-variable lookups. Query and Update act only on the flow
 * table, while GetData and QueryData go straight to table data. A table name that matches no
 * branch succeeds without any remote call, and `result` is left untouched.
 */
#include "platform/client/data_aquisition_client.h"

#include <memory>
#include <utility>

namespace platform {

namespace {

// Keeps the cause in ERR so callers can reach the Client's own error beneath the facade text.
common::Status Wrap(const char* format, const common::Error& cause) {
  common::Error error = common::Errorf(format, cause.Error());
  error.ERR = std::make_shared<const common::Error>(cause);
  return error;
}

// Discards a successful value and wraps only a failure.
template <class T>
common::Status Checked(const char* format, const common::Result<T>& result) {
  if (!result.ok()) return Wrap(format, result.error());
  return common::OkStatus();
}

}  // namespace

common::Status DataAquisitionClient::Get(const common::Context& ctx, std::string_view table_name,
                                         std::string_view project, std::string_view id,
                                         JsonOut result) {
  if (table_name == kTableTable) {
    // GetTableSchema and GetUser return the raw result text as well; Checked keeps only the
    // outcome.
    return Checked(kErrFacadeTable, client_.GetTableSchema(ctx, project, id, result));
  }
  if (table_name == kTableUser) {
    return Checked(kErrFacadeUser, client_.GetUser(ctx, project, id, result));
  }
  if (table_name == kTableDept) {
    auto status = client_.GetDept(ctx, project, id, result);
    return status.ok() ? status : Wrap(kErrFacadeDept, status.error());
  }
  if (table_name == kTableSystemVariable) {
    auto status = client_.GetSystemVariable(ctx, project, id, result);
    return status.ok() ? status : Wrap(kErrFacadeSystemVariable, status.error());
  }
  // An unrecognized table name is a success that leaves `result` unchanged.
  return common::OkStatus();
}

common::Status DataAquisitionClient::GetData(const common::Context& ctx, std::string_view project,
                                             std::string_view table_id, std::string_view id,
                                             JsonOut result) {
  // The table id and record id are passed straight through to GetTableData.
  return Checked(kErrFacadeGetData, client_.GetTableData(ctx, project, table_id, id, result));
}

common::Result<int64_t> DataAquisitionClient::Query(const common::Context& ctx,
                                                    std::string_view table_name,
                                                    std::string_view project,
                                                    const common::json::Value& query,
                                                    JsonOut result) {
  // Any table other than the flow table counts zero rows without a call.
  if (table_name != kTableFlow) return int64_t{0};
  auto count = client_.QueryFlow(ctx, project, query, result);
  // Wrap builds a Status; its error() becomes the failed Result, keeping the cause.
  if (!count.ok()) return Wrap(kErrFacadeQueryFlow, count.error()).error();
  return count;
}

common::Status DataAquisitionClient::QueryData(const common::Context& ctx, std::string_view project,
                                               std::string_view table_id,
                                               const common::json::Value& query, JsonOut result) {
  // Each Client failure is wrapped with kErrFacadeQueryData, keeping the Client's own error as its
  // cause.
  auto status = client_.QueryTableData(ctx, project, table_id, query, result);
  return status.ok() ? status : Wrap(kErrFacadeQueryData, status.error());
}

common::Status DataAquisitionClient::Update(const common::Context& ctx, std::string_view table_name,
                                            std::string_view project, std::string_view id,
                                            const common::json::Value& data, JsonOut result) {
  // Updates to any table other than the flow table succeed without a call.
  if (table_name != kTableFlow) return common::OkStatus();
  auto status = client_.UpdateFlow(ctx, project, id, data, result);
  return status.ok() ? status : Wrap(kErrFacadeUpdateFlow, status.error());
}

}  // namespace platform
