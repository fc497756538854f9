#include "service/auth/auther.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_revocation_store.h"
#include "tests/service/auth/raw_token.h"

namespace service::auth {
namespace {

using testing::HeaderOf;
using testing::PayloadOf;
using testing::RawToken;

constexpr int64_t kStart = 1'700'000'000;
constexpr char kKey[] = "k3y-for-tests";

config::JWTAuthConfig Settings(std::string method, std::string key = kKey) {
  config::JWTAuthConfig c;
  c.SigningMethod = std::move(method);
  c.SigningKey = std::move(key);
  c.Expired = 7200;
  c.RedisPrefix = "jwt:";
  return c;
}

class AutherTest : public ::testing::Test {
 protected:
  Auther Make(std::string method, std::string key = kKey) {
    return Auther(Settings(std::move(method), std::move(key)), store_, [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(now_));
    });
  }
  std::string Issue(const Auther& a, std::string type = kTokenTypeProject) {
    auto info = a.GenerateToken(ctx_, type, "p1", "u1");
    EXPECT_TRUE(info.ok());
    return info.ok() ? info->AccessToken : "";
  }
  static void ExpectError(const common::Status& status, int code, const std::string& message) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().StatusCode, 401);
    EXPECT_EQ(status.error().Code, code);
    EXPECT_EQ(status.error().Message, message);
  }
  template <class T>
  static void ExpectError(const common::Result<T>& result, int code, const std::string& message) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().StatusCode, 401);
    EXPECT_EQ(result.error().Code, code);
    EXPECT_EQ(result.error().Message, message);
    EXPECT_EQ(result.error().Error(), message);  // the text a gRPC caller sees
  }

  int64_t now_ = kStart;
  fakes::FakeRevocationStore store_;
  common::Context ctx_;
};

TEST_F(AutherTest, GeneratesTokenWithTheClaimsAndConfiguredAlgorithm) {
  struct Case {
    std::string configured;
    std::string alg;
  };
  for (const auto& c : std::vector<Case>{{"HS256", "HS256"},
                                         {"HS384", "HS384"},
                                         {"HS512", "HS512"},
                                         {"", "HS512"},
                                         {"RS256", "HS512"},
                                         {"hs256", "HS512"}}) {
    SCOPED_TRACE(c.configured);
    auto a = Make(c.configured);
    auto info = a.GenerateToken(ctx_, "spm", "p1", "u1");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(nlohmann::json::parse(HeaderOf(info->GetAccessToken()))["alg"], c.alg);
    EXPECT_EQ(info->GetTokenType(), "Bearer");
    EXPECT_EQ(info->GetExpiresAt(), kStart + 7200);
    EXPECT_EQ(PayloadOf(info->AccessToken),
              R"({"exp":1700007200,"iat":1700000000,"nbf":1700000000,"sub":"u1",)"
              R"("projectId":"p1","custom":{"tokenType":"spm"}})");
    EXPECT_EQ(info->EncodeToJSON(), R"({"access_token":")" + info->AccessToken +
                                        R"(","token_type":"Bearer","expires_at":1700007200})");

    auto identity = a.ParseUserID(ctx_, info->AccessToken);
    ASSERT_TRUE(identity.ok()) << identity.error().Error();
    EXPECT_EQ(identity->UserId, "u1");
    EXPECT_EQ(identity->ProjectId, "p1");
    EXPECT_EQ(identity->Custom.TokenType, "spm");
  }
}

TEST_F(AutherTest, AcceptsAnyHmacAlgorithmWithTheSameKey) {
  auto hs512 = Make("HS512");
  for (const char* issuer : {"HS256", "HS384"}) {
    SCOPED_TRACE(issuer);
    auto token = Issue(Make(issuer));
    EXPECT_TRUE(hs512.ParseUserID(ctx_, token).ok());
  }
  auto foreign = Issue(Make("HS256", "another key"));
  ExpectError(hs512.ParseUserID(ctx_, foreign), kCodeTokenInvalid, kSignatureInvalid);
}

TEST_F(AutherTest, RejectsBadTokensWithTheirCodes) {
  auto a = Make("HS512");
  const std::string payload = R"({"sub":"u1","projectId":"p1","custom":{"tokenType":"project"}})";
  std::string tampered = Issue(a);
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string token;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", kCodeTokenRejected, kInvalidSigningMethod},
      {"RS256", RawToken(R"({"alg":"RS256","typ":"JWT"})", payload, kKey), kCodeTokenInvalid,
       kInvalidSigningMethod},
      {"ES256", RawToken(R"({"alg":"ES256","typ":"JWT"})", payload, kKey), kCodeTokenInvalid,
       kInvalidSigningMethod},
      {"none", Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(payload) + ".",
       kCodeTokenInvalid, kInvalidSigningMethod},
      {"tampered signature", tampered, kCodeTokenInvalid, kSignatureInvalid},
      {"two segments", "a.b", kCodeTokenInvalid,
       std::string(kTokenMalformed) + "token contains an invalid number of segments"},
      {"expired",
       RawToken(R"({"alg":"HS256"})", R"({"exp":1699999999,"custom":{"tokenType":"project"}})",
                kKey),
       kCodeTokenInvalid, kTokenExpired},
      {"not valid yet", RawToken(R"({"alg":"HS256"})", R"({"nbf":1700000100})", kKey),
       kCodeTokenInvalid, kTokenNotValidYet},
      {"issued in the future", RawToken(R"({"alg":"HS256"})", R"({"iat":1700000100})", kKey),
       kCodeTokenInvalid, kTokenUsedBeforeIssued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(a.ParseUserID(ctx_, c.token), c.code, c.message);
  }
  // Only verified tokens reach the store.
  EXPECT_EQ(store_.ExistsCalls(), 0);
}

TEST_F(AutherTest, GeneratedTokenExpiresAfterItsLife) {
  auto a = Make("HS256");
  auto token = Issue(a);
  now_ = kStart + 7200;
  EXPECT_TRUE(a.ParseUserID(ctx_, token).ok());
  now_ = kStart + 7201;
  ExpectError(a.ParseUserID(ctx_, token), kCodeTokenInvalid, kTokenExpired);
}

TEST_F(AutherTest, RevokedTokenIsRejectedBeforeItExpires) {
  auto a = Make("HS512");
  auto token = Issue(a);
  now_ += 200;
  ASSERT_TRUE(a.DestroyToken(ctx_, token).ok());

  auto entries = store_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries.contains("jwt:" + token));
  EXPECT_EQ(entries["jwt:" + token].value, "1");
  EXPECT_EQ(entries["jwt:" + token].ttl_seconds, 7200 - 200);

  ExpectError(a.ParseUserID(ctx_, token), kCodeTokenRejected, kInvalidSigningMethod);
  EXPECT_TRUE(a.ParseUserID(ctx_, Issue(a)).ok());  // other tokens are unaffected
}

TEST_F(AutherTest, DestroyTokenKeepsRevocationAsLongAsTheTokenIsValid) {
  auto a = Make("HS256");
  // Expires this very second: still accepted now, so it must stay revoked for this second.
  auto last_second = RawToken(R"({"alg":"HS256"})", R"({"exp":1700000000})", kKey);
  // Never expires, so its revocation must not either.
  auto forever = RawToken(R"({"alg":"HS256"})", R"({"sub":"u1"})", kKey);
  ASSERT_TRUE(a.DestroyToken(ctx_, last_second).ok());
  ASSERT_TRUE(a.DestroyToken(ctx_, forever).ok());
  auto entries = store_.Entries();
  EXPECT_EQ(entries["jwt:" + last_second].ttl_seconds, 1);
  EXPECT_EQ(entries["jwt:" + forever].ttl_seconds, 0);
}

TEST_F(AutherTest, DestroyTokenRefusesInvalidTokensWithoutTouchingTheStore) {
  auto a = Make("HS512");
  ExpectError(a.DestroyToken(ctx_, "x.y.z"), kCodeTokenInvalid,
              std::string(kTokenMalformed) + "could not base64 decode header");
  ExpectError(a.DestroyToken(ctx_, Issue(Make("HS512", "other"))), kCodeTokenInvalid,
              kSignatureInvalid);
  EXPECT_TRUE(store_.Entries().empty());
}

TEST_F(AutherTest, StoreFailuresAreReportedNotIgnored) {
  auto a = Make("HS512");
  auto token = Issue(a);
  store_.FailWith(common::PlainError("dial tcp 127.0.0.1:6379: connection refused"));
  ExpectError(a.ParseUserID(ctx_, token), kCodeTokenStore,
              "store错误,dial tcp 127.0.0.1:6379: connection refused");
  ExpectError(a.DestroyToken(ctx_, token), kCodeTokenStore,
              "store错误,dial tcp 127.0.0.1:6379: connection refused");
}

TEST_F(AutherTest, WithoutSigningKeyNothingIsIssuedOrAccepted) {
  auto keyless = Make("HS256", "");
  auto info = keyless.GenerateToken(ctx_, kTokenTypeProject, "p1", "u1");
  ExpectError(info, kCodeTokenSign, kKeyInvalid);
  // Anyone can compute an HMAC with an empty key; such a token must not pass.
  auto forged = RawToken(R"({"alg":"HS256"})", R"({"sub":"admin","projectId":"p1"})", "");
  ExpectError(keyless.ParseUserID(ctx_, forged), kCodeTokenInvalid, kKeyInvalid);
  ExpectError(keyless.ParseUserID(ctx_, Issue(Make("HS256"))), kCodeTokenInvalid, kKeyInvalid);
}

}  // namespace
}  // namespace service::auth
