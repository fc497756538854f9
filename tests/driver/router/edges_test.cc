// The service's two edges over real sockets: the HTTP token middleware and the gRPC server's
// unary chain and message limits, with the driver service registered as in production.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "service/app/token_middleware.h"
#include "service/auth/grpc_token.h"
#include "service/auth/jwt.h"
#include "service/executor/thread_pool.h"
#include "service/grpc/server.h"
#include "service/http/middleware.h"
#include "service/http/respond.h"
#include "service/http/server.h"

#include "driver/bll/driver.h"
#include "driver/driver.grpc.pb.h"
#include "driver/router/router.h"

#include "tests/fakes/fake_revocation_store.h"
#include "tests/support/http_client.h"

namespace driver::router {
namespace {

using service::auth::Auther;

// Builds the service's JWT settings for the given signing method. The key equals the one `Sign`
// uses, so tokens made here verify. The "revoked:" prefix is the one the revoked-token case
// prepends when it marks a token in the store.
service::config::JWTAuthConfig AuthConfig(const char* method) {
  service::config::JWTAuthConfig c;
  c.SigningMethod = method;
  c.SigningKey = "edge-test-key";
  c.Expired = 3600;
  c.RedisPrefix = "revoked:";
  return c;
}

// Makes a token that is valid from now for 600 seconds. It dereferences `SignToken`'s result
// without a check, so every call here must sign successfully.
std::string Sign(service::auth::SigningMethod method, const std::string& type,
                 const std::string& project, const std::string& user) {
  service::auth::Claims claims;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.ExpiresAt = now + 600;
  claims.Subject = user;
  claims.ProjectId = project;
  claims.Custom.TokenType = type;
  return *service::auth::SignToken(method, "edge-test-key", claims);
}

class HttpTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The middleware is registered before the routes, in the order trace, recovery, token check.
    // "root-user" is the user the platform-manager test expects to see in place of the token's own
    // subject.
    router_.Use(service::http::TraceMiddleware("/driver"));
    router_.Use(service::http::RecoveryMiddleware());
    router_.Use(service::app::HttpTokenMiddleware(auther_, "root-user"));
    router_.NoRoute(service::http::NoRouteHandler());
    router_.GET("/driver/whoami", [this](service::http::Ctx& c) {
      std::string header = c.Header("Authorization");
      common::json::Value body = {{"authorization", header}};
      // `substr(7)` drops the seven characters of "Bearer ". If parsing fails, the body carries
      // only the raw header and the handler still answers 200.
      if (header.rfind("Bearer ", 0) == 0) {
        auto id = auther_.ParseUserID(c.context(), header.substr(7));
        if (id.ok()) {
          body["sub"] = id->UserId;
          body["project"] = id->ProjectId;
          body["type"] = id->Custom.TokenType;
        }
      }
      service::http::ResJSON(c, 200, body);
    });
    // No port is set; `Get` reads the bound port back from `server_->port()`, so `Listen` must
    // succeed before any request.
    server_ = std::make_unique<service::http::Server>(
        router_, workers_, service::http::ServerOptions{.host = "127.0.0.1"});
    ASSERT_TRUE(server_->Listen().ok());
    server_->Start();
  }
  void TearDown() override { server_->Stop(std::chrono::seconds(1)); }

  testsupport::HttpReply Get(const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testsupport::HttpDo(server_->port(), "GET", target, "", headers);
  }

  // Members are built in declaration order, so `store_` exists before `auther_` takes it.
  // `workers_` outlives `server_`, because members are destroyed in reverse order.
  fakes::FakeRevocationStore store_;
  Auther auther_{AuthConfig("HS512"), store_};
  service::http::Router router_;
  service::executor::ThreadPool workers_{"edge-http", 2};
  std::unique_ptr<service::http::Server> server_;
};

TEST_F(HttpTokenTest, TokensInHeaderAndQuery) {
  // Signed with HS256 while the service is configured for HS512. The first case expects it to be
  // accepted anyway.
  std::string hs256 = Sign(service::auth::SigningMethod::kHS256, "project", "p1", "u1");
  // Keeps the HS256 token's payload and signature but swaps its header for one that names RS256.
  // The token therefore differs only in the algorithm it claims, and the service answers 401.
  std::string rsa = service::auth::Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
                    hs256.substr(hs256.find('.') + 1);
  std::string revoked = Sign(service::auth::SigningMethod::kHS512, "project", "p1", "u2");
  // Marks the token as revoked under "revoked:" plus the token, the prefix from `AuthConfig`, for
  // 60 seconds. `Exists` on the fake then finds it during the request.
  ASSERT_TRUE(store_.Set({}, "revoked:" + revoked, "1", 60).ok());
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string want;  // a text the body must hold
  };
  // The query-token case gets 200 while the handler sees an empty Authorization header. A header
  // without "Bearer " also passes and reaches the handler unchanged. Only the RSA-named, revoked
  // and malformed tokens are refused.
  const Case cases[] = {
      {"HS256 token accepted by an HS512 service",
       "/driver/whoami",
       {{"Authorization", "Bearer " + hs256}},
       200,
       R"("sub":"u1")"},
      {"query token without prefix",
       "/driver/whoami?token=" + hs256,
       {},
       200,
       R"("authorization":"")"},
      {"header without Bearer counts as none",
       "/driver/whoami",
       {{"Authorization", hs256}},
       200,
       R"("authorization":")" + hs256 + "\""},
      {"RSA-named token",
       "/driver/whoami",
       {{"Authorization", "Bearer " + rsa}},
       401,
       R"({"code":100010001,"message":"无效令牌或者签名方法")"},
      {"revoked token",
       "/driver/whoami",
       {{"Authorization", "Bearer " + revoked}},
       401,
       R"("code":100010002)"},
      {"garbage token",
       "/driver/whoami",
       {{"Authorization", "Bearer a.b"}},
       401,
       R"("code":100010001)"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name. Both checks run for every case, and `want` only needs
    // to appear somewhere in the body.
    SCOPED_TRACE(c.name);
    auto reply = Get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.want), std::string::npos) << reply.body;
  }
}

TEST_F(HttpTokenTest, PlatformManagerTokenReachesTheHandlerAsAProjectTokenOfTheRootUser) {
  // A token of type "spm" with an empty project, for user "manager".
  std::string spm = Sign(service::auth::SigningMethod::kHS512, "spm", "", "manager");
  auto with_project =
      Get("/driver/whoami", {{"Authorization", "Bearer " + spm}, {"x-request-project", "p7"}});
  // The handler re-parses the header it receives and finds subject root-user with type project. So
  // the header that reaches it holds a token the middleware issued in place of the original, with
  // the project taken from x-request-project.
  EXPECT_NE(with_project.body.find(R"("project":"p7","sub":"root-user","type":"project")"),
            std::string::npos)
      << with_project.body;
  auto without = Get("/driver/whoami", {{"Authorization", "Bearer " + spm}});
  // With no x-request-project header, the project falls back to "default".
  EXPECT_NE(without.body.find(R"("project":"default")"), std::string::npos) << without.body;
}

// The gRPC server as the host builds it: token check, recovery, and the driver service.
class GrpcEdgeTest : public ::testing::Test {
 protected:
  // Each test must call this before `Event` or the stub is used. The skipper exempts Event from
  // the token middleware, and recovery sits after the token check in the chain. `limit_mib` goes
  // to the server options. The client channel allows 64 MiB each way, so only the server's limit
  // can produce RESOURCE_EXHAUSTED in the size tests.
  void Start(int64_t limit_mib) {
    auto chain = std::make_shared<service::grpcserver::UnaryChain>();
    chain->Add(service::app::GrpcTokenMiddleware(
        auther_, "root-user",
        {service::auth::AllowOperationSkipper({"/driver.DriverService/Event"})}));
    chain->Add(service::grpcserver::RecoveryUnaryMiddleware());
    server_ = std::make_unique<service::grpcserver::GrpcServer>(
        service::grpcserver::GrpcServerOptions{"127.0.0.1", 0, limit_mib});
    router_.Register(*server_, chain);
    ASSERT_TRUE(server_->Start().ok());
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                         grpc::InsecureChannelCredentials(), [] {
                                           grpc::ChannelArguments args;
                                           args.SetMaxSendMessageSize(64 * 1024 * 1024);
                                           args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
                                           return args;
                                         }());
    stub_ = ::driver::DriverService::NewStub(channel_);
  }
  void TearDown() override {
    // `server_` is null if a test ended before `Start` created it.
    if (server_) server_->Stop(std::chrono::seconds(1));
    workers_.Stop();
  }

  // Sends `bytes` copies of 'x' as data, so the encoded message is slightly larger than `bytes`.
  // The 10-second deadline keeps a stalled call from hanging the test.
  grpc::Status Event(size_t bytes) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ::driver::Request request;
    request.set_project("p1");
    request.set_data(std::string(bytes, 'x'));
    ::driver::Response response;
    return stub_->Event(&ctx, request, &response);
  }

  fakes::FakeRevocationStore store_;
  Auther auther_{AuthConfig("HS512"), store_};
  bll::Driver driver_;
  service::executor::ThreadPool workers_{"edge-grpc", 2};
  // `router_` takes `driver_`, `workers_` and `auther_`, which are declared above it and so are
  // built first.
  GrpcRouter router_{driver_, workers_, &auther_, std::chrono::seconds(5)};
  std::unique_ptr<service::grpcserver::GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::driver::DriverService::Stub> stub_;
};

TEST_F(GrpcEdgeTest, ProjectMismatchFailsTheCommandCallWhileDriverCallsNeedNoToken) {
  Start(0);
  grpc::ClientContext ctx;
  // The token goes into metadata without a "Bearer " prefix. Its project is p1, while the request
  // metadata names p2.
  ctx.AddMetadata("authorization",
                  Sign(service::auth::SigningMethod::kHS512, "project", "p1", "u"));
  ctx.AddMetadata("x-request-project", "p2");
  ::api::UpdateRequest request;
  ::api::Response response;
  auto status = stub_->ChangeCommand(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "元数据中项目id与认证中项目id不一致");
  // Event passes the token check without a token; it fails later, on its own terms.
  auto event = Event(10);
  // Event needs no token because of the skipper. It may still fail, but the failure must not
  // mention "Token".
  EXPECT_EQ(event.error_message().find("Token"), std::string::npos) << event.error_message();
}

TEST_F(GrpcEdgeTest, MessageLimitOfFourMiB) {
  Start(4);
  // 5 MiB is above 4 × 1024 × 1024 bytes and is refused; 3 MiB plus overhead stays below.
  EXPECT_EQ(Event(5 * 1024 * 1024).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(Event(3 * 1024 * 1024).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(GrpcEdgeTest, LimitZeroMeansSixteenMiB) {
  Start(0);
  // `Start(0)` gives a limit between the two sizes tested: 15 MiB passes and 17 MiB is refused.
  EXPECT_NE(Event(15 * 1024 * 1024).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(Event(17 * 1024 * 1024).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
}  // namespace driver::router
