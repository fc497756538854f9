/*
 * Tests DataAquisitionClient, a facade that maps a table name such as "table" or "flow" to one
 * PlatformClient operation. RecordingClient stands in for the client: it records which operation
 * ran and either decodes a fixed answer or returns a given error. Cases lists each routed call
 * with the operation it must reach and the text the facade must put before a failure; names with
 * no route must succeed without calling anything or touching the output.
 */
#include "platform/client/data_aquisition_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// Records which operation was called and answers with a fixed result or error.
class RecordingClient : public PlatformClient {
 public:
  std::vector<std::string> calls;
  // When set, every recorded operation returns this error instead of the answer.
  std::optional<common::Error> fail;
  // The JSON every successful operation decodes into its output; the tests look for id "x1".
  std::string answer = R"({"id":"x1"})";

  // Shared by all fakes: records the operation, then returns fail or decodes answer through
  // result.
  common::Status Answer(const std::string& op, const JsonOut& result) {
    calls.push_back(op);
    if (fail) return *fail;
    return result.Decode(answer);
  }
  // For the operations that also return the raw text, which is answer itself on success.
  common::Result<std::string> Raw(const std::string& op, const JsonOut& result) {
    SVC_RETURN_IF_ERROR(Answer(op, result));
    return answer;
  }

  common::Status QueryUser(const common::Context&, std::string_view, const common::json::Value&,
                           JsonOut r) override {
    return Answer("QueryUser", r);
  }
  common::Result<std::string> GetUser(const common::Context&, std::string_view, std::string_view,
                                      JsonOut r) override {
    return Raw("GetUser", r);
  }
  common::Status CreateLog(const common::Context&, std::string_view, const common::json::Value&,
                           JsonOut r) override {
    return Answer("CreateLog", r);
  }
  common::Result<std::string> GetTableSchema(const common::Context&, std::string_view,
                                             std::string_view, JsonOut r) override {
    return Raw("GetTableSchema", r);
  }
  common::Status QueryTableSchemaDeviceByDriverAndGroup(const common::Context&, std::string_view,
                                                        std::string_view, std::string_view,
                                                        JsonOut r) override {
    return Answer("QueryTableSchemaDeviceByDriverAndGroup", r);
  }
  common::Status QueryTableData(const common::Context&, std::string_view, std::string_view,
                                const common::json::Value&, JsonOut r) override {
    return Answer("QueryTableData", r);
  }
  common::Status QueryTableDataByTableId(const common::Context&, std::string_view, std::string_view,
                                         const common::json::Value&, JsonOut r) override {
    return Answer("QueryTableDataByTableId", r);
  }
  common::Result<std::string> GetTableData(const common::Context&, std::string_view,
                                           std::string_view, std::string_view, JsonOut r) override {
    return Raw("GetTableData", r);
  }
  common::Status UpdateTableData(const common::Context&, std::string_view, std::string_view,
                                 std::string_view, const common::json::Value&, JsonOut r) override {
    return Answer("UpdateTableData", r);
  }
  common::Status GetDept(const common::Context&, std::string_view, std::string_view,
                         JsonOut r) override {
    return Answer("GetDept", r);
  }
  common::Status GetSystemVariable(const common::Context&, std::string_view, std::string_view,
                                   JsonOut r) override {
    return Answer("GetSystemVariable", r);
  }
  common::Result<int64_t> QueryFlow(const common::Context&, std::string_view,
                                    const common::json::Value&, JsonOut r) override {
    // A fixed count of 7 lets the flows case check that the facade returns the count unchanged.
    SVC_RETURN_IF_ERROR(Answer("QueryFlow", r));
    return int64_t{7};
  }
  common::Status UpdateFlow(const common::Context&, std::string_view, std::string_view,
                            const common::json::Value&, JsonOut r) override {
    return Answer("UpdateFlow", r);
  }
  common::Result<RunResult> Run(const common::Context&, std::string_view, std::string_view,
                                std::string_view, const common::json::Value&) override {
    // Run takes no output and never fails here, so fail has no effect on it.
    calls.push_back("Run");
    return RunResult{"job"};
  }
};

using Op = std::function<common::Status(DataAquisitionClient&, common::json::Value*)>;

// called is the one operation the facade must reach; error_prefix is the text it must put before
// the cause.
struct Case {
  const char* name;
  Op op;
  const char* called;
  const char* error_prefix;
};

// "table" reaches GetTableSchema, "record" reaches GetTableData, and "records" reaches
// QueryTableData, not QueryTableDataByTableId.
std::vector<Case> Cases() {
  common::Context ctx;
  // Builds a Get call for a table name, so the four detail cases differ only in that name.
  auto get = [ctx](const char* table) {
    return [ctx, table](DataAquisitionClient& f, common::json::Value* out) {
      return f.Get(ctx, table, "p", "id1", out);
    };
  };
  return {
      {"table", get("table"), "GetTableSchema", "调用工作表详情grpc错误,"},
      {"user", get("user"), "GetUser", "调用用户详情grpc错误,"},
      {"dept", get("dept"), "GetDept", "调用部门详情grpc错误,"},
      {"systemVariable", get("systemVariable"), "GetSystemVariable", "调用系统变量详情grpc错误,"},
      {"record",
       [ctx](DataAquisitionClient& f, common::json::Value* out) {
         return f.GetData(ctx, "p", "t1", "r1", out);
       },
       "GetTableData", "调用工作表记录详情grpc错误,"},
      {"flows",
       [ctx](DataAquisitionClient& f, common::json::Value* out) -> common::Status {
         auto count = f.Query(ctx, "flow", "p", common::json::Value::object(), out);
         if (!count.ok()) return count.error();
         EXPECT_EQ(*count, 7);
         return common::OkStatus();
       },
       "QueryFlow", "调用流程grpc错误,"},
      {"records",
       [ctx](DataAquisitionClient& f, common::json::Value* out) {
         return f.QueryData(ctx, "p", "t1", common::json::Value::object(), out);
       },
       "QueryTableData", "调用工作表记录grpc错误,"},
      {"flow update",
       [ctx](DataAquisitionClient& f, common::json::Value* out) {
         return f.Update(ctx, "flow", "p", "f1", {{"invalid", true}}, out);
       },
       "UpdateFlow", "调用流程修改grpc错误,"},
  };
}

TEST(DataAquisitionClientTest, RoutesEachNameToItsOperation) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    DataAquisitionClient facade(client);
    common::json::Value out;
    // On success the decoded answer must reach the caller's output.
    auto status = c.op(facade, &out);
    ASSERT_TRUE(status.ok()) << status.error().Error();
    EXPECT_EQ(client.calls, std::vector<std::string>{c.called});
    EXPECT_EQ(out["id"], "x1");
  }
}

TEST(DataAquisitionClientTest, AddsItsTextAndKeepsTheCause) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    RecordingClient client;
    // A response error with code 4321 whose message formats to the fixed failure text followed by
    // "x".
    client.fail = common::NewResponse(400, 4321, common::EmptyObject(), "响应不成功, %s", "x");
    DataAquisitionClient facade(client);
    common::json::Value out;
    auto status = c.op(facade, &out);
    ASSERT_FALSE(status.ok());
    // The facade prefix is joined to the cause's message with no separator of its own, and the
    // remote code survives the wrapping.
    EXPECT_EQ(status.error().Error(), std::string(c.error_prefix) + "响应不成功, x");
    EXPECT_TRUE(status.error().HasCode(4321));
  }
}

// Get for "role", Query for "user" and Update for "table" have no route: each succeeds, Query
// reports a count of 0, and neither the client nor the output is touched.
TEST(DataAquisitionClientTest, UnroutedNamesAreEmptyWithoutError) {
  RecordingClient client;
  DataAquisitionClient facade(client);
  common::Context ctx;
  common::json::Value out = "untouched";
  EXPECT_TRUE(facade.Get(ctx, "role", "p", "id", &out).ok());
  auto count = facade.Query(ctx, "user", "p", common::json::Value::object(), &out);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(facade.Update(ctx, "table", "p", "id", {{"a", 1}}, &out).ok());
  EXPECT_TRUE(client.calls.empty());
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace platform
