// The six stream endpoints over real gRPC: metadata refusals, registration and clean-up, the
// start stream's instance look-up and configuration pushes, and health checks.

#include "tests/driver/grpc/provider/link_fixture.h"

namespace driver::provider::testing {
namespace {

using driver_sdk::StreamKind;

// Each case opens a run stream with one metadata field removed or replaced. The server must end it
// with the expected status code and message prefix, and must register nothing.
TEST_F(LinkTest, RefusesStreamsWithBadMetadata) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> metadata;
    grpc::StatusCode code;
    std::string message;  // prefix
  };
  // good carries a full identity for service "s1". without() and with() copy it, so each case
  // changes a single key.
  const auto good = driver_sdk::IdentityMetadata(Identity("s1"));
  auto without = [&](const std::string& key) {
    auto m = good;
    std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
    return m;
  };
  // with() drops every entry for the key before adding the new one, so the key appears exactly
  // once.
  auto with = [&](const std::string& key, const std::string& value) {
    auto m = without(key);
    m.emplace_back(key, value);
    return m;
  };
  const Case cases[] = {
      {"no metadata", {}, grpc::StatusCode::DATA_LOSS, "无法获取元数据"},
      {"no driver id", without("driverid"), grpc::StatusCode::NOT_FOUND, "驱动id为空"},
      {"no project", without("projectid"), grpc::StatusCode::NOT_FOUND, "项目id为空"},
      {"no service id", without("serviceid"), grpc::StatusCode::NOT_FOUND, "服务id为空"},
      {"bad service id", with("serviceid", "6g"), grpc::StatusCode::UNAVAILABLE, "服务id,"},
      {"bad driver name", with("drivername", "abc"), grpc::StatusCode::UNAVAILABLE, "驱动name,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver_sdk::ConnectOptions options;
    options.target = target_;
    options.raw_metadata = c.metadata;
    auto& client = NewDriver(options);
    // StartOpen does not wait for acceptance; WaitEnded then collects the server's closing status
    // within five seconds.
    client.StartOpen(StreamKind::kRun);
    auto ended = client.WaitEnded(StreamKind::kRun, 5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error_code(), c.code);
    EXPECT_TRUE(ended->error_message().starts_with(c.message)) << ended->error_message();
    EXPECT_FALSE(client.State(StreamKind::kRun).accepted);
  }
  // None of the refused streams left an entry in the service map.
  EXPECT_TRUE(driver_.Service().ServiceMap().empty());

  // A driver without a name is served, with an empty name; "6162" is the service id "ab".
  driver_sdk::ConnectOptions nameless;
  nameless.target = target_;
  nameless.raw_metadata = with("serviceid", "6162");
  // Only the name key is removed here, so this stream lacks a name but has valid ids.
  std::erase_if(*nameless.raw_metadata, [](const auto& kv) { return kv.first == "drivername"; });
  ASSERT_TRUE(NewDriver(nameless).Open(StreamKind::kRun).ok());
  // The listing for project "p1" shows the driver type with an empty name.
  EXPECT_EQ(driver_.FindDrivers("p1"), (std::vector<model::Driver>{{"modbus", ""}}));
  EXPECT_TRUE(Registered("ab"));
}

// Two streams of service "s1" carry different names, and the listing keeps the name from the
// stream that registered first.
TEST_F(LinkTest, ListsDriversAsTheirFirstStreamsNamedThem) {
  auto& first = NewDriver(Identity("s1", "first name"));
  auto& renamed = NewDriver(Identity("s1", "second name"));
  ASSERT_TRUE(first.Open(StreamKind::kRun).ok());
  // The debug stream joins the existing "s1" entry, so its "second name" is ignored.
  ASSERT_TRUE(renamed.Open(StreamKind::kDebug).ok());
  EXPECT_EQ(driver_.FindDrivers("p1"), (std::vector<model::Driver>{{"modbus", "first name"}}));

  // A different service id makes a second entry, listed separately even though type and name are
  // the same.
  ASSERT_TRUE(NewDriver(Identity("s2", "first name")).Open(StreamKind::kRun).ok());
  EXPECT_EQ(driver_.FindDrivers("p1"),
            (std::vector<model::Driver>{{"modbus", "first name"}, {"modbus", "first name"}}));
  EXPECT_TRUE(driver_.FindDrivers("empty project").empty());
}

// Closing a single stream drops the whole registry entry while the driver's other streams stay
// open.
TEST_F(LinkTest, AnyEndedStreamRemovesTheWholeService) {
  auto& client = NewDriver(Identity("s1"));
  ASSERT_TRUE(client.OpenAll().ok());
  ASSERT_TRUE(Registered("s1"));

  auto status = client.Close(StreamKind::kRun);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok()) << "a driver closing its side ends the stream without error";
  EXPECT_FALSE(Registered("s1"));
  EXPECT_FALSE(client.State(StreamKind::kDebug).ended.has_value()) << "other streams stay open";

  // After removal, the health check reports an unknown service with one health error rather than
  // failing the call.
  auto health = client.HealthCheck();
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health.response.status(), ::driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(health.response.errors_size(), 1);
  EXPECT_EQ(health.response.errors(0).code(), ::driver::Error::Health);
  EXPECT_EQ(health.response.errors(0).message(), "未找到运行的驱动服务");

  // A broken connection removes it the same way.
  auto& other = NewDriver(Identity("s2"));
  ASSERT_TRUE(other.OpenAll().ok());
  // Cancelling from the client breaks the connection. Removal happens asynchronously, so the check
  // polls with Eventually.
  other.Cancel(StreamKind::kBatchRun);
  EXPECT_TRUE(Eventually([&] { return !Registered("s2"); }));
}

// Both clients use service id "s1", and the old link's streams must not delete the entry
// registered by the new link.
TEST_F(LinkTest, ReconnectedDriverIsNotRemovedByItsOldStreams) {
  auto& old_link = NewDriver(Identity("s1"));
  ASSERT_TRUE(old_link.Open(StreamKind::kRun).ok());
  auto& new_link = NewDriver(Identity("s1"));
  // The old run stream ends, then the driver comes back with a fresh stream...
  old_link.StartOpen(StreamKind::kDebug);
  ASSERT_TRUE(old_link.WaitSettled(StreamKind::kDebug, 5s).accepted);
  // Closing the run stream removes the old entry, which makes room for the new link's
  // registration.
  ASSERT_TRUE(old_link.Close(StreamKind::kRun).has_value());
  ASSERT_TRUE(new_link.Open(StreamKind::kRun).ok());
  // ...and the end of the old connection's last stream leaves the new entry alone.
  ASSERT_TRUE(old_link.Close(StreamKind::kDebug).has_value());
  EXPECT_TRUE(Registered("s1"));
}

// Two notes stored for "s1" come back in order on the first health check and are gone by the
// second, while the status stays SERVING.
TEST_F(LinkTest, HealthCheckHandsOutNotesOnce) {
  auto& client = NewDriver(Identity("s1"));
  ASSERT_TRUE(client.Open(StreamKind::kRun).ok());
  for (const char* text : {"push one failed", "push two failed"}) {
    ::driver::Error note;
    note.set_code(::driver::Error::Start);
    note.set_message(text);
    driver_.Error().Set("s1", note);
  }
  auto first = client.HealthCheck();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.response.status(), ::driver::HealthCheckResponse::SERVING);
  ASSERT_EQ(first.response.errors_size(), 2);
  EXPECT_EQ(first.response.errors(0).message(), "push one failed");
  EXPECT_EQ(first.response.errors(1).message(), "push two failed");
  EXPECT_EQ(first.response.errors(1).code(), ::driver::Error::Start);
  auto second = client.HealthCheck();
  EXPECT_EQ(second.response.status(), ::driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(second.response.errors_size(), 0);
}

// A start stream for a service with no known instance is refused with the look-up error, registers
// nothing and triggers no reload.
TEST_F(LinkTest, StartStreamNeedsItsInstanceAndPushesTheGroup) {
  auto& unknown = NewDriver(Identity("no-instance"));
  auto refused = unknown.Open(StreamKind::kStart);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Error().starts_with("查询实例错误,")) << refused.error().Error();
  EXPECT_EQ(refused.error().Error(), "查询实例错误,未查到对应的驱动实例");
  EXPECT_FALSE(Registered("no-instance"));
  EXPECT_TRUE(reloader_.Calls().empty());

  auto& client = NewDriver(Identity("s1"));
  ASSERT_TRUE(client.Open(StreamKind::kStart).ok());
  EXPECT_TRUE(Registered("s1"));
  // Opening the start stream triggers one reload and closing it triggers a second. Both go out
  // with location "grpc", project "p1" and group "group-1".
  ASSERT_TRUE(Eventually([&] { return reloader_.Calls().size() == 1; }));
  ASSERT_TRUE(client.Close(StreamKind::kStart).has_value());
  ASSERT_TRUE(Eventually([&] { return reloader_.Calls().size() == 2; }));
  for (const auto& call : reloader_.Calls()) {
    EXPECT_EQ(call.location, "grpc");
    EXPECT_EQ(call.project_id, "p1");
    EXPECT_EQ(call.group_id, "group-1");
  }
}

// A configuration push on connect waits for this driver's own answer on its start stream, so the
// stream must be reading while the push runs.
class PushingReloader : public Reloader {
 public:
  explicit PushingReloader(bll::Driver& driver) : driver_(driver) {}
  // Calls back into the driver's GrpcStart for "s1" from inside the reload, so the push needs the
  // connecting start stream to be reading answers already. Each outcome is recorded as "ok" or as
  // the error text.
  common::Status Reload(const common::Context& ctx, const std::string&, const std::string&,
                        const std::string&) override {
    auto status = driver_.GrpcStart(ctx, "s1", R"({"id":"s1"})");
    // Results are read from the test thread while a worker runs Reload, so both sides take mu_.
    std::lock_guard lock(mu_);
    results_.push_back(status.ok() ? "ok" : status.error().Error());
    return status;
  }
  std::vector<std::string> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  // Held by reference, so the driver must outlive this reloader.
  bll::Driver& driver_;
  std::mutex mu_;
  std::vector<std::string> results_;
};

// The server is restarted so the dependencies pick up the pushing reloader. An instance for "s1"
// is added so the start stream is accepted.
TEST_F(LinkTest, ConnectTimePushReachesTheConnectingDriver) {
  server_->Stop(0ms);
  PushingReloader pushing(driver_);
  deps_.reloader = &pushing;
  StartServer();
  instances_.Add("p1", "s1", "g");
  // The start stream is set to answer, so the driver replies to the GrpcStart that the push sends.
  auto& client = NewDriver(Identity("s1"), {{StreamKind::kStart, Mode("answer")}});
  ASSERT_TRUE(client.Open(StreamKind::kStart).ok());
  ASSERT_TRUE(Eventually([&] { return !pushing.Results().empty(); }));
  EXPECT_EQ(pushing.Results().front(), "ok");
  // Dropping the clients and stopping the server end the start stream, which starts the clean-up
  // reload on the workers.
  drivers_.clear();
  server_->Stop(0ms);
  workers_.Stop();  // the clean-up push must be over before `pushing` goes
}

}  // namespace
}  // namespace driver::provider::testing
