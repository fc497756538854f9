#pragma once

// A small JSON Web Token codec for the HMAC family (HS256, HS384, HS512) in the compact form
// header.payload.signature, base64url without padding. It knows only the claims this platform
// issues. Pure functions over their arguments; safe from any thread.
//
// Verification is deliberately strict:
//  - only HMAC algorithms are accepted; "none" and every asymmetric algorithm fail with
//    kInvalidSigningMethod, so a public key can never be misused as an HMAC secret;
//  - the signature segment is compared, in constant time, with the canonical encoding of the
//    expected MAC; a token spelled differently (padding, stray low bits in the last character)
//    does not verify, so a revoked token cannot be revived by re-spelling it;
//  - the time claims are checked only after the signature, with no leeway.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/result.h"

namespace service::auth {

// The reason given for a token whose "alg" is not of the HMAC family, and for an empty or
// revoked token.
inline constexpr const char* kInvalidSigningMethod = "无效令牌或者签名方法";

// Reasons of a failed verification, as callers see them.
inline constexpr const char* kTokenExpired = "token is expired";
inline constexpr const char* kTokenUsedBeforeIssued = "token used before issued";
inline constexpr const char* kTokenNotValidYet = "token is not valid yet";
inline constexpr const char* kSignatureInvalid = "signature is invalid";
inline constexpr const char* kKeyInvalid = "key is invalid";
// Prefix of every reason about a token that cannot be decoded.
inline constexpr const char* kTokenMalformed = "token is malformed: ";

// Longer texts are refused before any decoding; real tokens are a few hundred bytes.
inline constexpr size_t kMaxTokenLength = 64 * 1024;

enum class SigningMethod { kHS256, kHS384, kHS512 };

// "HS256", "HS384" or "HS512".
std::string_view SigningMethodName(SigningMethod method);
// The HMAC method named exactly `name`; nullopt for any other text ("none", "RS256", "hs256").
std::optional<SigningMethod> SigningMethodFromName(std::string_view name);

// The "custom" claim.
struct CustomClaims {
  std::string TokenType;  // "project" or "spm"

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("tokenType", &CustomClaims::TokenType));
};

// The token payload. Times are Unix seconds; 0 and empty texts mean absent.
struct Claims {
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;  // the user id
  std::string ProjectId;
  CustomClaims Custom;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("aud", &Claims::Audience, common::json::kOmitEmpty),
                      common::json::Field("exp", &Claims::ExpiresAt, common::json::kOmitEmpty),
                      common::json::Field("jti", &Claims::Id, common::json::kOmitEmpty),
                      common::json::Field("iat", &Claims::IssuedAt, common::json::kOmitEmpty),
                      common::json::Field("iss", &Claims::Issuer, common::json::kOmitEmpty),
                      common::json::Field("nbf", &Claims::NotBefore, common::json::kOmitEmpty),
                      common::json::Field("sub", &Claims::Subject, common::json::kOmitEmpty),
                      common::json::Field("projectId", &Claims::ProjectId),
                      common::json::Field("custom", &Claims::Custom));
};

// Signs `claims` with `key`. Fails (plain error with the reason) on an empty key.
common::Result<std::string> SignToken(SigningMethod method, std::string_view key,
                                      const Claims& claims);

// Decodes and verifies `token` against `key` at `now_unix` (Unix seconds), with the algorithm
// the token names. Fails with a plain error whose text is one of the reasons above (malformed
// reasons start with kTokenMalformed).
common::Result<Claims> ParseAndVerify(std::string_view token, std::string_view key,
                                      int64_t now_unix);

// base64url without padding (RFC 4648 section 5). Decoding accepts only the canonical form: no
// padding, no other characters, unused low bits zero.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace service::auth
