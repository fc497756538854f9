// The unary calls of DriverProvider over real gRPC, with and without the services behind them.

#include "service/auth/auther.h"

#include "tests/driver/grpc/provider/link_fixture.h"

namespace driver::provider::testing {
namespace {

// Reports that no token is revoked and accepts every store without keeping it, so the
// authenticator runs without a database.
class MemoryRevocations : public service::auth::RevocationStore {
 public:
  common::Result<bool> Exists(const common::Context&, const std::string&) override { return false; }
  common::Status Set(const common::Context&, const std::string&, const std::string&,
                     int64_t) override {
    return common::OkStatus();
  }
};

// One object stands in for all four services the provider calls. Each handler appends a one-line
// summary to seen under mu_, so a test can compare the whole call sequence.
class RecordingSinks : public EventSink,
                       public CommandLogSink,
                       public TableDataUpdater,
                       public CommandRunner {
 public:
  common::Status Handler(const common::Context&, const std::string& project,
                         const DriverEvent& event) override {
    std::lock_guard lock(mu_);
    // An event without a time prints "-" in its place, as the second expected line of the decoding
    // test shows.
    seen.push_back("event " + project + " " + event.Table + " " + event.Id + " " + event.EventId +
                   " " + (event.Time ? std::to_string(*event.Time) : "-") + " " +
                   event.Data.dump());
    return common::OkStatus();
  }
  common::Status Handler(const common::Context&, const std::string& project,
                         const Log& log) override {
    std::lock_guard lock(mu_);
    seen.push_back("log " + project + " " + log.SerialNo + " " + log.Status + " " + log.Desc);
    return common::OkStatus();
  }
  common::Result<common::json::Value> UpdateTableData(const common::Context&,
                                                      const std::string& project,
                                                      const std::string& table,
                                                      const std::string& id,
                                                      const common::json::Value& data) override {
    std::lock_guard lock(mu_);
    seen.push_back("update " + project + " " + table + " " + id + " " + data.dump());
    // The reply echoes the id with an updated flag, and the provider returns it serialised as the
    // call's result.
    return common::json::Value{{"id", id}, {"updated", true}};
  }
  common::Result<common::json::Value> Run(const common::Context&, const std::string& type,
                                          const std::string& addr, const std::string& project,
                                          const std::string& user,
                                          const common::json::Value& command) override {
    std::lock_guard lock(mu_);
    // The address sits in brackets so an empty one still shows, e.g. "[]" in the command test.
    seen.push_back("run " + type + " [" + addr + "] " + project + " " + user + " " +
                   command.dump());
    return common::json::Value{{"done", true}};
  }
  common::Result<std::string> BatchRun(const common::Context&, const std::string& type,
                                       const std::string&, const std::string& user,
                                       const std::string& project,
                                       const common::json::Value&) override {
    std::lock_guard lock(mu_);
    seen.push_back("batch " + type + " " + project + " " + user);
    // A fixed batch id, which the provider returns as a JSON string.
    return std::string("batch-42");
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen;
};

class UnaryTest : public LinkTest {
 protected:
  // The server is stopped and restarted so the new dependencies take effect. It then listens on a
  // new port, so clients must be made after this call.
  void UseServices() {
    server_->Stop(0ms);
    deps_.events = &sinks_;
    deps_.command_logs = &sinks_;
    deps_.tables = &sinks_;
    deps_.commands = &sinks_;
    StartServer();
  }
  // Each call makes a new client with identity "s1". The command test reaches that client's stub
  // through drivers_.back().
  driver_sdk::DriverClient& Client() { return NewDriver(Identity("s1")); }

  RecordingSinks sinks_;
};

// With no services installed, each call fails with UNKNOWN and a message naming the missing
// service. A payload that is not JSON also fails with UNKNOWN, but its message is not checked.
TEST_F(UnaryTest, DriverCallsAnswerClearlyWhileTheirServicesAreMissing) {
  auto& client = Client();
  struct Case {
    const char* name;
    driver_sdk::CallResult<::driver::Response> result;
    std::string message;
  };
  // All four calls run, in order, while the array is built and before any check.
  const Case cases[] = {
      {"event", client.Event("p1", R"({"table":"t"})"), "驱动事件服务尚未提供"},
      {"command log", client.CommandLog("p1", R"({"serialNo":"x"})"), "指令日志服务尚未提供"},
      {"table data", client.UpdateTableData("p1", R"({"table":"t","data":{}})"),
       "平台数据服务尚未提供"},
      {"event that is not json", client.Event("p1", "nope"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.status.error_code(), grpc::StatusCode::UNKNOWN);
    if (!c.message.empty()) {
      EXPECT_EQ(c.result.status.error_message(), c.message);
    }
  }
}

// Events, a log and a table update reach the sinks decoded. The three refused payloads must leave
// no trace, so Seen holds only the four good calls.
TEST_F(UnaryTest, DriverCallsReachTheirServicesDecoded) {
  UseServices();
  auto& client = Client();
  auto event =
      client.Event("p1", R"({"table":"t1","id":"r1","eventId":"e1","time":1700000000,"data":[1]})");
  ASSERT_TRUE(event.ok()) << event.status.error_message();
  // A successful call carries status true and code 200 in its response.
  EXPECT_TRUE(event.response.status());
  EXPECT_EQ(event.response.code(), 200);
  EXPECT_TRUE(client.Event("p1", R"({"table":"t1","id":"r1","eventId":"e2"})").ok());
  EXPECT_TRUE(client.CommandLog("p1", R"({"serialNo":"sn","status":"ok","desc":"d"})").ok());
  auto update = client.UpdateTableData("p1", R"({"table":"t1","id":"r1","data":{"v":2}})");
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update.response.result(), R"({"id":"r1","updated":true})");

  // Payloads the decoder refuses end the call and reach nothing.
  EXPECT_FALSE(client.UpdateTableData("p1", "not json").ok());
  // data given as an array rather than an object is refused, as is a time given as text.
  EXPECT_FALSE(client.UpdateTableData("p1", R"({"table":"t1","data":[1]})").ok());
  EXPECT_FALSE(client.Event("p1", R"({"time":"yesterday"})").ok());

  EXPECT_EQ(sinks_.Seen(), (std::vector<std::string>{
                               "event p1 t1 r1 e1 1700000000 [1]",
                               "event p1 t1 r1 e2 - null",
                               "log p1 sn ok d",
                               R"(update p1 t1 r1 {"v":2})",
                           }));
}

// Command calls fail in turn on a missing or bad token, then a missing project, then an unreadable
// body, then a missing command service. Each case gets past the earlier checks and stops at one of
// these.
TEST_F(UnaryTest, CommandCallsCheckTheCallerFirst) {
  MemoryRevocations revocations;
  service::config::JWTAuthConfig jwt;
  jwt.SigningKey = "test-signing-key";
  jwt.Expired = 3600;
  service::auth::Auther auther(jwt, revocations);
  // auth_ must be set before StartServer so the restarted server uses this authenticator.
  auth_ = &auther;
  server_->Stop(0ms);
  StartServer();
  // The token is issued for user "user-7" in project "p1". Later calls send project "p9" in the
  // header, and the run is recorded under "p9".
  auto token =
      auther.GenerateToken(common::Context(), "project", "p1", "user-7").value().AccessToken;

  Client();
  // Sends ChangeCommand straight through the stub so each case can set its own metadata. The
  // five-second deadline keeps a stuck call from hanging the test.
  auto change = [&](std::vector<std::pair<std::string, std::string>> metadata, std::string data) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    for (const auto& [k, v] : metadata) context.AddMetadata(k, v);
    ::api::UpdateRequest request;
    request.set_data(std::move(data));
    ::api::Response response;
    auto status = drivers_.back()->stub().ChangeCommand(&context, request, &response);
    return std::make_pair(status, response);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::string data;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"no token", {{"x-request-project", "p1"}}, "{}", "无Token认证信息"},
      {"bad token", {{"authorization", "garbage"}, {"x-request-project", "p1"}}, "{}", ""},
      {"no project after a good token", {{"authorization", token}}, "{}", "无项目信息"},
      {"body not json",
       {{"authorization", token}, {"x-request-project", "p1"}},
       "{",
       "unmarshal req data err,"},
      {"no command service",
       {{"authorization", token}, {"x-request-project", "p1"}},
       "{}",
       "命令服务尚未提供"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, response] = change(c.metadata, c.data);
    EXPECT_FALSE(status.ok());
    // An empty expected prefix matches any message, so the bad-token case checks only that the
    // call failed.
    EXPECT_TRUE(status.error_message().starts_with(c.message)) << status.error_message();
  }

  // Installing the services restarts the server, so a new client is needed to reach the new port.
  UseServices();
  Client();  // the server listens on a new port now
  auto [status, response] =
      change({{"authorization", token}, {"x-request-project", "p9"}}, R"({"name":"open"})");
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.code(), 200);
  // The command runner's reply comes back as serialised JSON in result.
  EXPECT_EQ(response.result(), R"({"done":true})");

  grpc::ClientContext context;
  context.AddMetadata("authorization", token);
  context.AddMetadata("x-request-project", "p9");
  ::api::CreateRequest batch;
  batch.set_data(R"({"tableId":"t"})");
  ::api::Response batch_response;
  ASSERT_TRUE(drivers_.back()->stub().BatchCommand(&context, batch, &batch_response).ok());
  // The batch id comes back JSON-encoded, quotes included.
  EXPECT_EQ(batch_response.result(), R"("batch-42")");
  // The recorded user comes from the token, and the project comes from the request header.
  EXPECT_EQ(sinks_.Seen(), (std::vector<std::string>{R"(run service [] p9 user-7 {"name":"open"})",
                                                     "batch service p9 user-7"}));
  server_->Stop(0ms);  // before the authenticator goes
}

}  // namespace
}  // namespace driver::provider::testing
