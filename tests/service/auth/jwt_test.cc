/*
 * Tests the token codec: base64url encoding that refuses any non-canonical text, signing with
 * HS256, HS384 and HS512, and verification that returns one exact error for each kind of bad
 * token. Most tokens are built with the raw_token helpers, which sign arbitrary header and payload
 * text without going through the code under test. Verification runs against the fixed time kNow,
 * so the exp, iat and nbf checks give the same result on every run.
 */
#include "service/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "tests/service/auth/raw_token.h"

namespace service::auth {
namespace {

using testing::HeaderOf;
using testing::PayloadOf;
using testing::RawToken;
using testing::SignSegments;

// The fixed verification time; the time-claim cases place exp, iat and nbf one second before or
// after it.
constexpr int64_t kNow = 1'700'000'000;
constexpr char kKey[] = "k3y-for-tests";

TEST(Base64UrlTest, EncodesAndDecodesCanonicalTextOnly) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  // Each pair is checked in both directions, so the encoder must emit no padding and the decoder
  // must accept unpadded text; the last pair needs both '-' and '_'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes);
  }
  // Padding, the standard alphabet, stray low bits and impossible lengths all fail.
  for (std::string bad : {"Zg==", "Zm9v+", "Zm9v/", "Zh", "Zm9", "Z", "Zm 9", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64UrlDecode(bad).has_value());
  }
}

TEST(JwtTest, VerifiesAWellKnownHs256Token) {
  // Produced by another implementation, so a fault in the signing input or encoding shows.
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // The time passed equals the token's issued-at value, so the iat check sees a token issued
  // exactly now.
  auto claims = ParseAndVerify(token, "your-256-bit-secret", 1516239022);
  ASSERT_TRUE(claims.ok()) << claims.error().Error();
  EXPECT_EQ(claims->Subject, "1234567890");
  EXPECT_EQ(claims->IssuedAt, 1516239022);
  // A key that differs in the case of one letter must fail at the signature check, not at any
  // earlier step.
  EXPECT_EQ(ParseAndVerify(token, "your-256-bit-secreT", 1516239022).error().Error(),
            kSignatureInvalid);
}

TEST(JwtTest, SignsWithEachHmacMethodAndOmitsEmptyClaims) {
  Claims claims;
  claims.ProjectId = "p1";
  claims.Custom.TokenType = "project";
  for (auto method : {SigningMethod::kHS256, SigningMethod::kHS384, SigningMethod::kHS512}) {
    SCOPED_TRACE(std::string(SigningMethodName(method)));
    // The same claims are signed with each method; the header names the method, and the payload
    // holds only the two claims that were set, so empty fields are left out of the JSON.
    auto token = SignToken(method, kKey, claims);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(HeaderOf(*token),
              R"({"alg":")" + std::string(SigningMethodName(method)) + R"(","typ":"JWT"})");
    EXPECT_EQ(PayloadOf(*token), R"({"projectId":"p1","custom":{"tokenType":"project"}})");
    auto back = ParseAndVerify(*token, kKey, kNow);
    ASSERT_TRUE(back.ok()) << back.error().Error();
    EXPECT_EQ(back->ProjectId, "p1");
    EXPECT_EQ(back->Custom.TokenType, "project");
  }
  // An empty signing key is refused instead of being used to produce a MAC.
  EXPECT_FALSE(SignToken(SigningMethod::kHS512, "", claims).ok());
}

TEST(JwtTest, RejectsEveryBadToken) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good_payload = R"({"sub":"u1","projectId":"p1"})";
  const std::string good = RawToken(hs256, good_payload, kKey);
  const std::string other_payload_token = RawToken(hs256, R"({"sub":"admin"})", kKey);

  // The same MAC bytes spelled differently: the last character of a 32-byte MAC carries 4 bits
  // and 2 unused ones, so flipping an unused bit keeps the bytes a lenient decoder would see.
  std::string respelled = good;
  {
    // The character's position in the alphabet is its 6-bit value; XOR with 1 flips the lowest of
    // those bits, one of the unused ones, so only a strict decoder sees a difference.
    char& last = respelled.back();
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    last = alphabet[alphabet.find(last) ^ 1];
  }
  // Another payload under the first token's signature.
  const std::string tampered =
      other_payload_token.substr(0, other_payload_token.rfind('.')) + good.substr(good.rfind('.'));

  auto payload = [&](const std::string& json) { return RawToken(hs256, json, kKey); };
  const std::string malformed = kTokenMalformed;

  struct Case {
    std::string name;
    std::string token;
    std::string reason;  // exact, or a prefix when it ends with ": "
  };
  // Together these cases fix the order of checks: the alg is vetted first, then the MAC over the
  // raw segments, and only then is the payload decoded. That is why an unsigned payload that is
  // not base64 gives kSignatureInvalid, while the same payload with a valid MAC gives the
  // malformed reason.
  const std::vector<Case> cases = {
      {"alg none",
       Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(good_payload) + ".",
       kInvalidSigningMethod},
      {"RS256", RawToken(R"({"alg":"RS256","typ":"JWT"})", good_payload, kKey),
       kInvalidSigningMethod},
      {"ES256", RawToken(R"({"alg":"ES256","typ":"JWT"})", good_payload, kKey),
       kInvalidSigningMethod},
      {"alg missing", RawToken(R"({"typ":"JWT"})", good_payload, kKey), kInvalidSigningMethod},
      {"alg lower case", RawToken(R"({"alg":"hs256"})", good_payload, kKey), kInvalidSigningMethod},
      {"alg not text", RawToken(R"({"alg":256})", good_payload, kKey), kInvalidSigningMethod},
      {"wrong key", RawToken(hs256, good_payload, "other"), kSignatureInvalid},
      {"payload swapped", tampered, kSignatureInvalid},
      {"signature re-spelled", respelled, kSignatureInvalid},
      {"signature padded", good + "=", kSignatureInvalid},
      {"signature missing", good.substr(0, good.rfind('.') + 1), kSignatureInvalid},
      {"hs256 header, hs512 mac", RawToken(hs256, good_payload, kKey, EVP_sha512()),
       kSignatureInvalid},
      {"empty", "", malformed},
      {"one segment", "abc", malformed},
      {"two segments", "a.b", malformed},
      {"four segments", good + ".x", malformed},
      {"three empty segments", "..", malformed},
      {"header not base64", "!!." + good.substr(good.find('.') + 1), malformed},
      {"header not JSON", RawToken("{alg", good_payload, kKey), malformed},
      {"header an array", RawToken(R"(["HS256"])", good_payload, kKey), malformed},
      {"payload not base64", SignSegments(Base64UrlEncode(hs256), "%%", kKey), malformed},
      {"payload not base64, unsigned", good.substr(0, good.find('.')) + ".%%.sig",
       kSignatureInvalid},
      {"payload not JSON", payload("{sub"), malformed},
      {"payload an array", payload("[1]"), malformed},
      {"exp a text", payload(R"({"exp":"soon"})"), malformed},
      {"exp a fraction", payload(R"({"exp":1.7e9})"), malformed},
      {"exp beyond int64", payload(R"({"exp":18446744073709551615})"), malformed},
      {"custom not an object", payload(R"({"custom":"spm"})"), malformed},
      {"huge", std::string(kMaxTokenLength + 1, 'a'), malformed},
      {"huge with dots", std::string(1 << 20, '.'), malformed},
      {"expired", payload(R"({"exp":1699999999})"), kTokenExpired},
      {"issued in the future", payload(R"({"iat":1700000001})"), kTokenUsedBeforeIssued},
      {"not valid yet", payload(R"({"nbf":1700000001})"), kTokenNotValidYet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = ParseAndVerify(c.token, kKey, kNow);
    ASSERT_FALSE(result.ok());
    // A reason that ends in ": " is matched as a prefix, so the detail after it may vary; any
    // other reason must match exactly.
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(result.error().Error().starts_with(c.reason)) << result.error().Error();
    } else {
      EXPECT_EQ(result.error().Error(), c.reason);
    }
  }
}

TEST(JwtTest, TimeLimitsAreInclusiveWithoutLeeway) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  // All three limits equal kNow exactly, so at kNow the token is accepted and no leeway is allowed
  // on either side.
  auto token = RawToken(hs256, R"({"exp":1700000000,"iat":1700000000,"nbf":1700000000})", kKey);
  EXPECT_TRUE(ParseAndVerify(token, kKey, kNow).ok());
  // One second later, exp has passed.
  EXPECT_EQ(ParseAndVerify(token, kKey, kNow + 1).error().Error(), kTokenExpired);
  // One second earlier, both iat and nbf lie in the future, and the iat error is the one reported.
  EXPECT_EQ(ParseAndVerify(token, kKey, kNow - 1).error().Error(), kTokenUsedBeforeIssued);
}

}  // namespace
}  // namespace service::auth
