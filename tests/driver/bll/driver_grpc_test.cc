// Round trips of Driver against in-memory stream handles that play the driver: each case decides
// what the "driver" does with the request it is sent.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "driver/bll/driver.h"

namespace driver::bll {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the fake driver does with a request: answer with envelope bytes, refuse the send, or
// keep quiet.
struct Reaction {
  enum class Kind { kAnswer, kRefuse, kSilent } kind = Kind::kSilent;
  std::string bytes;
};
Reaction Answer(std::string bytes) { return {Reaction::Kind::kAnswer, std::move(bytes)}; }
Reaction Refuse(std::string text) { return {Reaction::Kind::kRefuse, std::move(text)}; }
Reaction Silent() { return {}; }

// A stream handle whose "driver" answers inside Send, into the table the request was added to.
template <class Kind>
class FakeStream : public model::StreamSender<typename Kind::Request> {
 public:
  FakeStream(model::Service& service, Reaction reaction)
      : service_(service), reaction_(std::move(reaction)) {}

  common::Status Send(typename Kind::Request request) override {
    last_ = request;
    ++sent_;
    if (reaction_.kind == Reaction::Kind::kRefuse) return common::PlainError(reaction_.bytes);
    if (reaction_.kind == Reaction::Kind::kAnswer) {
      typename Kind::Result result;
      result.set_request(request.request());
      if constexpr (std::is_same_v<typename Kind::Result, ::driver::Debug>) {
        result.set_data(reaction_.bytes);
      } else {
        result.set_message(reaction_.bytes);
      }
      service_.GetRequest<Kind>().Result(result);
    }
    return common::OkStatus();
  }
  const typename Kind::Request& last() const { return last_; }
  int sent() const { return sent_; }

 private:
  model::Service& service_;
  Reaction reaction_;
  typename Kind::Request last_;
  int sent_ = 0;
};

class DriverGrpcTest : public ::testing::Test {
 protected:
  DriverGrpcTest() : driver_(DriverOptions{seconds(5)}) {}

  // Connects service `id` (project p, driver type modbus) with a stream of `Kind`.
  template <class Kind>
  std::shared_ptr<FakeStream<Kind>> Connect(Reaction reaction, const std::string& id = "s1") {
    auto service = driver_.Service().AddStreamServer<Kind>(
        metadata::MetaData{"p", "modbus", "Modbus", id}, nullptr);
    auto stream = std::make_shared<FakeStream<Kind>>(*service, std::move(reaction));
    driver_.Service().AddStreamServer<Kind>(service->Meta, stream);
    return stream;
  }

  common::Context Ctx() const { return common::Context().WithTimeout(seconds(5)); }

  Driver driver_;
};

void ExpectError(const common::ResponseError& e, int code, const std::string& text) {
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, code);
  EXPECT_EQ(e.Error(), text);
}

TEST_F(DriverGrpcTest, RunSendsTheFieldsAndReturnsTheResultUnchanged) {
  auto stream = Connect<model::RunKind>(
      Answer(R"({"code":200,"error":"","result":{"b":[1,2.5,"x"],"a":{"n":null}}})"));
  auto result = driver_.GrpcRun(Ctx(), "s1", "t1", "r1", "sn1", R"({"name":"open"})");
  ASSERT_TRUE(result.ok()) << result.error().Error();
  EXPECT_EQ(*result, common::json::Value::parse(R"({"a":{"n":null},"b":[1.0,2.5,"x"]})"));
  EXPECT_TRUE((*result)["b"][0].is_number_float()) << "numbers are carried as doubles";
  const auto& sent = stream->last();
  EXPECT_EQ(sent.tableid(), "t1");
  EXPECT_EQ(sent.id(), "r1");
  EXPECT_EQ(sent.serialno(), "sn1");
  EXPECT_EQ(sent.command(), R"({"name":"open"})");
  EXPECT_EQ(sent.request().size(), 36u);
  EXPECT_EQ(sent.request()[14], '4') << "a version-4 UUID";
  EXPECT_EQ(driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size(), 0u);
}

TEST_F(DriverGrpcTest, EveryKindTravelsOnItsOwnStream) {
  auto start = Connect<model::StartKind>(Answer(R"({"code":200,"result":"ignored"})"));
  auto write = Connect<model::WriteTagKind>(Answer(R"({"code":200,"result":1})"));
  auto batch = Connect<model::BatchRunKind>(Answer(R"({"code":200,"result":[true]})"));
  auto debug = Connect<model::DebugKind>(Answer(R"({"code":200,"result":{"d":"ok"}})"));

  EXPECT_TRUE(driver_.GrpcStart(Ctx(), "s1", R"({"id":"s1"})").ok());
  EXPECT_EQ(start->last().config(), R"({"id":"s1"})");
  EXPECT_EQ(driver_.GrpcWriteTag(Ctx(), "s1", "t", "r", "sn", "{}").value(), 1.0);
  auto batched = driver_.GrpcBatchRun(Ctx(), "s1", "t", {"r1", "r2"}, "sn", "{}");
  ASSERT_TRUE(batched.ok());
  EXPECT_EQ(batch->last().id_size(), 2);
  EXPECT_EQ(driver_.GrpcDebug(Ctx(), "s1", "raw body").value()["d"], "ok");
  EXPECT_EQ(debug->last().data(), "raw body");
}

TEST_F(DriverGrpcTest, FailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    Reaction reaction;
    int code;
    std::string text;  // empty: only the code is checked
  };
  const Case cases[] = {
      {"send refused", Refuse("stream gone"), 130010027, "stream gone"},
      {"not json", Answer("not json"), 130010029, ""},
      {"empty envelope", Answer(""), 130010029, "unexpected end of JSON input"},
      {"code of the wrong type", Answer(R"({"code":"200"})"), 130010029, ""},
      {"driver failure with a percent sign", Answer(R"({"code":500,"error":"温度 100% 超限 %s"})"),
       130010030, "温度 100% 超限 %s"},
      {"missing code is a failure", Answer(R"({"result":1})"), 130010030, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect<model::RunKind>(c.reaction);
    auto result = driver_.GrpcRun(Ctx(), "s1", "t", "r", "sn", "{}");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Code, c.code);
    EXPECT_EQ(result.error().StatusCode, 400);
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().Error(), c.text);
    }
    EXPECT_EQ(driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size(), 0u);
  }
}

TEST_F(DriverGrpcTest, MissingServiceOrStream) {
  ExpectError(driver_.GrpcRun(Ctx(), "nobody", "t", "r", "sn", "{}").error(), 130010012,
              "未找到运行的驱动服务");
  Connect<model::RunKind>(Answer(R"({"code":200})"));
  EXPECT_TRUE(driver_.GrpcRun(Ctx(), "s1", "t", "r", "sn", "{}").ok());
  ExpectError(driver_.GrpcWriteTag(Ctx(), "s1", "t", "r", "sn", "{}").error(), 130010026,
              "服务为空");
  ExpectError(driver_.GrpcStart(Ctx(), "s1", "{}").error(), 130010026, "服务为空");
}

TEST_F(DriverGrpcTest, EndedContextAfterTheSendIsATimeout) {
  auto stream = Connect<model::RunKind>(Silent());
  auto [ctx, cancel] = common::Context().WithCancel();
  cancel();
  ExpectError(driver_.GrpcRun(ctx, "s1", "t", "r", "sn", "{}").error(), 130010028,
              "发送grpc请求响应超时");
  EXPECT_EQ(stream->sent(), 1) << "the request is sent before the wait";
  EXPECT_EQ(driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size(), 0u);

  auto deadline = common::Context().WithTimeout(milliseconds(50));
  EXPECT_EQ(driver_.GrpcRun(deadline, "s1", "t", "r", "sn", "{}").error().Code, 130010028);
}

TEST_F(DriverGrpcTest, ContextWithoutDeadlineWaitsOnlyTheConfiguredBound) {
  Driver driver(DriverOptions{seconds(1)});
  auto service =
      driver.Service().AddStartStreamServer(metadata::MetaData{"p", "d", "n", "s1"}, nullptr);
  driver.Service().AddStartStreamServer(
      service->Meta, std::make_shared<FakeStream<model::StartKind>>(*service, Silent()));
  auto began = std::chrono::steady_clock::now();
  auto status = driver.GrpcStart(common::Context(), "s1", "{}");
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(status.error().Code, 130010028);
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(4));
}

TEST_F(DriverGrpcTest, SchemaFailuresArePlainAndSchemaWrapsThem) {
  struct Case {
    const char* name;
    std::optional<Reaction> reaction;  // nullopt: the service has no schema stream
    std::string text;
  };
  const Case cases[] = {
      {"no schema stream", std::nullopt, "服务为空"},
      {"send refused", Refuse("boom"), "请求错误, boom"},
      {"not json", Answer("{"), "序列化返回值错误, unexpected end of JSON input"},
      {"driver failure", Answer(R"({"code":400,"error":"no 50% schema"})"), "no 50% schema"},
      {"object result", Answer(R"({"code":200,"result":{"a":1}})"), "返回数据格式非字符串"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver driver(DriverOptions{seconds(5)});
    auto service =
        driver.Service().AddRunStreamServer(metadata::MetaData{"p", "modbus", "n", "s1"}, nullptr);
    if (c.reaction) {
      driver.Service().AddSchemaStreamServer(
          service->Meta, std::make_shared<FakeStream<model::SchemaKind>>(*service, *c.reaction));
    }
    auto plain = driver.GrpcSchema(Ctx(), "p", "modbus");
    ASSERT_FALSE(plain.ok());
    EXPECT_TRUE(plain.error().IsPlain());
    EXPECT_EQ(plain.error().Error(), c.text);
    auto wrapped = driver.Schema(Ctx(), "p", "modbus");
    ExpectError(wrapped.error(), 130010013, c.text);
  }
  Driver driver(DriverOptions{seconds(5)});
  ExpectError(driver.Schema(Ctx(), "p", "modbus").error(), 130010013, "未找到运行的驱动服务");
  EXPECT_EQ(driver.GrpcSchema(Ctx(), "p", "modbus").error().Code, 130010012);
}

TEST_F(DriverGrpcTest, SchemaReturnsTheText) {
  Connect<model::SchemaKind>(Answer(R"({"code":200,"result":"{\"type\":\"object\"}"})"));
  EXPECT_EQ(driver_.Schema(Ctx(), "p", "modbus").value(), R"({"type":"object"})");
}

class FakeInstances : public InstanceQuery {
 public:
  common::Result<std::vector<InstanceSummary>> result = std::vector<InstanceSummary>{};
  common::Result<std::vector<InstanceSummary>> QueryOneOrClusterInstance(
      const common::Context&, const std::string&, const std::string&) override {
    return result;
  }
};

TEST(DriverDebugTest, PicksTheFirstEnabledInstance) {
  FakeInstances instances;
  Driver driver(DriverOptions{seconds(5)}, &instances);
  auto add = [&](const std::string& id, Reaction reaction) {
    auto service =
        driver.Service().AddDebugStreamServer(metadata::MetaData{"p", "d", "n", id}, nullptr);
    auto stream = std::make_shared<FakeStream<model::DebugKind>>(*service, std::move(reaction));
    driver.Service().AddDebugStreamServer(service->Meta, stream);
    return stream;
  };
  auto disabled = add("a", Answer(R"({"code":200,"result":"from a"})"));
  auto enabled = add("b", Answer(R"({"code":200,"result":"from b"})"));
  auto ctx = common::Context().WithTimeout(seconds(5));

  instances.result = std::vector<InstanceSummary>{{"a", true}, {"b", false}};
  EXPECT_EQ(driver.Debug(ctx, "p", "g", "{}").value(), "from b");
  EXPECT_EQ(disabled->sent(), 0);

  instances.result = std::vector<InstanceSummary>{{"a", true}};
  ExpectError(driver.Debug(ctx, "p", "g", "{}").error(), 130010012, "未找到运行的驱动服务");
  EXPECT_EQ(disabled->sent(), 0) << "nothing is sent when every instance is disabled";

  instances.result = common::New400Response(130030027, "未查到对应的驱动实例");
  ExpectError(driver.Debug(ctx, "p", "g", "{}").error(), 130030027, "未查到对应的驱动实例");

  instances.result = std::vector<InstanceSummary>{{"missing", false}};
  ExpectError(driver.Debug(ctx, "p", "g", "{}").error(), 130010013, "未找到运行的驱动服务");

  Driver without_store(DriverOptions{seconds(5)});
  EXPECT_FALSE(without_store.Debug(ctx, "p", "g", "{}").ok());
}

TEST_F(DriverGrpcTest, FindDriversListsTheRegistry) {
  Connect<model::RunKind>(Silent(), "s1");
  Connect<model::RunKind>(Silent(), "s2");
  EXPECT_EQ(driver_.FindDrivers("p"),
            (std::vector<model::Driver>{{"modbus", "Modbus"}, {"modbus", "Modbus"}}));
  EXPECT_TRUE(driver_.FindDrivers("q").empty());
}

}  // namespace
}  // namespace driver::bll
