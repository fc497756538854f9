/*
 * Tests building the Swagger 2.0 document from route records and serving it, with the UI, from a
 * running server. SwaggerDocument takes routes with a method, a path and four info strings:
 * summary, tag, request model and response model. It keeps only paths under "/driver", makes them
 * relative to that base path, and turns ":name" into "{name}" path parameters. It adds body and
 * response references plus matching definitions. The server fixture registers one route before
 * RegisterSwagger and one after, to show that the document covers both. The UI test accepts either
 * served assets or the explicit missing-assets answer, and a byte-exact check runs only when a
 * dist directory is compiled in.
 */
#include "service/http/swagger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json.h"

#include "service/http/middleware.h"
#include "service/http/respond.h"
#include "service/http/server.h"

#include "tests/support/http_client.h"

namespace service::http {
namespace {

using testsupport::HttpDo;

TEST(SwaggerDocumentTest, PathsAreRelativeToTheBasePathWithParameters) {
  // Covers the base path itself (it becomes "/"), a sibling prefix "/driverx" that must not count
  // as under "/driver", an outside path, and the wildcard Swagger route, which must be left out.
  std::vector<RouteInfo> routes = {
      {"POST", "/driver/driver/:id/tag", {"执行数据点写入", "驱动管理", "WriteTag", ""}},
      {"GET", "/driver/driver/:id/tag", {"读取", "驱动管理", "", "Tag"}},
      {"GET", "/driver/installInfo/:id", {"查询安装进度日志信息", "驱动管理", "", ""}},
      {"GET", "/driver", {"根", "", "", ""}},
      {"GET", "/driverx/y", {"not under the base path", "t", "", ""}},
      {"GET", "/other/x", {"outside", "t", "", ""}},
      {"GET", "/driver/swagger/*any", {"", "", "", ""}},
  };
  auto doc = common::json::Parse(SwaggerDocument(routes));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["swagger"], "2.0");
  EXPECT_EQ((*doc)["basePath"], "/driver");
  EXPECT_EQ((*doc)["info"]["title"], "驱动管理管理服务");
  EXPECT_EQ((*doc)["info"]["description"], "驱动管理接口文档");
  EXPECT_TRUE((*doc)["info"].contains("version"));  // required by Swagger 2.0

  const auto& paths = (*doc)["paths"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : paths.items()) keys.push_back(k);
  // Only three paths survive, and the two methods on one path share a single entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"/", "/driver/{id}/tag", "/installInfo/{id}"}));

  const auto& post = paths["/driver/{id}/tag"]["post"];
  EXPECT_EQ(post["summary"], "执行数据点写入");
  EXPECT_EQ(post["tags"], common::json::Value::array({"驱动管理"}));
  // The path parameter comes first, then the body parameter that references the request model.
  ASSERT_EQ(post["parameters"].size(), 2u);
  EXPECT_EQ(post["parameters"][0]["name"], "id");
  EXPECT_EQ(post["parameters"][0]["in"], "path");
  EXPECT_EQ(post["parameters"][0]["required"], true);
  EXPECT_EQ(post["parameters"][1]["in"], "body");
  EXPECT_EQ(post["parameters"][1]["schema"]["$ref"], "#/definitions/WriteTag");
  EXPECT_TRUE(post["responses"].contains("200"));

  // Every referenced model is defined, or the UI reports a resolver error.
  EXPECT_TRUE((*doc)["definitions"].contains("WriteTag"));
  EXPECT_TRUE((*doc)["definitions"].contains("Tag"));
  // The fourth info field becomes the 200 response's schema reference.
  EXPECT_EQ(paths["/driver/{id}/tag"]["get"]["responses"]["200"]["schema"]["$ref"],
            "#/definitions/Tag");
  // An empty tag and a path with no parameters produce no "tags" or "parameters" keys at all.
  EXPECT_FALSE(paths["/"]["get"].contains("tags"));
  EXPECT_FALSE(paths["/"]["get"].contains("parameters"));
}

// Binary mode keeps NUL bytes and line endings unchanged; a missing file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SwaggerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.Use(TraceMiddleware("/driver"));
    router.Use(RecoveryMiddleware());
    router.NoRoute(NoRouteHandler());
    auto g = router.Group("/driver/driverInstance");
    g.GET(":id", [](Ctx& c) { c.Write(200, "text/plain", ""); },
          {"根据id查询驱动实例数据", "驱动实例管理", "", ""});
    // Sits between the GET and DELETE registrations, so the DELETE test below shows that routes
    // added later still appear.
    RegisterSwagger(router);
    // Added after the Swagger routes: the document is built from the final table.
    g.DELETE(":id", [](Ctx& c) { c.Write(200, "text/plain", ""); },
             {"根据id从数据库删除一条驱动实例数据", "驱动实例管理", "", ""});

    ServerOptions options;
    options.host = "127.0.0.1";
    server = std::make_unique<Server>(router, workers, options);
    ASSERT_TRUE(server->Listen().ok());
    server->Start();
    port = server->port();
  }
  void TearDown() override { server->Stop(std::chrono::seconds(2)); }

  Router router;
  executor::ThreadPool workers{"swagger-test", 2};
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(SwaggerServerTest, DocumentListsTheRoutes) {
  auto reply = HttpDo(port, "GET", "/driver/swagger/doc.json");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), kJsonContentType);
  auto doc = common::json::Parse(reply.body);
  ASSERT_TRUE(doc.ok()) << reply.body;
  EXPECT_EQ((*doc)["swagger"], "2.0");
  EXPECT_EQ((*doc)["basePath"], "/driver");
  const auto& item = (*doc)["paths"]["/driverInstance/{id}"];
  EXPECT_EQ(item["get"]["summary"], "根据id查询驱动实例数据");
  EXPECT_EQ(item["get"]["tags"][0], "驱动实例管理");
  EXPECT_EQ(item["get"]["parameters"][0]["name"], "id");
  EXPECT_EQ(item["delete"]["summary"], "根据id从数据库删除一条驱动实例数据");
  // The Swagger routes' own wildcard path is not documented.
  EXPECT_FALSE((*doc)["paths"].contains("/swagger/{any}"));
}

TEST_F(SwaggerServerTest, UiIsServedOrClearlyMissing) {
  // An empty asset list means the UI was not built in; the targets then answer 404 with
  // kSwaggerAssetsMissing.
  auto assets = internal::EmbeddedSwaggerAssets();
  for (const char* target : {"/driver/swagger/index.html", "/driver/swagger/"}) {
    SCOPED_TRACE(target);
    auto reply = HttpDo(port, "GET", target);
    if (assets.empty()) {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.body, kSwaggerAssetsMissing);
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    // The page must load the document by a relative path and start with the models section
    // collapsed.
    EXPECT_NE(reply.body.find("./doc.json"), std::string::npos);
    EXPECT_NE(reply.body.find("defaultModelsExpandDepth: -1"), std::string::npos);
  }
  // Without the trailing slash the router redirects to the UI folder.
  auto bare = HttpDo(port, "GET", "/driver/swagger");
  // 301 with a Location ending in "/", so the relative "./doc.json" resolves inside the UI folder.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/driver/swagger/");
  // Unknown names never fall through to anything else.
  EXPECT_EQ(HttpDo(port, "GET", "/driver/swagger/../../etc/passwd").status, 404);
  EXPECT_EQ(HttpDo(port, "GET", "/driver/swagger/nope.js").status, 404);
}

#ifdef SVC_SWAGGER_DIST_DIR
TEST_F(SwaggerServerTest, EmbeddedFilesAreByteExact) {
  if (internal::EmbeddedSwaggerAssets().empty()) GTEST_SKIP() << "built without the UI assets";
  struct Case {
    const char* name;
    const char* content_type;
  };
  const Case cases[] = {
      {"favicon-32x32.png", "image/png"},  // binary, with NUL bytes
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", "application/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "application/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected bytes come straight from the dist directory the assets were built from.
    std::string want = ReadFile(std::string(SVC_SWAGGER_DIST_DIR) + "/" + c.name);
    ASSERT_FALSE(want.empty());
    auto reply = HttpDo(port, "GET", std::string("/driver/swagger/") + c.name);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), c.content_type);
    // Compared with == and reported by size, so a binary mismatch does not dump the raw bytes.
    EXPECT_TRUE(reply.body == want)
        << "served " << reply.body.size() << " bytes, file has " << want.size();
  }
}
#endif

}  // namespace
}  // namespace service::http
