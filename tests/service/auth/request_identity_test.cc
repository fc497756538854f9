/*
 * Tests how a call's identity is read and checked: metadata lookup on gRPC contexts, the gRPC
 * token check with its method skippers, and extraction of the token and project from HTTP
 * requests. The fixture wires an Auther to a fake revocation store and a clock fixed at
 * 1'700'000'000 seconds. Tokens are issued through GenerateToken, so checks see the same key and
 * time that issuing used. A successful check either passes the context on unchanged or, for spm
 * tokens, swaps in a project token for the root user.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/auth/auther.h"
#include "service/auth/call_identity.h"
#include "service/auth/grpc_token.h"
#include "service/auth/http_token.h"
#include "service/logger/logger.h"

#include "tests/fakes/fake_revocation_store.h"

namespace service::auth {
namespace {

constexpr char kRoot[] = "root-user";
constexpr char kRunCommand[] = "/driver.DriverService/ChangeCommand";

// Contexts built here carry incoming metadata; a plain common::Context() has none, and the checks
// report that as kNoMetadata.
common::Context WithMetadata(common::Context::Metadata md) {
  return common::Context().WithIncomingMetadata(std::move(md));
}

TEST(CallIdentityTest, ReadsTheFirstValueOfEachKey) {
  // A context with no metadata is an error, while empty metadata is accepted and leaves both
  // fields empty.
  auto missing = GetMetaData(common::Context());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Error(), kNoMetadata);

  auto empty = GetMetaData(WithMetadata({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ProjectId, "");
  EXPECT_EQ(empty->Token, "");

  // When a key is repeated, the earlier value is taken: p1 and t1, not p2 and t2.
  auto both = GetMetaData(WithMetadata({{"x-request-project", "p1"},
                                        {"authorization", "t1"},
                                        {"x-request-project", "p2"},
                                        {"authorization", "t2"}}));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->ProjectId, "p1");
  EXPECT_EQ(both->Token, "t1");
}

TEST(CallIdentityTest, GrpcInContextReplacesTheMetadataWithLowerCaseKeys) {
  // The given header map replaces the context's metadata entirely, so lang and the old token are
  // dropped, and the keys become lower case.
  auto ctx = GetGrpcInContext(WithMetadata({{"lang", "en"}, {"authorization", "old"}}),
                              {{"X-Request-Project", "p1"}, {"Authorization", "t1"}});
  const auto* md = ctx.IncomingMetadata();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(*md, (common::Context::Metadata{{"authorization", "t1"}, {"x-request-project", "p1"}}));
}

class TokenCheckTest : public ::testing::Test {
 protected:
  // The clock lambda gives every issued and every verified token the same fixed time.
  TokenCheckTest() : auther_(Settings(), store_, [] { return Now(); }) {}

  static std::chrono::system_clock::time_point Now() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }
  static config::JWTAuthConfig Settings() {
    config::JWTAuthConfig c;
    c.SigningKey = "k3y-for-tests";
    c.Expired = 600;
    c.RedisPrefix = "jwt:";
    return c;
  }
  std::string Token(const std::string& type, const std::string& project,
                    const std::string& user = "u1") {
    // On failure the test is marked failed, but an empty token is still returned so the case list
    // can be built.
    auto info = auther_.GenerateToken(common::Context(), type, project, user);
    EXPECT_TRUE(info.ok());
    return info.ok() ? info->AccessToken : "";
  }

  // auther_ is constructed from this store, and members are initialized in declaration order, so
  // store_ must stay declared before auther_.
  fakes::FakeRevocationStore store_;
  Auther auther_;
};

TEST_F(TokenCheckTest, GrpcCheckFollowsTheTokenType) {
  // Skippers match the start of the method name, so a skipped call needs neither metadata nor a
  // token.
  const std::vector<GrpcSkipper> skippers = {
      AllowOperationSkipper({"/driver.DriverService/Event", "/grpc.health."})};
  struct Case {
    std::string name;
    std::string method;
    std::optional<common::Context::Metadata> metadata;
    std::string error;  // empty: the call goes on with unchanged metadata
  };
  const std::string p1_token = Token(kTokenTypeProject, "p1");
  // These cases show the order of checks: metadata must exist, then it must hold a token, then the
  // token must be valid, then the token's type and project are checked against the metadata. A bad
  // token's error is kTokenMalformed with the decoder's detail appended.
  const std::vector<Case> cases = {
      {"skipped without any metadata", "/driver.DriverService/Event", std::nullopt, ""},
      {"skipped by a second prefix", "/grpc.health.v1.Health/Check", std::nullopt, ""},
      {"no metadata", kRunCommand, std::nullopt, kNoMetadata},
      {"no token", kRunCommand, common::Context::Metadata{{"x-request-project", "p1"}},
       kNoTokenInMetadata},
      {"bad token", kRunCommand,
       common::Context::Metadata{{"x-request-project", "p1"}, {"authorization", "a.b.c"}},
       std::string(kTokenMalformed) + "could not base64 decode header"},
      {"project mismatch", kRunCommand,
       common::Context::Metadata{{"x-request-project", "p2"}, {"authorization", p1_token}},
       kProjectMismatch},
      {"no project", kRunCommand, common::Context::Metadata{{"authorization", p1_token}},
       kNoProjectInMetadata},
      {"project matches", kRunCommand,
       common::Context::Metadata{{"x-request-project", "p1"}, {"authorization", p1_token}}, ""},
      {"unknown token type", kRunCommand,
       common::Context::Metadata{{"x-request-project", "p1"},
                                 {"authorization", Token("robot", "p1")}},
       kUnknownTokenType},
      {"prefix must match at the start", "/x/driver.DriverService/Event",
       common::Context::Metadata{}, kNoTokenInMetadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt means a context with no metadata at all, which differs from an empty map.
    common::Context ctx = c.metadata ? WithMetadata(*c.metadata) : common::Context();
    auto result = CheckGrpcToken(auther_, kRoot, c.method, ctx, skippers);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Error(), c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().Error();
    const auto* md = result->IncomingMetadata();
    // A passing check for a project token returns the metadata exactly as it came in.
    if (!c.metadata) {
      EXPECT_EQ(md, nullptr);
    } else {
      ASSERT_NE(md, nullptr);
      EXPECT_EQ(*md, *c.metadata);
    }
  }
}

TEST_F(TokenCheckTest, GrpcSpmTokenBecomesAProjectTokenOfTheRootUser) {
  // An spm token issued for the user manager, with no project.
  auto ctx = WithMetadata({{"x-request-project", "p7"},
                           {"authorization", Token(kTokenTypeSpm, "", "manager")},
                           {"lang", "en"}});
  auto result = CheckGrpcToken(auther_, kRoot, kRunCommand, ctx, {});
  ASSERT_TRUE(result.ok()) << result.error().Error();
  const auto* md = result->IncomingMetadata();
  ASSERT_NE(md, nullptr);
  // Only the project and the new token remain; lang is dropped.
  ASSERT_EQ(md->size(), 2u);
  EXPECT_EQ(md->find("x-request-project")->second, "p7");
  // The swapped-in token names the root user, the request's project and the project type, not
  // manager.
  auto identity = auther_.ParseUserID(common::Context(), md->find("authorization")->second);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->UserId, kRoot);
  EXPECT_EQ(identity->ProjectId, "p7");
  EXPECT_EQ(identity->Custom.TokenType, kTokenTypeProject);
}

TEST_F(TokenCheckTest, GrpcCheckLogsTheProjectButNeverTheToken) {
  logger::LogConfig config;
  config.Level = static_cast<int>(logger::Level::kDebug);
  ASSERT_TRUE(logger::NewLogger(config).ok());
  std::vector<std::string> lines;
  // Every log line is captured for inspection instead of being written out.
  logger::SetOutputForTest([&](std::string_view line) { lines.emplace_back(line); });

  const std::string token = Token(kTokenTypeProject, "p1");
  auto result =
      CheckGrpcToken(auther_, kRoot, kRunCommand,
                     WithMetadata({{"x-request-project", "p1"}, {"authorization", token}}), {});

  // The hook and the log level are restored before any ASSERT below, because a failing ASSERT
  // returns early and would leave the capture installed for later tests.
  logger::SetOutputForTest(nullptr);
  logger::LogConfig restore;
  restore.Level = static_cast<int>(logger::Level::kInfo);
  ASSERT_TRUE(logger::NewLogger(restore).ok());

  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(lines.empty());
  bool names_project = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("k3y-for-tests"), std::string::npos) << line;
    // At least one line must name the project, which proves the check logs at all and gives the
    // token checks meaning.
    names_project = names_project || line.find("p1") != std::string::npos;
  }
  EXPECT_TRUE(names_project);
}

TEST(HttpTokenTest, ExtractsTheToken) {
  struct Case {
    std::string header;
    std::string query;
    std::string token;
  };
  // When the header is present it decides alone: only an exact, case-sensitive "Bearer " prefix
  // followed by text yields a token. The query value is used only when the header is empty, with
  // or without that prefix.
  const std::vector<Case> cases = {
      {"Bearer abc", "", "abc"}, {"Bearer abc", "xyz", "abc"},
      {"abc", "", ""},     // a header without the prefix gives no token...
      {"abc", "abc", ""},  // ...and the header, being present, decides
      {"bearer abc", "", ""},    {"Bearer ", "", ""},
      {"", "abc", "abc"},  // without the header the query parameter counts
      {"", "Bearer abc", "abc"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("header=" + c.header + " query=" + c.query);
    EXPECT_EQ(ExtractHttpToken(c.header, c.query), c.token);
  }
}

TEST(HttpTokenTest, ProjectFallsBackToQueryThenDefault) {
  // The first argument wins, then the second, then "default".
  EXPECT_EQ(ProjectFromRequest("p1", "p2"), "p1");
  EXPECT_EQ(ProjectFromRequest("", "p2"), "p2");
  EXPECT_EQ(ProjectFromRequest("", ""), "default");
}

TEST_F(TokenCheckTest, HttpCheckExchangesOnlySpmTokens) {
  common::Context ctx;
  // A request without a token is not an error; nothing is exchanged.
  auto none = CheckHttpToken(ctx, auther_, kRoot, "default", "");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A project token passes without a replacement header, even though its project p1 differs from
  // the requested p9.
  auto project = CheckHttpToken(ctx, auther_, kRoot, "p9", Token(kTokenTypeProject, "p1"));
  ASSERT_TRUE(project.ok());
  EXPECT_FALSE(project->has_value());

  // An spm token is exchanged for a "Bearer " header that carries a project token for the root
  // user and the requested project.
  auto spm = CheckHttpToken(ctx, auther_, kRoot, "default", Token(kTokenTypeSpm, "", "manager"));
  ASSERT_TRUE(spm.ok()) << spm.error().Error();
  ASSERT_TRUE(spm->has_value());
  const std::string& header = **spm;
  ASSERT_TRUE(header.starts_with("Bearer "));
  auto identity = auther_.ParseUserID(ctx, ExtractHttpToken(header, ""));
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->UserId, kRoot);
  EXPECT_EQ(identity->ProjectId, "default");
  EXPECT_EQ(identity->Custom.TokenType, kTokenTypeProject);

  auto revoked_token = Token(kTokenTypeSpm, "");
  // Once DestroyToken has succeeded, the same spm token is refused with code kCodeTokenRejected
  // instead of being exchanged.
  ASSERT_TRUE(auther_.DestroyToken(ctx, revoked_token).ok());
  auto revoked = CheckHttpToken(ctx, auther_, kRoot, "default", revoked_token);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error().Code, kCodeTokenRejected);
}

}  // namespace
}  // namespace service::auth
