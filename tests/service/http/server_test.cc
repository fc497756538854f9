/*
 * Runs the HTTP server end to end over loopback with the host's middleware order and the JSON
 * response helpers. The fixture registers a ping route before the trace, recovery and gzip
 * middlewares, with gzip excluding /driver/raw. It then adds the no-route handler and a /driver
 * group whose routes store and echo a Note, throw, answer error values, or send 10000-byte bodies.
 * Bodies are limited to 1024 bytes. The tests check quote escaping and project placeholder
 * substitution, exact error JSON, where trace headers appear, gzip negotiation, and answers to
 * malformed raw requests. They also check that destroying the server waits for a running handler,
 * bracketed IPv6 addresses, and the error for a port already in use.
 */
#include "service/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.h"

#include "service/http/middleware.h"
#include "service/http/respond.h"

#include "tests/support/http_client.h"

namespace service::http {
namespace {

using testsupport::HttpDo;
using testsupport::HttpRaw;

// A single JSON field, "text", declared through kJsonFields, is what ParseJSON reads and ResJSON
// writes.
struct Note {
  std::string text;
  static constexpr auto kJsonFields = std::make_tuple(common::json::Field("text", &Note::text));
};

// A server with the host's middleware order and a few routes that exercise the edge helpers.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.GET("/driver/debug/ping", [](Ctx& c) { c.Write(200, "text/plain", "pong"); });
    router.Use(TraceMiddleware("/driver"));
    router.Use(RecoveryMiddleware());
    config::GZIPConfig gzip;
    gzip.Enable = true;
    gzip.ExcludedPaths = {"/driver/raw"};
    router.Use(GzipMiddleware(gzip));
    router.NoRoute(NoRouteHandler());
    auto g = router.Group("/driver");
    g.POST("/note", [this](Ctx& c) {
      Note note;
      // A body that does not parse is answered through ResError, and the handler returns before
      // touching `stored`.
      if (auto s = ParseJSON(c, note); !s.ok()) return ResError(c, s.error());
      // The test thread reads `stored` only after the reply arrives, so the handler's write has
      // finished by then.
      stored = note.text;
      ResJSON(c, 200, note);
    });
    // The literal placeholder is replaced by the request's project when the response is written;
    // the cases below show a header, a query parameter, or "default".
    g.GET("/note", [this](Ctx& c) { ResJSON(c, 200, Note{stored + " __project_id__"}); });
    // The exception must reach RecoveryMiddleware, which turns it into the 500 body checked in
    // ErrorBodies.
    g.GET("/panic", [](Ctx&) -> void { throw std::runtime_error("boom"); });
    g.GET("/plain-error", [](Ctx& c) { ResError(c, common::PlainError("boom")); });
    g.GET("/field-error", [](Ctx& c) {
      ResError(c, common::NewResponseWithField(400, "name", 130030001, nullptr, "名称为空"));
    });
    g.GET("/not-found", [](Ctx& c) {
      // The status is overridden to 404 only when a status query is present; otherwise the error
      // answers 400.
      ResError(c, common::ErrNotFound(),
               c.Query("status").empty() ? std::nullopt : std::optional<int>(404));
    });
    g.GET("/big", [](Ctx& c) { c.Write(200, "text/plain", std::string(10000, 'x')); });
    g.GET("/raw/big", [](Ctx& c) { c.Write(200, "text/plain", std::string(10000, 'x')); });

    ServerOptions options;
    options.host = "127.0.0.1";
    // 1024 bytes, so the 5000-byte body in BadInputGetsAnAnswerAndTheServerKeepsServing is refused
    // with 413.
    options.body_limit = 1024;
    server = std::make_unique<Server>(router, workers, options);
    ASSERT_TRUE(server->Listen().ok());
    server->Start();
    port = server->port();
  }
  void TearDown() override { server->Stop(std::chrono::seconds(2)); }

  Router router;
  executor::ThreadPool workers{"http-test", 4};
  std::unique_ptr<Server> server;
  int port = 0;
  std::string stored;
};

TEST_F(ServerTest, QuotesAreStoredEscapedAndAnsweredPlain) {
  auto post = HttpDo(port, "POST", "/driver/note", R"({"text":"a'b"})");
  EXPECT_EQ(post.status, 200);
  // The quote reaches the handler already escaped ("a'b" becomes "au+0027b"), while the reply
  // shows it plain again, so the escaping is undone on the way out.
  EXPECT_EQ(stored, "au+0027b");
  EXPECT_EQ(post.body, R"({"text":"a'b"})");
  auto get = HttpDo(port, "GET", "/driver/note", "", {{"x-request-project", "p1"}});
  // The header project p1 replaces the placeholder that the GET route appends.
  EXPECT_EQ(get.body, R"({"text":"a'b p1"})");
  EXPECT_EQ(get.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ServerTest, ProjectPlaceholderIsReplacedSafely) {
  stored = "s";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    std::string want;
  };
  // The header wins over the query parameter, and "default" is used when neither is present.
  const Case cases[] = {
      {{}, "/driver/note", R"({"text":"s default"})"},
      {{}, "/driver/note?x-request-project=q", R"({"text":"s q"})"},
      {{{"x-request-project", "h"}}, "/driver/note?x-request-project=q", R"({"text":"s h"})"},
      // A quote in the header cannot break out of the JSON text.
      {{{"x-request-project", "a\"b"}}, "/driver/note", R"({"text":"s a\"b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = HttpDo(port, "GET", c.target, "", c.headers);
    EXPECT_EQ(reply.body, c.want);
    // Every body must still parse, including the one whose project contains a quote.
    EXPECT_TRUE(common::json::Parse(reply.body).ok());
  }
}

TEST_F(ServerTest, ErrorBodies) {
  struct Case {
    const char* target;
    const char* method;
    const char* body;
    int status;
    const char* want;
  };
  // A plain error gets code 400 and an empty field. A field error is keyed by the field's name.
  // ErrNotFound answers 404 only with the override. A throw gives 500, an unknown /driver path
  // gives the no-route code, and an empty POST gives the parser's message in both message and
  // detail.
  const Case cases[] = {
      {"/driver/plain-error", "GET", "", 400,
       R"({"code":400,"message":"boom","field":"","detail":"boom"})"},
      {"/driver/field-error", "GET", "", 400,
       R"({"code":130030001,"detail":"名称为空","message":"名称为空","name":"名称为空"})"},
      {"/driver/not-found?status=404", "GET", "", 404,
       R"({"code":100030002,"message":"资源不存在","field":"","detail":"资源不存在"})"},
      {"/driver/not-found", "GET", "", 400,
       R"({"code":100030002,"message":"资源不存在","field":"","detail":"资源不存在"})"},
      {"/driver/panic", "GET", "", 500,
       R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"},
      {"/driver/missing", "GET", "", 404,
       R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})"},
      {"/driver/note", "POST", "", 400,
       R"({"code":100020001,"message":"解析请求参数发生错误 - unexpected end of JSON input","field":"","detail":"unexpected end of JSON input"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = HttpDo(port, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.want);
  }
}

TEST_F(ServerTest, TraceHeaderOnlyUnderThePrefix) {
  auto inside = HttpDo(port, "GET", "/driver/missing");
  EXPECT_EQ(inside.status, 404);
  // rfind with position 0 returns 0 only when the header starts with the generated "trace-id-"
  // prefix.
  EXPECT_EQ(inside.Header("X-Trace-Id").rfind("trace-id-", 0), 0u);
  auto echoed = HttpDo(port, "GET", "/driver/missing", "", {{"X-Request-Id", "abc"}});
  // A client-supplied X-Request-Id is reused as the trace id.
  EXPECT_EQ(echoed.Header("X-Trace-Id"), "abc");
  auto outside = HttpDo(port, "GET", "/other");
  EXPECT_EQ(outside.status, 404);
  // Paths outside the "/driver" prefix get no trace header, even though the same middleware runs.
  EXPECT_EQ(outside.Header("X-Trace-Id"), "");
  // Runtime endpoints are added before the middlewares and carry none.
  auto ping = HttpDo(port, "GET", "/driver/debug/ping");
  EXPECT_EQ(ping.body, "pong");
  EXPECT_EQ(ping.Header("X-Trace-Id"), "");
}

TEST_F(ServerTest, GzipForAcceptingClientsExceptExcludedPaths) {
  auto zipped = HttpDo(port, "GET", "/driver/big", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // The compressed body must round-trip to the original 10000 bytes.
  EXPECT_EQ(GzipDecompress(zipped.body), std::string(10000, 'x'));
  auto plain = HttpDo(port, "GET", "/driver/big");
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  auto excluded = HttpDo(port, "GET", "/driver/raw/big", "", {{"Accept-Encoding", "gzip"}});
  // Matches the excluded prefix, so no compression even though the client accepts gzip.
  EXPECT_EQ(excluded.Header("Content-Encoding"), "");
}

TEST_F(ServerTest, BadInputGetsAnAnswerAndTheServerKeepsServing) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want_status_line;
  };
  // Each malformed or refused request still gets a status line. An unknown method is answered as
  // an unknown route (404), and the oversized body gets 413 from the 1024-byte limit.
  const Case cases[] = {
      {"garbage", "\x01\x02 not http\r\n\r\n", "HTTP/1.1 400"},
      {"bad header", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400"},
      {"oversized body",
       "POST /driver/note HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'a'),
       "HTTP/1.1 413"},
      {"unknown method", "BREW /driver/note HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = HttpRaw(port, c.bytes);
    EXPECT_EQ(reply.rfind(c.want_status_line, 0), 0u) << reply.substr(0, 80);
  }
  // Proves that none of the bad requests took the server down.
  EXPECT_EQ(HttpDo(port, "GET", "/driver/debug/ping").status, 200);
}

TEST(ServerStopTest, DestructionWaitsForAHandlerStillRunning) {
  // The handler outlives the stop's grace; the session it holds must end before the server's
  // I/O context does (ASan catches the use after free otherwise).
  Router router;
  executor::ThreadPool workers{"http-stop-test", 2};
  std::atomic<bool> entered{false}, finished{false};
  // The 300 ms sleep outlasts the moment `reset` is called; the flags let the test see when the
  // handler starts and ends.
  router.GET("/slow", [&](Ctx& c) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.Write(200, "text/plain", "late");
    finished = true;
  });
  ServerOptions options;
  options.host = "127.0.0.1";
  auto server = std::make_unique<Server>(router, workers, options);
  ASSERT_TRUE(server->Listen().ok());
  server->Start();
  const int port = server->port();
  // The stopping server drops the connection before the late answer; the client may see that.
  std::thread client([port] {
    // The connection may be dropped before the late answer, so any exception is ignored.
    try {
      (void)HttpDo(port, "GET", "/slow");
    } catch (const std::exception&) {
    }
  });
  // Polls for up to about one second (500 × 2 ms) until the handler has started.
  for (int i = 0; i < 500 && !entered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(entered);
  // Destruction must block until the running handler returns, which the next line checks through
  // `finished`.
  server.reset();
  EXPECT_TRUE(finished) << "the server went away under a running handler";
  client.join();
}

TEST(ServerListenTest, Ipv6HostListensInBrackets) {
  Router router;
  executor::ThreadPool workers("t", 1);
  ServerOptions options;
  options.host = "::1";
  Server server(router, workers, options);
  auto status = server.Listen();
  if (!status.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << status.error().Error();
  // An IPv6 host is written in brackets before the port.
  EXPECT_EQ(server.address(), "[::1]:" + std::to_string(server.port()));
}

TEST(ServerListenTest, PortInUseFailsWithTheCause) {
  Router router;
  executor::ThreadPool workers("t", 1);
  // Port left unset; the second server below reuses the port this one bound.
  Server first(router, workers, {.host = "127.0.0.1"});
  ASSERT_TRUE(first.Listen().ok());
  Server second(router, workers, {.host = "127.0.0.1", .port = first.port()});
  auto status = second.Listen();
  ASSERT_FALSE(status.ok());
  // The error text must carry the failing address, not just a generic failure.
  EXPECT_NE(status.error().Error().find("listen tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace service::http
