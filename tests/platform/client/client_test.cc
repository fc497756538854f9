/*
 * Integration tests for the platform client against simulators that register in a real etcd,
 * skipped when SVC_TEST_ETCD_ENDPOINT is unset. Each test gets its own etcd root, starts
 * simulators through StartSim under that root, and builds a client with NewTestClient pointed at
 * the same prefix, so tests never see each other's instances. Logger output is captured into log_
 * so tests can check what was logged, and TearDown removes everything under the root. The cases
 * cover the project and token headers, token expiry, metadata filtering, argument checks, error
 * texts, deadlines, construction failures and instances that come and go while the client runs.
 */
#include "platform/client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/logger/logger.h"

#include "platform/client/data_aquisition_client.h"

#include "tools/platform_sim/simulator.h"

namespace platform {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed as the SK in Config; tests check that this text never reaches the captured log.
constexpr const char* kSecretKey = "sk-very-secret";

// token_expires_at becomes the expiresAt of the only token in the fixture, so a test with an
// injected clock can cross it; the rest is the data the simulator serves.
json TestFixture(int64_t token_expires_at = 4102444800) {
  return json::parse(R"({
    "tokens": [{"ak": "ak-1", "sk": "sk-very-secret", "accessToken": "tok",
                "expiresAt": )" +
                     std::to_string(token_expires_at) + R"(}],
    "users": [{"id": "u1", "name": "Ann"}],
    "departments": [{"id": "d1", "name": "Line 1"}],
    "systemVariables": [{"id": "v1", "value": "42"}],
    "tables": [
      {"id": "t1", "title": "Sensors", "device": {"driver": "modbus", "groupId": "g1",
        "settings": {"interval": 5}, "tags": [{"id": "temp"}], "commands": [{"name": "reset"}],
        "events": []}},
      {"id": "t2", "title": "Valves", "device": {"driver": "opcua", "groupId": "g1"}}
    ],
    "records": {"t1": [
      {"id": "r1", "name": "Sensor 1", "_settings": {"device": {"driver": "modbus"}},
       "disable": false, "off": false},
      {"id": "r2", "name": "Sensor 2", "disable": true}
    ]},
    "flows": [{"id": "f1", "type": "驱动事件", "status": "published"},
              {"id": "f2", "type": "指令事件", "status": "published"}]
  })");
}

// Decode target for a table's device; kJsonFields maps JSON keys to members, and only the listed
// keys are read.
struct DeviceConfig {
  std::string driver;
  std::string groupId;
  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("driver", &DeviceConfig::driver),
                      common::json::Field("groupId", &DeviceConfig::groupId));
};

// Decode target for a table schema; title is not listed here, so tests read it from the raw answer
// instead.
struct TableStruct {
  std::string id;
  DeviceConfig device;
  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("id", &TableStruct::id),
                      common::json::Field("device", &TableStruct::device));
};

// Waits up to `timeout` for `done`, polling.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout = milliseconds(5000)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return done();
}

// A registry that refuses one service name and otherwise resolves through etcd; tracks how many
// of its resolvers are alive.
class RefusingRegistry : public Registry {
 public:
  RefusingRegistry(Registry& inner, std::string refused)
      : inner_(inner), refused_(std::move(refused)) {}

  common::Result<ResolverPtr> Resolve(const std::string& name) override {
    // Every name is recorded, the refused one included, so a test can check the order in which
    // services were resolved.
    asked.push_back(name);
    if (name == refused_) return common::PlainError("watch refused");
    auto resolver = inner_.Resolve(name);
    if (!resolver.ok()) return resolver.error();
    // Wrapping each resolver in Counted makes alive the number of live resolvers; alive back at 0
    // after a failed construction shows everything built before the failure was destroyed.
    return ResolverPtr(new Counted(std::move(resolver).value(), &alive));
  }

  std::vector<std::string> asked;
  std::atomic<int> alive{0};

 private:
  class Counted : public Resolver {
   public:
    Counted(ResolverPtr inner, std::atomic<int>* alive) : inner_(std::move(inner)), alive_(alive) {
      ++*alive_;
    }
    ~Counted() override { --*alive_; }
    InstanceListPtr Instances() const override { return inner_->Instances(); }
    void Close() override { inner_->Close(); }

   private:
    ResolverPtr inner_;
    std::atomic<int>* alive_;
  };

  Registry& inner_;
  std::string refused_;
};

class PlatformClientTest : public ::testing::Test {
 protected:
  // Skips unless an etcd endpoint is given, then connects and picks a root key unique to this
  // process and this test.
  void SetUp() override {
    const char* endpoint = std::getenv("SVC_TEST_ETCD_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
      GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set; start etcd with scripts/test-servers.sh";
    }
    endpoint_ = endpoint;
    service::etcd::ClientOptions options;
    options.endpoints = {endpoint_};
    auto client = service::etcd::Client::Connect(options);
    ASSERT_TRUE(client.ok()) << client.error().Error();
    etcd_ = std::move(client).value();
    static std::atomic<int> counter{0};
    // The pid keeps parallel test processes apart and the counter keeps tests within one process
    // apart.
    root_ = "/platform-client-test/" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    prefix_ = root_ + "/microservices";
    // Log lines are appended under log_mu_ because Log() reads the buffer from the test thread.
    service::logger::SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.append(line);
    });
  }

  void TearDown() override {
    // Output is reset first because the callback captures this, which must not be used after the
    // fixture is gone.
    service::logger::SetOutputForTest(nullptr);
    // Removes everything written under root_, then closes the connection; failures here are
    // ignored.
    if (etcd_) {
      (void)etcd_->Delete(common::Context::Background().WithTimeout(seconds(5)), root_, true);
      (void)etcd_->Close();
    }
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Uses EXPECT rather than ASSERT because it returns a value; on failure it returns null and
  // callers check with ASSERT_TRUE.
  std::unique_ptr<platform_sim::Simulator> StartSim(
      std::map<std::string, std::string> metadata = {}, json fixture = TestFixture()) {
    platform_sim::Options options;
    options.etcd_endpoints = {endpoint_};
    options.registry_prefix = prefix_;
    options.metadata = std::move(metadata);
    auto sim = platform_sim::Simulator::Start(options, std::move(fixture));
    EXPECT_TRUE(sim.ok()) << sim.error().Error();
    return sim.ok() ? std::move(sim).value() : nullptr;
  }

  // Type "tenant" makes the client fetch its token through the spm token method (see
  // ProjectKeysAskCoreWithTheirProjectUnchanged for the "project" path); Timeout is in seconds, as
  // CallsEndAtTheCallersDeadlineOrTheTimeout shows.
  static service::config::APIConfig Config() {
    service::config::APIConfig config;
    config.Type = "tenant";
    config.AK = "ak-1";
    config.SK = kSecretKey;
    config.Timeout = 5;
    return config;
  }

  // registry_prefix is always overwritten so the client only watches this test's simulators; on
  // failure an empty handle comes back and callers check handle.client.
  ClientHandle NewTestClient(service::config::APIConfig config = Config(),
                             ClientOptions options = {}) {
    options.registry_prefix = prefix_;
    auto client = NewClient(etcd_, std::move(config), std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().Error();
    return client.ok() ? std::move(client).value() : ClientHandle{};
  }

  // A ten-second bound so a hung call fails the test instead of blocking it.
  static common::Context Ctx() { return common::Context::Background().WithTimeout(seconds(10)); }

  std::string endpoint_;
  service::etcd::ClientSharedPtr etcd_;
  std::string root_;
  std::string prefix_;
  std::mutex log_mu_;
  std::string log_;
};

// An empty project becomes "default" on core calls, while a given one is sent as is; the token
// call carries no project and no authorization, and every later call uses the fetched token.
TEST_F(PlatformClientTest, CoreCallsCarryTheProjectAndTheToken) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);

  TableStruct table;
  // With a record pointer the answer is decoded into it and the raw JSON is also returned.
  auto raw = handle.client->GetTableSchema(Ctx(), "", "t1", &table);
  ASSERT_TRUE(raw.ok()) << raw.error().Error();
  EXPECT_EQ(table.id, "t1");
  EXPECT_EQ(table.device.driver, "modbus");
  EXPECT_EQ(json::parse(*raw)["title"], "Sensors");
  // A null record skips decoding; only the raw answer comes back.
  ASSERT_TRUE(handle.client->GetTableSchema(Ctx(), "p9", "t1", nullptr).ok());

  auto calls = sim->CallsOf(platform_sim::kTableSchemaGet);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].has_project);
  EXPECT_EQ(calls[0].project, "default");
  EXPECT_EQ(calls[1].project, "p9");
  EXPECT_EQ(calls[0].authorization, "tok-1");
  EXPECT_EQ(calls[1].authorization, "tok-1");
  EXPECT_EQ(calls[0].request, (json{{"id", "t1"}}));

  auto token_calls = sim->CallsOf(platform_sim::kSpmGetToken);
  // Two calls share one token fetch, so the token is cached between calls.
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_FALSE(token_calls[0].has_project);
  EXPECT_EQ(token_calls[0].authorization, "");
  EXPECT_EQ(Log().find(kSecretKey), std::string::npos);
  // Releases the client explicitly; the other tests leave this to the handle.
  handle.cleanup();
}

// Unlike the other core calls, Run sends an empty project as empty, both in the header and as
// projectId in the body.
TEST_F(PlatformClientTest, RunSendsTheProjectAsGiven) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);

  // config is sent as the given string, while element is parsed into a JSON object.
  auto run = handle.client->Run(Ctx(), "", R"([{"id":"n1"}])", R"({"id":"f1"})", {{"a", 1}});
  ASSERT_TRUE(run.ok()) << run.error().Error();
  EXPECT_EQ(run->job, "job-1");
  ASSERT_TRUE(handle.client->QueryFlow(Ctx(), "", json::object(), nullptr).ok());

  auto runs = sim->CallsOf(platform_sim::kEngineRun);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].has_project);
  EXPECT_EQ(runs[0].project, "");
  EXPECT_EQ(runs[0].authorization, "tok-1");
  EXPECT_EQ(runs[0].request, (json{{"projectId", ""},
                                   {"config", R"([{"id":"n1"}])"},
                                   {"element", {{"id", "f1"}}},
                                   {"variables", {{"a", 1}}}}));
  auto flows = sim->CallsOf(platform_sim::kFlowQuery);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].project, "default");
}

// The token expires at 5000 on an injected clock: at 4000 and 4999 the cached token is used, and
// at exactly 5000 it is fetched again, so expiry counts as reached when the clock equals
// expiresAt.
TEST_F(PlatformClientTest, FetchesTheTokenAgainAtItsExpiry) {
  auto sim = StartSim({}, TestFixture(5000));
  ASSERT_TRUE(sim);
  std::atomic<int64_t> now{4000};
  ClientOptions options;
  options.clock = [&] { return now.load(); };
  auto handle = NewTestClient(Config(), options);
  ASSERT_TRUE(handle.client);

  auto call = [&] { return handle.client->GetDept(Ctx(), "p", "d1", nullptr); };
  ASSERT_TRUE(call().ok());
  now = 4999;
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(sim->CallsOf(platform_sim::kSpmGetToken).size(), 1u);
  now = 5000;
  ASSERT_TRUE(call().ok());
  EXPECT_EQ(sim->CallsOf(platform_sim::kSpmGetToken).size(), 2u);
  auto depts = sim->CallsOf(platform_sim::kDeptGet);
  ASSERT_EQ(depts.size(), 3u);
  EXPECT_EQ(depts[1].authorization, "tok-1");
  // The second fetch is expected to hand out tok-2, so the third call proves the new token is
  // used.
  EXPECT_EQ(depts[2].authorization, "tok-2");
}

// A "project" key fetches its token through the app token method with its own project id, here
// empty, sent unchanged in the project header, and with ak and sk in the body; the spm token
// method is not used.
TEST_F(PlatformClientTest, ProjectKeysAskCoreWithTheirProjectUnchanged) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto config = Config();
  config.Type = "project";
  config.ProjectId = "";
  auto handle = NewTestClient(config);
  ASSERT_TRUE(handle.client);
  ASSERT_TRUE(handle.client->GetSystemVariable(Ctx(), "p", "v1", nullptr).ok());
  auto token_calls = sim->CallsOf(platform_sim::kAppGetToken);
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_TRUE(token_calls[0].has_project);
  EXPECT_EQ(token_calls[0].project, "");
  EXPECT_EQ(token_calls[0].request, (json{{"ak", "ak-1"}, {"sk", kSecretKey}}));
  EXPECT_TRUE(sim->CallsOf(platform_sim::kSpmGetToken).empty());
}

// A token that cannot be fetched surfaces as an Unauthenticated per-RPC credentials error, and the
// department request never reaches the simulator.
TEST_F(PlatformClientTest, TokenFailureFailsTheCallBeforeSending) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto config = Config();
  config.AK = "unknown";
  auto handle = NewTestClient(config);
  ASSERT_TRUE(handle.client);
  auto status = handle.client->GetDept(Ctx(), "p", "d1", nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Error(),
            "请求错误, rpc error: code = Unauthenticated desc = transport: per-RPC creds failed "
            "due to error: 响应不成功, ak或sk错误 unknown ak/sk");
  EXPECT_TRUE(sim->CallsOf(platform_sim::kDeptGet).empty());
}

// Simulator a matches the wanted metadata, b has a different value and c has an extra key, so all
// four calls go to a.
TEST_F(PlatformClientTest, NodeFilterPicksInstancesByMetadata) {
  auto a = StartSim({{"a", "1"}});
  auto b = StartSim({{"a", "2"}});
  auto c = StartSim({{"a", "1"}, {"c", "3"}});
  ASSERT_TRUE(a && b && c);
  auto config = Config();
  config.Metadata = {{"a", "1"}, {"b", "2"}};
  auto handle = NewTestClient(config);
  ASSERT_TRUE(handle.client);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(handle.client->GetDept(Ctx(), "p", "d1", nullptr).ok());
  EXPECT_EQ(a->CallsOf(platform_sim::kDeptGet).size(), 4u);
  EXPECT_TRUE(b->CallsOf(platform_sim::kDeptGet).empty());
  EXPECT_TRUE(c->CallsOf(platform_sim::kDeptGet).empty());
  EXPECT_NE(Log().find("grpc client metadata nodes, Scheme: grpc, Metadata: map[a:2]"),
            std::string::npos);

  // A per-service entry replaces the matching metadata for that service only.
  config.Services["core"].Metadata = {{"a", "2"}};
  auto other = NewTestClient(config);
  ASSERT_TRUE(other.client);
  ASSERT_TRUE(other.client->GetDept(Ctx(), "p", "d1", nullptr).ok());
  EXPECT_EQ(b->CallsOf(platform_sim::kDeptGet).size(), 1u);
  EXPECT_EQ(a->CallsOf(platform_sim::kSpmGetToken).size(), 2u);  // spm still matches a
}

// An empty driver is accepted and sent as empty; only the group is required.
TEST_F(PlatformClientTest, DeviceQueryNeedsOnlyTheGroup) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  json tables;
  auto status =
      handle.client->QueryTableSchemaDeviceByDriverAndGroup(Ctx(), "p", "", "g1", &tables);
  ASSERT_TRUE(status.ok()) << status.error().Error();
  auto calls = sim->CallsOf(platform_sim::kTableSchemaQueryDevice);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, (json{{"driver", ""}, {"group", "g1"}}));
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["devices"][0]["id"], "r1");
  EXPECT_EQ(tables[0]["devices"][0]["device"]["driver"], "modbus");
}

// Each bad argument is rejected with its own text before anything is sent; NaN cannot be encoded
// as JSON, so bad triggers the encoding errors.
TEST_F(PlatformClientTest, ArgumentChecksFailBeforeAnyCall) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  Client& c = *handle.client;
  const json nan = std::nan("");
  const json data = {{"a", 1}};
  const json bad = {{"a", nan}};
  struct Case {
    const char* name;
    std::function<common::Status()> call;
    // Cases ending with a comma are matched as prefixes, since the cause is appended after them.
    std::string text;  // exact, or a prefix when it ends with ", "
  };
  // Turns the Result-returning calls into a Status so every case has the same shape.
  auto status = [](auto result) -> common::Status {
    if (!result.ok()) return result.error();
    return common::OkStatus();
  };
  // The first case has both table and id empty and expects the table text, so the table is checked
  // before the id.
  const std::vector<Case> cases = {
      {"table data without table and id",
       [&] { return status(c.GetTableData(Ctx(), "p", "", "", nullptr)); }, "表为空"},
      {"table data without id",
       [&] { return status(c.GetTableData(Ctx(), "p", "t1", "", nullptr)); }, "id为空"},
      {"update without anything",
       [&] { return c.UpdateTableData(Ctx(), "p", "", "", nullptr, nullptr); }, "表为空"},
      {"update without data",
       [&] { return c.UpdateTableData(Ctx(), "p", "t1", "", nullptr, nullptr); }, "更新数据为空"},
      {"update without id", [&] { return c.UpdateTableData(Ctx(), "p", "t1", "", data, nullptr); },
       "id为空"},
      {"update not encodable",
       [&] { return c.UpdateTableData(Ctx(), "p", "t1", "r1", bad, nullptr); },
       "marshal 更新数据为空"},
      {"records without table",
       [&] { return c.QueryTableData(Ctx(), "p", "", json::object(), nullptr); }, "表为空"},
      {"records without table id",
       [&] { return c.QueryTableDataByTableId(Ctx(), "p", "", json::object(), nullptr); },
       "记录id为空"},
      {"records with bad query",
       [&] { return c.QueryTableDataByTableId(Ctx(), "p", "t1", bad, nullptr); },
       "序列化查询参数为空, "},
      {"users with bad query", [&] { return c.QueryUser(Ctx(), "p", bad, nullptr); },
       "序列化查询参数为空, "},
      {"user without id", [&] { return status(c.GetUser(Ctx(), "p", "", nullptr)); }, "id为空"},
      {"schema without id", [&] { return status(c.GetTableSchema(Ctx(), "p", "", nullptr)); },
       "id为空"},
      {"dept without id", [&] { return c.GetDept(Ctx(), "p", "", nullptr); }, "id为空"},
      {"variable without id", [&] { return c.GetSystemVariable(Ctx(), "p", "", nullptr); },
       "id为空"},
      {"device query without group",
       [&] { return c.QueryTableSchemaDeviceByDriverAndGroup(Ctx(), "p", "modbus", "", nullptr); },
       "groupId is empty"},
      {"log without data", [&] { return c.CreateLog(Ctx(), "p", nullptr, nullptr); },
       "插入数据为空"},
      {"log not encodable", [&] { return c.CreateLog(Ctx(), "p", bad, nullptr); },
       "marshal 插入数据为空"},
      {"flows with bad query", [&] { return status(c.QueryFlow(Ctx(), "p", bad, nullptr)); },
       "序列化查询参数为空, "},
      {"flow update without id", [&] { return c.UpdateFlow(Ctx(), "p", "", nullptr, nullptr); },
       "id为空"},
      {"flow update without data", [&] { return c.UpdateFlow(Ctx(), "p", "f1", nullptr, nullptr); },
       "更新数据为空"},
      {"flow update not encodable", [&] { return c.UpdateFlow(Ctx(), "p", "f1", bad, nullptr); },
       "序列化更新数据为空"},
      {"run with bad variables", [&] { return status(c.Run(Ctx(), "p", "", "", bad)); },
       "序列化变量错误,"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto result = cs.call();
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().Error();
    // A trailing comma, with or without a space, marks a prefix match; the text must then be
    // longer than the prefix, so a cause is really there.
    if (cs.text.ends_with(", ") || cs.text.ends_with(",")) {
      EXPECT_EQ(text.rfind(cs.text, 0), 0u) << text;
      EXPECT_GT(text.size(), cs.text.size()) << "the cause is appended";
    } else {
      EXPECT_EQ(text, cs.text);
    }
  }
  // No method at all was called, not even a token fetch, so argument checks run before the token
  // is obtained.
  EXPECT_TRUE(sim->Calls().empty());
}

// An info text is returned verbatim, with its % signs left alone and any detail dropped; a detail
// alone follows the fixed failure text; a gRPC status failure is reported with its code and
// message.
TEST_F(PlatformClientTest, RemoteFailuresKeepTheirTexts) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  struct Case {
    const char* name;
    platform_sim::MethodScript script;
    std::string text;
  };
  platform_sim::MethodScript info;
  info.fail = true;
  info.info = "磁盘已满 100% %s %d";
  info.detail = "ignored";
  platform_sim::MethodScript detail;
  detail.fail = true;
  detail.detail = "记录 r9 不存在";
  platform_sim::MethodScript transport;
  transport.grpc_code = static_cast<int>(grpc::StatusCode::UNAVAILABLE);
  transport.grpc_message = "backend down";
  const std::vector<Case> cases = {
      {"info verbatim", info, "磁盘已满 100% %s %d"},
      {"detail after the fixed text", detail, "响应不成功, 记录 r9 不存在"},
      {"transport", transport, "请求错误, rpc error: code = Unavailable desc = backend down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts the record method again before its call.
    sim->Script(platform_sim::kTableDataGet, c.script);
    json record;
    auto result = handle.client->GetTableData(Ctx(), "p", "t1", "r1", &record);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Error(), c.text);
    // The output record stays null whenever the call fails.
    EXPECT_TRUE(record.is_null()) << "a failed answer is never decoded";
  }
}

// Flow methods return structured errors: HTTP status 400, the remote code, and the detail after
// the fixed text; the info text is not used here, unlike GetTableData.
TEST_F(PlatformClientTest, FlowFailuresAreErrorRecordsWithTheRemoteCode) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  platform_sim::MethodScript script;
  script.fail = true;
  script.code = 160010003;
  script.info = "not used";
  script.detail = "filter 100% wrong";
  sim->Script(platform_sim::kFlowQuery, script);
  sim->Script(platform_sim::kFlowUpdate, script);

  auto count = handle.client->QueryFlow(Ctx(), "p", json::object(), nullptr);
  auto update = handle.client->UpdateFlow(Ctx(), "p", "f1", {{"invalid", true}}, nullptr);
  for (const common::Error& e : {count.error(), update.error()}) {
    EXPECT_FALSE(e.IsPlain());
    EXPECT_EQ(e.StatusCode, 400);
    EXPECT_EQ(e.Code, 160010003);
    EXPECT_EQ(e.Message, "响应不成功, filter 100% wrong");
  }
}

// The facade's flow query returns the remote count; the type filter leaves one of the two fixture
// flows.
TEST_F(PlatformClientTest, QueryFlowReturnsTheRemoteCount) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  DataAquisitionClient facade(*handle.client);
  json flows;
  auto count = facade.Query(Ctx(), "flow", "p", {{"filter", {{"type", "驱动事件"}}}}, &flows);
  ASSERT_TRUE(count.ok()) << count.error().Error();
  EXPECT_EQ(*count, 1);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0]["id"], "f1");
}

// times = 2 makes the next two answers garbage: the first fails to decode, the second comes back
// raw because no record is given, and the third is a normal answer decoded again.
TEST_F(PlatformClientTest, UndecodableAnswerFailsAndTheClientStaysUsable) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  platform_sim::MethodScript garbage;
  garbage.result = "<html>oops</html>";
  garbage.times = 2;
  sim->Script(platform_sim::kTableSchemaGet, garbage);

  TableStruct table;
  auto decoded = handle.client->GetTableSchema(Ctx(), "p", "t1", &table);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().Error().rfind("解析请求结果错误, ", 0), 0u) << decoded.error().Error();
  // Without a record nothing is decoded: the raw bytes come back.
  auto raw = handle.client->GetTableSchema(Ctx(), "p", "t1", nullptr);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, "<html>oops</html>");
  ASSERT_TRUE(handle.client->GetTableSchema(Ctx(), "p", "t1", &table).ok());
  EXPECT_EQ(table.id, "t1");
}

// Engine failures use their own prefix, with no space after the comma.
TEST_F(PlatformClientTest, EngineFailuresAreFlowRunErrors) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  platform_sim::MethodScript script;
  script.grpc_code = static_cast<int>(grpc::StatusCode::INTERNAL);
  script.grpc_message = "engine down";
  sim->Script(platform_sim::kEngineRun, script);
  auto run = handle.client->Run(Ctx(), "p", "{}", "{}", json::object());
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Error(), "流程执行错误,rpc error: code = Internal desc = engine down");
}

// The first call fetches the token so that the timed calls measure only the scripted four-second
// delay.
TEST_F(PlatformClientTest, CallsEndAtTheCallersDeadlineOrTheTimeout) {
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto config = Config();
  config.Timeout = 1;
  auto handle = NewTestClient(config);
  ASSERT_TRUE(handle.client);
  ASSERT_TRUE(handle.client->GetDept(Ctx(), "p", "d1", nullptr).ok());  // token fetched
  platform_sim::MethodScript slow;
  slow.delay = milliseconds(4000);
  sim->Script(platform_sim::kDeptGet, slow);

  auto started = std::chrono::steady_clock::now();
  // A caller deadline of 200 ms ends the call well before the delay, as DeadlineExceeded.
  auto short_ctx = common::Context::Background().WithTimeout(milliseconds(200));
  auto status = handle.client->GetDept(short_ctx, "p", "d1", nullptr);
  auto first = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Error().rfind("请求错误, rpc error: code = DeadlineExceeded", 0), 0u)
      << status.error().Error();
  EXPECT_LT(first, milliseconds(1500));

  started = std::chrono::steady_clock::now();
  // With no caller deadline, the one-second Timeout from the config ends the call: at least 0.9 s
  // and under 3 s.
  status = handle.client->GetDept(common::Context::Background(), "p", "d1", nullptr);
  auto second = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status.ok());
  EXPECT_GE(second, milliseconds(900));
  EXPECT_LT(second, milliseconds(3000));

  // A cancelled caller ends its call at once.
  auto [ctx, cancel] = common::Context::Background().WithCancel();
  // The cancel function is copied into the thread, which cancels the context after 100 ms while
  // the call is running.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  started = std::chrono::steady_clock::now();
  status = handle.client->GetDept(ctx, "p", "d1", nullptr);
  canceller.join();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().Error().find("Canceled"), std::string::npos) << status.error().Error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(900));
}

// With nothing registered, construction still succeeds and the call fails as Unavailable naming
// the core service.
TEST_F(PlatformClientTest, WithoutInstancesCallsFailAsUnavailable) {
  auto handle = NewTestClient();  // nothing registered: construction still succeeds
  ASSERT_TRUE(handle.client);
  auto status = handle.client->GetDept(Ctx(), "p", "d1", nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Error(),
            "请求错误, rpc error: code = Unavailable desc = no instance of service core is "
            "available");
}

// Each pass refuses one service in turn; construction must fail with that service's name, after
// resolving the services in kServiceNames order up to and including the refused one, with no
// resolver left alive.
TEST_F(PlatformClientTest, ConstructionFailsWhenAnyConnectionFails) {
  EtcdRegistry etcd_registry(etcd_, EtcdRegistrySettings{prefix_, milliseconds(10000)});
  for (size_t i = 0; i < kServiceNames.size(); ++i) {
    const std::string name = kServiceNames[i];
    SCOPED_TRACE(name);
    RefusingRegistry registry(etcd_registry, name);
    ClientOptions options;
    options.registry = &registry;
    auto client = NewClient(etcd_, Config(), options);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Error(), "连接服务(" + name + ")失败: watch refused");
    // Built in order up to the failing one, and what was built is released.
    EXPECT_EQ(registry.asked,
              std::vector<std::string>(kServiceNames.begin(), kServiceNames.begin() + i + 1));
    EXPECT_EQ(registry.alive, 0);
  }
}

// A closed etcd client makes construction fail on spm, with the etcd closed-client text as the
// cause.
TEST_F(PlatformClientTest, ConstructionFailsWhenTheRegistryCannotBeRead) {
  service::etcd::ClientOptions options;
  options.endpoints = {endpoint_};
  auto closed = service::etcd::Client::Connect(options);
  ASSERT_TRUE(closed.ok());
  ASSERT_TRUE((*closed)->Close().ok());
  ClientOptions client_options;
  client_options.registry_prefix = prefix_;
  auto client = NewClient(*closed, Config(), client_options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Error(),
            std::string("连接服务(spm)失败: ") + service::etcd::kErrClientClosed);
}

// The client follows the registry: a new instance takes half of the equal-weight calls, a
// deregistered one gets no more, and the last one removed stays in the list.
TEST_F(PlatformClientTest, FollowsInstancesRegisteredAndRemovedWhileRunning) {
  auto a = StartSim();
  ASSERT_TRUE(a);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  auto core_instances = [&] { return handle.client->InstancesForTest("core")->size(); };
  ASSERT_EQ(core_instances(), 1u);

  auto b = StartSim();
  ASSERT_TRUE(b);
  ASSERT_TRUE(WaitUntil([&] { return core_instances() == 2; }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(handle.client->GetDept(Ctx(), "p", "d1", nullptr).ok());
  EXPECT_EQ(a->CallsOf(platform_sim::kDeptGet).size(), 2u);
  EXPECT_EQ(b->CallsOf(platform_sim::kDeptGet).size(), 2u);

  ASSERT_TRUE(a->Deregister().ok());
  ASSERT_TRUE(WaitUntil([&] { return core_instances() == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle.client->GetDept(Ctx(), "p", "d1", nullptr).ok());
  EXPECT_EQ(a->CallsOf(platform_sim::kDeptGet).size(), 2u);
  EXPECT_EQ(b->CallsOf(platform_sim::kDeptGet).size(), 5u);

  // When the last instance goes, the client keeps its address and still reaches it.
  ASSERT_TRUE(b->Deregister().ok());
  // Nothing can be waited for when the list must stay unchanged, so a fixed pause gives the watch
  // time to see the deletion.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(core_instances(), 1u);
  EXPECT_TRUE(handle.client->GetDept(Ctx(), "p", "d1", nullptr).ok());
  // b's simulator still runs after deregistering, so the kept address still answers.
  EXPECT_EQ(b->CallsOf(platform_sim::kDeptGet).size(), 6u);
}

// An unparsable entry is written before the client starts and an entry with only an http endpoint
// is written while it runs; both must be skipped and logged, leaving the simulator as the only
// core instance.
TEST_F(PlatformClientTest, SkipsRegistryEntriesThatCannotServe) {
  auto ctx = Ctx();
  ASSERT_TRUE(etcd_->Put(ctx, prefix_ + "/core/garbage", "not json at all").ok());
  auto sim = StartSim();
  ASSERT_TRUE(sim);
  auto handle = NewTestClient();
  ASSERT_TRUE(handle.client);
  ASSERT_TRUE(etcd_
                  ->Put(ctx, prefix_ + "/core/http-only",
                        R"({"id":"h","name":"core","endpoints":["http://127.0.0.1:1"]})")
                  .ok());
  // The log naming the http-only key shows the watch has processed it before the instance list is
  // checked.
  ASSERT_TRUE(
      WaitUntil([&] { return Log().find(prefix_ + "/core/http-only") != std::string::npos; }));

  auto instances = handle.client->InstancesForTest("core");
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].address, sim->address());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle.client->GetDept(Ctx(), "p", "d1", nullptr).ok());
  std::string log = Log();
  EXPECT_NE(log.find(prefix_ + "/core/garbage"), std::string::npos);
  EXPECT_NE(log.find("no grpc endpoint"), std::string::npos);
}

}  // namespace
}  // namespace platform
