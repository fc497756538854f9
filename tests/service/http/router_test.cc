/*
 * Tests the HTTP Router one request at a time: ServeOnce parses a method and target into a
 * Request, serves it through a Ctx and returns the status, body and Location header. The cases
 * cover path parameters, catch-all segments, percent-decoding, unmatched methods, trailing-slash
 * redirects, where middleware applies by registration order, ending a chain early, conflicting
 * registrations and the documentation kept in the route table.
 */
#include "service/http/router.h"

#include <gtest/gtest.h>

namespace service::http {
namespace {

struct Served {
  int status;
  std::string body;
  std::string location;
};

Served ServeOnce(Router& router, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  // Splits the target into path and query, filling the request, so percent-escapes and queries are
  // handled as in real serving.
  ParseTarget(target, req);
  Response res;
  Ctx ctx(req, res, common::Context());
  router.Serve(ctx);
  return {res.status, res.body, res.headers.Get("Location")};
}

// Replies with the tag followed by whichever of the id, name and any parameters are non-empty, in
// that fixed order, so the body shows what the route matched.
Handler Text(std::string tag) {
  return [tag](Ctx& c) {
    std::string body = tag;
    for (const char* name : {"id", "name", "any"}) {
      if (!c.Param(name).empty()) body += std::string(" ") + name + "=" + c.Param(name);
    }
    c.Write(200, "text/plain", body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.NoRoute([](Ctx& c) { c.Write(404, "text/plain", "no route"); });
    // Routes in this group get the "/driver" prefix, so "/driver/list" is served at
    // "/driver/driver/list".
    auto g = router.Group("/driver");
    g.GET("/driver/:id", Text("get-driver"));
    g.POST("/driver/:id/change/config", Text("change"));
    g.GET("/driver/list", Text("list"));
    g.GET("/instance/:id/:name", Text("two"));
    // The catch-all keeps its leading slash, as the expected "any=/index.html" shows.
    g.GET("/swagger/*any", Text("swagger"));
    g.PUT("/slash/", Text("slash"));
  }
  Router router;
};

TEST_F(RouterTest, MatchesRoutesAndParameters) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/driver/driver/list", 200, "list"},
      {"GET", "/driver/driver/abc", 200, "get-driver id=abc"},
      {"GET", "/driver/driver/a%20b?x=1", 200, "get-driver id=a b"},
      {"POST", "/driver/driver/7/change/config", 200, "change id=7"},
      {"GET", "/driver/instance/1/n", 200, "two id=1 name=n"},
      {"GET", "/driver/swagger/index.html", 200, "swagger any=/index.html"},
      {"GET", "/driver/swagger/a/b.js", 200, "swagger any=/a/b.js"},
      {"GET", "/driver/nothing", 404, "no route"},
      {"DELETE", "/driver/driver/list", 404, "no route"},  // known path, other method
      {"BREW", "/driver/driver/list", 404, "no route"},
      {"GET", "/", 404, "no route"},
      {"GET", "/driver/driver/", 404, "no route"},  // an empty parameter matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto got = ServeOnce(router, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(RouterTest, RedirectsTheOtherTrailingSlashSpelling) {
  // GET to the slashed spelling of a slashless route is redirected with 301, keeping the query.
  auto get = ServeOnce(router, "GET", "/driver/driver/list/?a=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.location, "/driver/driver/list?a=1");
  auto put = ServeOnce(router, "PUT", "/driver/slash");
  // For PUT the redirect is 307, which keeps the method and body.
  EXPECT_EQ(put.status, 307);
  EXPECT_EQ(put.location, "/driver/slash/");
}

TEST(RouterMiddlewareTest, MiddlewaresApplyToRoutesAddedAfterThemAndToNotFound) {
  Router router;
  std::vector<std::string> seen;
  router.GET("/driver/debug/info", [&](Ctx& c) {
    seen.push_back("info");
    c.Write(200, "", "");
  });
  // Middleware added with Use reaches routes registered after it and the no-route handler, but not
  // "/driver/debug/info", registered before it.
  router.Use([&](Ctx& c) {
    seen.push_back("outer-before");
    c.Next();
    seen.push_back("outer-after");
  });
  router.NoRoute([&](Ctx& c) {
    seen.push_back("no-route");
    c.Write(404, "", "");
  });
  // Group middleware runs inside the router's middleware and before the group's own handlers.
  auto g = router.Group("/driver", {[&](Ctx& c) {
                          seen.push_back("group");
                          c.Next();
                        }});
  g.GET("/x", [&](Ctx& c) {
    seen.push_back("x");
    c.Write(200, "", "");
  });

  ServeOnce(router, "GET", "/driver/debug/info");
  EXPECT_EQ(seen, (std::vector<std::string>{"info"}));
  seen.clear();
  ServeOnce(router, "GET", "/driver/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "group", "x", "outer-after"}));
  seen.clear();
  ServeOnce(router, "GET", "/missing");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer-before", "no-route", "outer-after"}));
}

TEST(RouterMiddlewareTest, AbortStopsTheChain) {
  Router router;
  // The middleware writes a response without calling Next, which ends the chain before the route's
  // handler.
  router.Use([](Ctx& c) { c.Write(401, "", "denied"); });
  bool reached = false;
  router.GET("/a", [&](Ctx&) { reached = true; });
  auto got = ServeOnce(router, "GET", "/a");
  EXPECT_EQ(got.status, 401);
  EXPECT_FALSE(reached);
}

TEST(RouterMiddlewareTest, ConflictingRoutesFailAtRegistration) {
  Router router;
  router.GET("/a/:id", [](Ctx&) {});
  // A parameter with a different name in the same place as ":id" conflicts, and so does
  // registering the same route twice.
  EXPECT_THROW(router.GET("/a/:name/x", [](Ctx&) {}), std::invalid_argument);
  EXPECT_THROW(router.GET("/a/:id", [](Ctx&) {}), std::invalid_argument);
}

TEST(RouterDocTest, RouteTableKeepsDocumentation) {
  Router router;
  // The route table keeps the full joined path and the documentation passed at registration.
  router.Group("/driver").POST("/driver/command", [](Ctx&) {}, {"执行指令", "驱动", "Command", ""});
  ASSERT_EQ(router.routes().size(), 1u);
  EXPECT_EQ(router.routes()[0].path, "/driver/driver/command");
  EXPECT_EQ(router.routes()[0].doc.title, "执行指令");
}

}  // namespace
}  // namespace service::http
