#pragma once

// Auther: issues, verifies and revokes the platform's HMAC-signed tokens. Built once at start
// from the JWTAuth settings and the revocation store; read-only afterwards, so every method may
// be called from any number of threads at once. The store must outlive it.
//
// Errors are records with HTTP status 401:
//   100010001  the token cannot be parsed or verified (the reason as message)
//   100010002  empty or revoked token ("无效令牌或者签名方法")
//   100010003  the revocation store failed ("store错误,<reason>")
//   100010004  a token cannot be signed
//
// There is no built-in key: with an empty SigningKey no token is issued and every token is
// refused. Tokens and the key are never logged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

#include "service/auth/jwt.h"
#include "service/auth/revocation_store.h"
#include "service/config/config.h"

namespace service::auth {

inline constexpr int kCodeTokenInvalid = 100010001;
inline constexpr int kCodeTokenRejected = 100010002;
inline constexpr int kCodeTokenStore = 100010003;
inline constexpr int kCodeTokenSign = 100010004;

// The token types the platform issues.
inline constexpr const char* kTokenTypeProject = "project";
inline constexpr const char* kTokenTypeSpm = "spm";

// The answer of a token request.
struct TokenInfo {
  std::string AccessToken;
  std::string TokenType;  // always "Bearer"
  int64_t ExpiresAt = 0;  // Unix seconds

  const std::string& GetAccessToken() const { return AccessToken; }
  const std::string& GetTokenType() const { return TokenType; }
  int64_t GetExpiresAt() const { return ExpiresAt; }
  // {"access_token":...,"token_type":...,"expires_at":...}
  std::string EncodeToJSON() const;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("access_token", &TokenInfo::AccessToken),
                      common::json::Field("token_type", &TokenInfo::TokenType),
                      common::json::Field("expires_at", &TokenInfo::ExpiresAt));
};

// Who a verified token speaks for.
struct TokenIdentity {
  CustomClaims Custom;
  std::string ProjectId;
  std::string UserId;  // the "sub" claim
};

class Auther {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` defaults to the system clock.
  Auther(service::config::JWTAuthConfig config, RevocationStore& store, Clock clock = nullptr);

  // Issues a token of `token_type` for `user_id` in `project_id`, valid from now for the
  // configured number of seconds.
  common::Result<TokenInfo> GenerateToken(const common::Context& ctx, std::string_view token_type,
                                          std::string_view project_id,
                                          std::string_view user_id) const;

  // Verifies `token` and checks that it has not been revoked. May block on the store.
  common::Result<TokenIdentity> ParseUserID(const common::Context& ctx,
                                            std::string_view token) const;

  // Verifies `token`, then revokes it until it would have expired anyway. May block on the store.
  common::Status DestroyToken(const common::Context& ctx, std::string_view token) const;

  SigningMethod signing_method() const { return method_; }

 private:
  int64_t NowUnix() const;
  common::Result<Claims> Verify(std::string_view token) const;

  const SigningMethod method_;
  const std::string key_;
  const int64_t expired_seconds_;
  const std::string redis_prefix_;
  RevocationStore& store_;
  const Clock clock_;
};

}  // namespace service::auth
