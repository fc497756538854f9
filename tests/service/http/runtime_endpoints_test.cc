/*
 * Tests the runtime debug endpoints through a real server on the loopback address. The fixture
 * registers the runtime endpoints first, then the trace and recovery middlewares, then a ping
 * route, and starts a server on a four-thread pool, reading back the port it bound. GetJson
 * fetches one endpoint and checks four things: status 200, the JSON content type, no trace header,
 * and a body that parses. The tests check the build, uptime, thread, memory and connection fields,
 * and null counts when no callbacks are given. They also check the profile endpoint's limits on
 * seconds, that only one profile runs at a time, and the heap report.
 */
#include "service/http/runtime_endpoints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>

#include "common/json.h"
#include "common/timetext.h"

#include "service/http/middleware.h"
#include "service/http/respond.h"
#include "service/http/server.h"

#include "tests/support/http_client.h"

namespace service::http {
namespace {

using testsupport::HttpDo;

// The host's order: runtime endpoints first, then the middlewares, then the API routes.
class RuntimeEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeInfo info;
    info.version = "v9.8.7";
    // The lambda reads `server` only when a request arrives, so it sees the server created further
    // down in SetUp.
    info.open_connections = [this] { return server->open_connections(); };
    // A fixed count lets the connections test expect exactly 7 for driverStreams.
    info.open_streams = [] { return int64_t{7}; };
    // Registered before any Use call, so these routes run without the trace middleware; GetJson
    // relies on that by expecting an empty X-Trace-Id.
    RegisterRuntimeEndpoints(router, std::move(info));
    router.Use(TraceMiddleware("/driver"));
    router.Use(RecoveryMiddleware());
    router.NoRoute(NoRouteHandler());
    // Added after the middlewares as a control route that does get a trace header.
    router.GET("/driver/ping", [](Ctx& c) { c.Write(200, "text/plain", "pong"); });

    ServerOptions options;
    options.host = "127.0.0.1";
    server = std::make_unique<Server>(router, workers, options);
    // A failed ASSERT in SetUp ends the test before Start, so a server that failed to bind is
    // never started.
    ASSERT_TRUE(server->Listen().ok());
    server->Start();
    port = server->port();
  }
  void TearDown() override { server->Stop(std::chrono::seconds(2)); }

  common::json::Value GetJson(const std::string& target) {
    auto reply = HttpDo(port, "GET", target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), kJsonContentType) << target;
    EXPECT_EQ(reply.Header("X-Trace-Id"), "") << target << " must carry no middleware";
    auto parsed = common::json::Parse(reply.body);
    EXPECT_TRUE(parsed.ok()) << target << ": " << reply.body;
    // A failed parse yields a default Value, so the EXPECT above reports the failure and nothing
    // dereferences the failed result.
    return parsed.ok() ? *parsed : common::json::Value();
  }

  Router router;
  executor::ThreadPool workers{"runtime-test", 4};
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(RuntimeEndpointsTest, AnswerJsonWithoutTheMiddlewaresAddedAfterThem) {
  // The route added after the trace middleware does get the header, so its absence above means
  // something.
  EXPECT_NE(HttpDo(port, "GET", "/driver/ping").Header("X-Trace-Id"), "");

  auto build = GetJson("/driver/debug/build");
  EXPECT_EQ(build["version"], "v9.8.7");
  EXPECT_NE(build["buildType"], "");
  EXPECT_NE(build["compiler"], "");
  // The start time must be text that the shared time format accepts.
  EXPECT_TRUE(common::FormatTimeFormat(build["startTime"].get<std::string>()).ok());

  auto uptime = GetJson("/driver/debug/uptime");
  // Both endpoints must report the same start time, so they read one recorded value.
  EXPECT_EQ(uptime["startTime"], build["startTime"]);
  EXPECT_GE(uptime["uptimeSeconds"].get<int64_t>(), 0);

  // Main thread, two I/O threads and four workers at least.
  EXPECT_GE(GetJson("/driver/debug/threads")["threads"].get<int64_t>(), 7);

  auto memory = GetJson("/driver/debug/memory");
  EXPECT_GT(memory["vmRSS"].get<int64_t>(), 1024 * 1024);  // bytes, not kB
  // The resident high-water mark can never be below the current resident size.
  EXPECT_GE(memory["vmHWM"].get<int64_t>(), memory["vmRSS"].get<int64_t>());
  ASSERT_TRUE(memory["heap"]["inUse"].is_number_integer());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers bring their own allocator, which glibc's totals do not see.
  EXPECT_GT(memory["heap"]["inUse"].get<int64_t>(), 0);
#endif

  auto connections = GetJson("/driver/debug/connections");
  EXPECT_GE(connections["httpConnections"].get<int64_t>(), 1);  // this request's own
  EXPECT_EQ(connections["driverStreams"], 7);
}

// With a default RuntimeInfo there are no count callbacks, and both counts must serialise as JSON
// null. The router is driven directly with a hand-built request, without any server.
TEST(RuntimeEndpointsNoCallbacksTest, UnknownCountsAreNull) {
  Router router;
  RegisterRuntimeEndpoints(router, RuntimeInfo{});
  Request request;
  request.method = "GET";
  // Fills the request's path and query from the target text.
  ParseTarget("/driver/debug/connections", request);
  Response response;
  Ctx ctx(request, response, common::Context());
  router.Serve(ctx);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"httpConnections":null,"driverStreams":null})");
}

TEST_F(RuntimeEndpointsTest, ProfileRejectsBadSeconds) {
  // 0 and 61 lie just outside the 1 to 60 range; the others are negative, not a number,
  // fractional, carry an explicit sign, or exceed 32-bit range. Each must be refused with the
  // range named.
  for (const char* seconds : {"0", "61", "-1", "abc", "1.5", "100", "+5", "9999999999999"}) {
    SCOPED_TRACE(seconds);
    auto reply = HttpDo(port, "GET", std::string("/driver/debug/pprof/profile?seconds=") + seconds);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("1 to 60"), std::string::npos) << reply.body;
  }
}

TEST_F(RuntimeEndpointsTest, ProfileRunsOneAtATimeAndAnswersAProfile) {
  // Without profiler support the endpoint answers 501 and the rest is skipped.
  if (!CpuProfilerAvailable()) {
    EXPECT_EQ(HttpDo(port, "GET", "/driver/debug/pprof/profile?seconds=1").status, 501);
    GTEST_SKIP() << "built without gperftools";
  }
  // Two overlapping 2-second profile requests: one holds the profiler while the other must be
  // refused as busy.
  auto first = std::async(std::launch::async, [this] {
    return HttpDo(port, "GET", "/driver/debug/pprof/profile?seconds=2");
  });
  auto second = std::async(std::launch::async, [this] {
    return HttpDo(port, "GET", "/driver/debug/pprof/profile?seconds=2");
  });
  auto a = first.get();
  auto b = second.get();
  // Keeps whichever reply succeeded, so the header check works whichever request won the race.
  const auto& done = a.status == 200 ? a : b;
  // Together with the next line, this requires exactly one 200 and one 409.
  EXPECT_EQ(std::min(a.status, b.status), 200);
  EXPECT_EQ(std::max(a.status, b.status), 409);
  // A legacy CPU profile starts with the header words 0, 3, 0, period, 0.
  ASSERT_GE(done.body.size(), 5 * sizeof(uintptr_t));
  // Only the first three header words are compared; the period and the fifth word are not checked.
  uintptr_t header[3];
  std::memcpy(header, done.body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  // The profiler is free again.
  EXPECT_EQ(HttpDo(port, "GET", "/driver/debug/pprof/profile?seconds=1").status, 200);
}

TEST_F(RuntimeEndpointsTest, HeapReportIsServed) {
  auto reply = HttpDo(port, "GET", "/driver/debug/pprof/heap");
  EXPECT_EQ(reply.status, 200);
  // glibc's report unless the process runs on tcmalloc.
  EXPECT_TRUE(reply.body.find("<malloc") != std::string::npos ||
              reply.body.find("MALLOC") != std::string::npos)
      << reply.body.substr(0, 200);
}

}  // namespace
}  // namespace service::http
