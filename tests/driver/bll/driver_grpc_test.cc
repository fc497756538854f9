// Round trips of Driver against in-memory stream handles that play the driver: each case decides
// what the "driver" does with the request it is sent.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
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

// ---- asynchronous round trips ----

// Collects the completions of asynchronous round trips and the threads they ran on.
struct Completions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<common::Result<common::json::Value>> results;
  std::vector<std::thread::id> threads;

  Driver::Completion Callback() {
    return [this](common::Result<common::json::Value> result) {
      std::lock_guard lock(mu);
      results.push_back(std::move(result));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = seconds(5)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return results.size() >= n; });
  }
};

// A run stream whose requests wait until the test answers them, from any thread.
class HeldStream : public model::StreamSender<::driver::RunRequest> {
 public:
  explicit HeldStream(model::Service& service) : service_(service) {}
  common::Status Send(::driver::RunRequest request) override {
    std::lock_guard lock(mu_);
    held_.push_back(request.request());
    cv_.notify_all();
    return common::OkStatus();
  }
  // Waits for the next request id sent; empty when none came.
  std::string Next(std::chrono::milliseconds timeout = seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return "";
    auto id = held_.front();
    held_.pop_front();
    return id;
  }
  bool Answer(const std::string& id, const std::string& bytes) {
    ::driver::RunResult result;
    result.set_request(id);
    result.set_message(bytes);
    return service_.GetRunRequest().Result(result);
  }

 private:
  model::Service& service_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> held_;
};

class DriverAsyncTest : public DriverGrpcTest {
 protected:
  std::shared_ptr<HeldStream> ConnectHeld() {
    auto service = driver_.Service().AddRunStreamServer(
        metadata::MetaData{"p", "modbus", "Modbus", "s1"}, nullptr);
    auto stream = std::make_shared<HeldStream>(*service);
    driver_.Service().AddRunStreamServer(service->Meta, stream);
    return stream;
  }
  size_t Waiting() {
    return driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size();
  }
};

TEST_F(DriverAsyncTest, TheAnswerCompletesOnTheAnsweringThreadOnce) {
  auto stream = ConnectHeld();
  Completions done;
  driver_.GrpcRunAsync(Ctx(), "s1", "t", "r", "sn", "{}", done.Callback());
  const auto id = stream->Next();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Waiting(), 1u);

  std::thread::id answered_on;
  std::thread([&] {
    answered_on = std::this_thread::get_id();
    EXPECT_TRUE(stream->Answer(id, R"({"code":200,"result":"first"})"));
    EXPECT_FALSE(stream->Answer(id, R"({"code":200,"result":"second"})")) << "one answer only";
  }).join();
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(done.results[0].value(), "first");
  EXPECT_EQ(done.threads[0], answered_on);
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(DriverAsyncTest, DeadlineCancellationAndFailuresCompleteWithTheirCodes) {
  auto stream = ConnectHeld();
  Completions done;
  const auto caller = std::this_thread::get_id();

  // Unknown service and missing stream complete at once, on the caller's thread.
  driver_.GrpcRunAsync(Ctx(), "nobody", "t", "r", "sn", "{}", done.Callback());
  driver_.GrpcWriteTagAsync(Ctx(), "s1", "t", "r", "sn", "{}", done.Callback());
  ASSERT_TRUE(done.WaitFor(2, milliseconds(0)));
  EXPECT_EQ(done.results[0].error().Code, 130010012);
  EXPECT_EQ(done.results[1].error().Code, 130010026);
  EXPECT_EQ(done.threads[1], caller);

  // A deadline ends the wait from the timer; the call itself returned at once.
  driver_.GrpcRunAsync(common::Context().WithTimeout(milliseconds(50)), "s1", "t", "r", "sn", "{}",
                       done.Callback());
  const auto timed_out = stream->Next();
  ASSERT_TRUE(done.WaitFor(3));
  ExpectError(done.results[2].error(), 130010028, "发送grpc请求响应超时");
  EXPECT_NE(done.threads[2], caller);
  EXPECT_FALSE(stream->Answer(timed_out, R"({"code":200})")) << "a late answer is dropped";

  // Cancelling completes on the cancelling thread.
  auto [ctx, cancel] = common::Context().WithTimeout(seconds(30)).WithCancel();
  driver_.GrpcRunAsync(ctx, "s1", "t", "r", "sn", "{}", done.Callback());
  ASSERT_FALSE(stream->Next().empty());
  std::thread::id cancelled_on;
  std::thread([&, cancel = cancel] {
    cancelled_on = std::this_thread::get_id();
    cancel();
  }).join();
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_EQ(done.results[3].error().Code, 130010028);
  EXPECT_EQ(done.threads[3], cancelled_on);
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(DriverAsyncTest, StopOfTheDriverEndsEveryOutstandingRoundTrip) {
  Completions done;
  {
    Driver driver(DriverOptions{seconds(60)});
    auto service =
        driver.Service().AddRunStreamServer(metadata::MetaData{"p", "d", "n", "s1"}, nullptr);
    driver.Service().AddRunStreamServer(
        service->Meta, std::make_shared<FakeStream<model::RunKind>>(*service, Silent()));
    for (int i = 0; i < 3; ++i) {
      driver.GrpcRunAsync(common::Context(), "s1", "t", "r", "sn", "{}", done.Callback());
    }
  }
  ASSERT_TRUE(done.WaitFor(3, milliseconds(0))) << "waits outlived the driver";
  for (const auto& result : done.results) EXPECT_EQ(result.error().Code, 130010028);
}

TEST_F(DriverAsyncTest, ACompletionMayStartTheNextRoundTrip) {
  // The fake driver answers inside Send, so each round trip completes before its call returns.
  Connect<model::RunKind>(Answer(R"({"code":200,"result":1})"));
  constexpr int kChain = 200;
  std::atomic<int> completed{0};
  std::function<void(common::Result<common::json::Value>)> next =
      [&](common::Result<common::json::Value> result) {
        EXPECT_TRUE(result.ok());
        if (++completed < kChain) driver_.GrpcRunAsync(Ctx(), "s1", "t", "r", "sn", "{}", next);
      };
  driver_.GrpcRunAsync(Ctx(), "s1", "t", "r", "sn", "{}", next);
  EXPECT_EQ(completed, kChain);
  EXPECT_EQ(driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size(), 0u);
}

// Answers, cancellations and deadlines race for the same round trips from several threads; each
// round trip must complete exactly once and leave nothing in the table.
TEST_F(DriverAsyncTest, RacingEndingsCompleteEachRoundTripOnce) {
  auto stream = ConnectHeld();
  constexpr int kCallers = 4;
  constexpr int kPerCaller = 150;
  std::atomic<int> completions{0};
  std::atomic<bool> callers_done{false};
  std::jthread answerer([&] {
    while (!callers_done || Waiting() > 0) {
      auto id = stream->Next(milliseconds(20));
      if (!id.empty()) stream->Answer(id, R"({"code":200,"result":true})");
    }
  });
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        std::mt19937 random(c);
        for (int i = 0; i < kPerCaller; ++i) {
          auto [ctx, cancel] =
              common::Context().WithTimeout(milliseconds(random() % 3)).WithCancel();
          driver_.GrpcRunAsync(ctx, "s1", "t", "r", "sn", "{}",
                               [&](common::Result<common::json::Value>) { ++completions; });
          if (random() % 2 == 0) cancel();
        }
      });
    }
  }
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (completions < kCallers * kPerCaller && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  callers_done = true;
  answerer.join();
  EXPECT_EQ(completions, kCallers * kPerCaller);
  EXPECT_EQ(Waiting(), 0u);
}

}  // namespace
}  // namespace driver::bll
