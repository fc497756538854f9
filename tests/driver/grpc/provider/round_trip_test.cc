// Round trips through Driver with a simulated driver over real gRPC.

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "tests/driver/grpc/provider/link_fixture.h"

namespace driver::provider::testing {
namespace {

using driver_sdk::StreamKind;

// A behaviour whose answers are driver failures carrying code and error text.
driver_sim::Behaviour Fail(int code, std::string error) {
  auto b = Mode("fail");
  b.code = code;
  b.error = std::move(error);
  return b;
}
// A behaviour that sends bytes as the answer envelope unparsed, used for malformed answers.
driver_sim::Behaviour Raw(std::string bytes) {
  auto b = Mode("raw");
  b.raw = std::move(bytes);
  return b;
}

// Answers run command {"n": N} with {"n": N} after a delay that depends on N, so answers come
// back out of order.
void AnswerOutOfOrder(driver_sdk::DriverClient& client, driver_sim::DelayRunner& delays) {
  // The handler returns nullopt and the copied replier answers later from the delay runner. With a
  // delay of (n*37)%50 ms, request 1 waits 37 ms and request 2 waits 24 ms, so 2 is answered
  // before 1.
  client.SetHandler(StreamKind::kRun, [&delays](const driver_sdk::IncomingRequest& request,
                                                const driver_sdk::Replier& replier) {
    auto command = common::json::Value::parse(request.payload);
    int n = command["n"].get<int>();
    delays.After(std::chrono::milliseconds((n * 37) % 50), [replier, n] {
      replier.Answer(driver_sdk::Success({{"n", n}}));
    });
    return std::nullopt;
  });
}

// Each case connects a fresh driver under its own id, s1 upward, and runs one request. A driver
// failure keeps its text under one code, and a malformed envelope gets another code. No answer, or
// an answer under a different id, times out at the 300 ms deadline under a third code. A second
// answer is ignored and the first one wins.
TEST_F(LinkTest, RoundTripOutcomes) {
  struct Case {
    const char* name;
    driver_sim::Behaviour run;
    int code;  // 0: success
    std::string text;
    std::chrono::milliseconds deadline = 5s;
  };
  const Case cases[] = {
      {"object result", Mode("answer", {{"temp", 21.5}, {"ok", true}}), 0, ""},
      {"driver failure keeps its text", Fail(500, "阀门 50% 卡住"), 130010030, "阀门 50% 卡住"},
      {"envelope not json", Raw("<html>"), 130010029, ""},
      {"empty envelope", Raw(""), 130010029, "unexpected end of JSON input"},
      {"never answers", Mode("never"), 130010028, "发送grpc请求响应超时", 300ms},
      {"answers under another id", Mode("wrong_id", 1), 130010028, "发送grpc请求响应超时", 300ms},
      {"answers twice", Mode("twice", "once is enough"), 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "s" + std::to_string(++n);
    auto& client = NewDriver(Identity(id), {{StreamKind::kRun, c.run}});
    ASSERT_TRUE(client.Open(StreamKind::kRun).ok());
    auto result = driver_.GrpcRun(Ctx(c.deadline), id, "t1", "r1", "sn1", R"({"name":"open"})");
    if (c.code == 0) {
      ASSERT_TRUE(result.ok()) << result.error().Error();
      // Success returns the driver's result unchanged.
      EXPECT_EQ(*result, c.run.result);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Code, c.code);
      if (!c.text.empty()) {
        EXPECT_EQ(result.error().Error(), c.text);
      }
    }
    // Every outcome, timeouts included, must leave no run request pending for that service.
    EXPECT_EQ(driver_.Service().GetServiceById(id).value()->GetRunRequest().Size(), 0u);
  }
  // An unknown service id fails with its own code before any driver is reached.
  EXPECT_EQ(driver_.GrpcRun(Ctx(), "unknown", "t", "r", "sn", "{}").error().Code, 130010012);
}

// With no script, the run answer carries the request's payload and tableId. Write-tag is refused
// while only the run stream is open. Once every kind's stream is open, each request kind reaches
// its own stream.
TEST_F(LinkTest, EachKindUsesItsOwnStream) {
  auto& client = NewDriver(Identity("s1"));
  ASSERT_TRUE(client.Open(StreamKind::kRun).ok());
  auto run = driver_.GrpcRun(Ctx(), "s1", "t1", "r1", "sn1", R"({"n":1})");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*run)["payload"]["n"], 1.0);
  EXPECT_EQ((*run)["tableId"], "t1");
  auto write = driver_.GrpcWriteTag(Ctx(), "s1", "t1", "r1", "sn1", "{}");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().Code, 130010026);
  EXPECT_EQ(write.error().Error(), "服务为空");

  ASSERT_TRUE(client.Open(StreamKind::kWriteTag).ok());
  ASSERT_TRUE(client.Open(StreamKind::kBatchRun).ok());
  ASSERT_TRUE(client.Open(StreamKind::kDebug).ok());
  EXPECT_TRUE(driver_.GrpcWriteTag(Ctx(), "s1", "t1", "r1", "sn1", "{}").ok());
  auto batch = driver_.GrpcBatchRun(Ctx(), "s1", "t1", {"a", "b"}, "sn", "{}");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ((*batch)["ids"], common::json::Value({"a", "b"}));
  auto debug = driver_.GrpcDebug(Ctx(), "s1", R"({"probe":true})");
  ASSERT_TRUE(debug.ok());
  EXPECT_EQ((*debug)["payload"]["probe"], true);
}

// Schema is looked up by project and driver type, so each case gives its driver a new type and
// never meets an earlier driver. GrpcSchema returns the driver's text or a plain error; Schema
// reports the same text under its own code. A result must be a JSON string, so an object is
// refused.
TEST_F(LinkTest, SchemaOverTheWire) {
  struct Case {
    const char* name;
    std::optional<driver_sim::Behaviour> schema;  // nullopt: no schema stream
    std::string want;                             // the schema, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"text result", Mode("answer", R"({"type":"object"})"), R"({"type":"object"})", true},
      {"no schema stream", std::nullopt, "服务为空", false},
      {"object result", Mode("answer", {{"type", "object"}}), "返回数据格式非字符串", false},
      {"driver failure", Fail(500, "no schema"), "no schema", false},
      {"not json", Raw("{"), "序列化返回值错误, unexpected end of JSON input", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type = "type" + std::to_string(++n);
    auto& client = NewDriver(
        Identity("s" + type, "n", type),
        c.schema ? driver_sim::Script{{StreamKind::kSchema, *c.schema}} : driver_sim::Script{});
    // Without a schema behaviour, only the run stream is opened: the service is registered but has
    // no schema stream.
    ASSERT_TRUE(client.Open(c.schema ? StreamKind::kSchema : StreamKind::kRun).ok());
    auto plain = driver_.GrpcSchema(Ctx(), "p1", type);
    auto wrapped = driver_.Schema(Ctx(), "p1", type);
    if (c.ok) {
      EXPECT_EQ(plain.value(), c.want);
      EXPECT_EQ(wrapped.value(), c.want);
      continue;
    }
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().Error(), c.want);
    EXPECT_EQ(wrapped.error().Code, 130010013);
    EXPECT_EQ(wrapped.error().Error(), c.want);
  }
  auto& silent =
      NewDriver(Identity("silent", "n", "quiet"), {{StreamKind::kSchema, Mode("never")}});
  ASSERT_TRUE(silent.Open(StreamKind::kSchema).ok());
  // A schema stream that never answers ends at its 200 ms context with a message different from
  // the run timeout.
  EXPECT_EQ(driver_.GrpcSchema(Ctx(200ms), "p1", "quiet").error().Error(), "请求超时");
}

// All 64 requests share one run stream and are answered out of order. Each caller must still get
// back its own n, and no waiter may be left behind.
TEST_F(LinkTest, SixtyFourOutstandingRequestsOnOneStreamMeetTheirOwnAnswers) {
  // Answers come back out of order: each after a delay that depends on its number.
  auto& client = NewDriver(Identity("s1"));
  AnswerOutOfOrder(client, delays_);
  ASSERT_TRUE(client.Open(StreamKind::kRun).ok());

  constexpr int kRequests = 64;
  std::atomic<int> ready{0};
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < kRequests; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      ++ready;
      while (ready.load() < kRequests) std::this_thread::yield();
      auto result = driver_.GrpcRun(Ctx(10s), "s1", "t", "r", "sn",
                                    common::json::Encode(common::json::Value{{"n", i}}));
      if (!result.ok()) return result.error().Error();
      // JSON numbers compare as double, so i is converted before comparing.
      return (*result)["n"] == static_cast<double>(i) ? "" : "wrong answer " + result->dump();
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), "");
  EXPECT_EQ(driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size(), 0u);
}

TEST_F(LinkTest, AsyncRoundTripsCompleteOnTheStreamsThreadsAndMayChain) {
  // The same out-of-order answers, with every request started from this one thread; each
  // completion of the first wave starts one follow-up request from the gRPC thread it runs on.
  auto& client = NewDriver(Identity("s1"));
  AnswerOutOfOrder(client, delays_);
  ASSERT_TRUE(client.Open(StreamKind::kRun).ok());

  constexpr int kRequests = 64;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> problems;
  int completed = 0;
  const auto caller = std::this_thread::get_id();
  auto command = [](int n) { return common::json::Encode(common::json::Value{{"n", n}}); };
  // A problem is recorded for an error, a wrong n, or a completion on the test's own thread, since
  // completions must arrive on the stream's threads. Each of the 64 first-wave completions starts
  // request n+64 from inside its callback, so 128 completions are expected.
  std::function<void(int, common::Result<common::json::Value>)> check =
      [&](int n, common::Result<common::json::Value> result) {
        std::string problem;
        if (!result.ok()) {
          problem = result.error().Error();
        } else if ((*result)["n"] != static_cast<double>(n)) {
          problem = "wrong answer " + result->dump();
        } else if (std::this_thread::get_id() == caller) {
          problem = "completed on the calling thread";
        }
        if (n < kRequests) {  // first wave: chain one more
          driver_.GrpcRunAsync(Ctx(10s), "s1", "t", "r", "sn", command(n + kRequests),
                               [&, n](auto next) { check(n + kRequests, std::move(next)); });
        }
        std::lock_guard lock(mu);
        if (!problem.empty()) problems.push_back(problem);
        // completed counts both waves, and the wait below ends at 2*64 = 128.
        ++completed;
        cv.notify_all();
      };
  for (int i = 0; i < kRequests; ++i) {
    driver_.GrpcRunAsync(Ctx(10s), "s1", "t", "r", "sn", command(i),
                         [&, i](auto result) { check(i, std::move(result)); });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return completed == 2 * kRequests; })) << completed;
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size(), 0u);
}

// The driver cancels its run stream while a request is pending, and the service entry is removed.
// The waiter is not woken early: it ends with the timeout code only after about its 800 ms
// context, checked as at least 700 ms.
TEST_F(LinkTest, WaiterOfADisconnectedDriverEndsByItsOwnContext) {
  auto& client = NewDriver(Identity("s1"), {{StreamKind::kRun, Mode("never")}});
  ASSERT_TRUE(client.OpenAll().ok());
  auto began = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async,
                           [&] { return driver_.GrpcRun(Ctx(800ms), "s1", "t", "r", "sn", "{}"); });
  ASSERT_TRUE(Eventually(
      [&] { return driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size() == 1; }));
  client.Cancel(StreamKind::kRun);
  ASSERT_TRUE(Eventually([&] { return !Registered("s1"); }));
  auto result = waiter.get();
  EXPECT_EQ(result.error().Code, 130010028);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 700ms);

  // A stream that has gone refuses new requests at once.
  EXPECT_EQ(driver_.GrpcRun(Ctx(), "s1", "t", "r", "sn", "{}").error().Code, 130010012);
}

// Closing the debug stream removes the service entry while the late answer is still 300 ms away on
// the open run stream. The waiter must still receive that answer.
TEST_F(LinkTest, RemovedServiceStillDeliversAnswersOfItsOpenStreams) {
  // The driver answers late; meanwhile another of its streams ends and the entry goes.
  auto late = Mode("answer", "late but fine");
  late.delay_ms = 300;
  auto& client = NewDriver(Identity("s1"), {{StreamKind::kRun, late}});
  ASSERT_TRUE(client.OpenAll().ok());
  auto waiter = std::async(std::launch::async,
                           [&] { return driver_.GrpcRun(Ctx(5s), "s1", "t", "r", "sn", "{}"); });
  ASSERT_TRUE(Eventually(
      [&] { return driver_.Service().GetServiceById("s1").value()->GetRunRequest().Size() == 1; }));
  ASSERT_TRUE(client.Close(StreamKind::kDebug).has_value());
  EXPECT_FALSE(Registered("s1"));
  auto result = waiter.get();
  ASSERT_TRUE(result.ok()) << result.error().Error();
  EXPECT_EQ(*result, "late but fine");
}

// The flooder answers its first real request and hands over the replier, which then sends 20000
// answers under ids nobody waits for. Meanwhile s2 and s3 must keep answering, and s1 must still
// be registered at the end.
TEST_F(LinkTest, FloodOfUnknownAnswersDoesNotBlockTheStream) {
  auto& flooder = NewDriver(Identity("s1"));
  // Keeps a replier of a real request to send answers for ids nobody waits for.
  std::promise<driver_sdk::Replier> captured;
  flooder.SetHandler(StreamKind::kRun,
                     [&](const driver_sdk::IncomingRequest&, const driver_sdk::Replier& replier) {
                       captured.set_value(replier);
                       return std::optional<driver_sdk::Envelope>(driver_sdk::Success("first"));
                     });
  auto& neighbour = NewDriver(Identity("s2"));
  auto& doubler = NewDriver(Identity("s3"), {{StreamKind::kRun, Mode("twice", "x")}});
  ASSERT_TRUE(flooder.Open(StreamKind::kRun).ok());
  ASSERT_TRUE(neighbour.Open(StreamKind::kRun).ok());
  ASSERT_TRUE(doubler.Open(StreamKind::kRun).ok());

  ASSERT_TRUE(driver_.GrpcRun(Ctx(), "s1", "t", "r", "sn", "{}").ok());
  auto replier = captured.get_future().get();
  auto flood = std::async(std::launch::async, [&] {
    // Each flood answer uses a fresh unknown id, so no waiter can match it.
    for (int i = 0; i < 20000; ++i) replier.AnswerRaw("unknown-" + std::to_string(i), "{}");
  });
  // Twenty rounds run while the flood is in progress, so both neighbours are served alongside it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(driver_.GrpcRun(Ctx(), "s2", "t", "r", "sn", "{}").ok());
    // Every second answer meets a full slot or no waiter and is dropped.
    auto doubled = driver_.GrpcRun(Ctx(), "s3", "t", "r", "sn", "{}");
    ASSERT_TRUE(doubled.ok()) << doubled.error().Error();
  }
  flood.get();
  EXPECT_TRUE(Registered("s1"));
}

}  // namespace
}  // namespace driver::provider::testing
