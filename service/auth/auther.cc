/*
 * Implements the authenticator. GenerateToken fills iat, nbf and exp from the injected clock and
 * signs them with the configured method and key. Verify parses and checks a token against the same
 * key and time. ParseUserID and DestroyToken add a lookup or a write in the revocation store under
 * redis_prefix_ plus the raw token. Every failure is mapped to a 401 response record with its own
 * code.
 */
#include "service/auth/auther.h"

#include <algorithm>
#include <utility>

#include "service/logger/logger.h"

namespace service::auth {
namespace {

// Any name other than HS256 or HS384, an empty one included, selects HS512.
SigningMethod MethodFromConfig(const std::string& name) {
  if (name == "HS256") return SigningMethod::kHS256;
  if (name == "HS384") return SigningMethod::kHS384;
  return SigningMethod::kHS512;
}

common::Error Rejected() {
  return common::NewResponse(401, kCodeTokenRejected, nullptr, kInvalidSigningMethod);
}

common::Error StoreError(const common::Error& cause) {
  return common::NewResponse(401, kCodeTokenStore, nullptr, "store错误,%s", cause.Error());
}

}  // namespace

std::string TokenInfo::EncodeToJSON() const { return common::json::EncodeValue(*this); }

Auther::Auther(service::config::JWTAuthConfig config, RevocationStore& store, Clock clock)
    : method_(MethodFromConfig(config.SigningMethod)),
      key_(std::move(config.SigningKey)),
      expired_seconds_(config.Expired),
      redis_prefix_(std::move(config.RedisPrefix)),
      store_(store),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  // The auther is still built; Verify then refuses every token with kKeyInvalid.
  if (key_.empty()) {
    service::logger::Warnf("JWTAuth.SigningKey 未配置: 不签发令牌, 所有令牌均被拒绝");
  }
}

int64_t Auther::NowUnix() const {
  // Truncated to whole seconds, the unit of every claim time.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

common::Result<TokenInfo> Auther::GenerateToken(const common::Context& /*ctx*/,
                                                std::string_view token_type,
                                                std::string_view project_id,
                                                std::string_view user_id) const {
  // One reading of the clock feeds all three times, e.g. now 1000 and Expired 3600 give iat = nbf
  // = 1000 and exp 4600.
  const int64_t now = NowUnix();
  Claims claims;
  claims.IssuedAt = now;
  claims.NotBefore = now;
  claims.ExpiresAt = now + expired_seconds_;
  claims.Subject = std::string(user_id);
  claims.ProjectId = std::string(project_id);
  claims.Custom.TokenType = std::string(token_type);
  auto signed_token = SignToken(method_, key_, claims);
  if (!signed_token.ok()) {
    return common::NewResponse(401, kCodeTokenSign, nullptr, "%s", signed_token.error().Error());
  }
  // The answer's expiry is the claim's, so callers see exactly when the token stops verifying.
  return TokenInfo{std::move(signed_token).value(), "Bearer", claims.ExpiresAt};
}

common::Result<Claims> Auther::Verify(std::string_view token) const {
  // An empty token gets the rejected code, not the invalid one.
  if (token.empty()) return Rejected();
  if (key_.empty()) return common::NewResponse(401, kCodeTokenInvalid, nullptr, kKeyInvalid);
  // The current time is passed so that expiry and not-before are judged against the injected
  // clock.
  auto claims = ParseAndVerify(token, key_, NowUnix());
  if (!claims.ok()) {
    return common::NewResponse(401, kCodeTokenInvalid, nullptr, "%s", claims.error().Error());
  }
  return claims;
}

common::Result<TokenIdentity> Auther::ParseUserID(const common::Context& ctx,
                                                  std::string_view token) const {
  SVC_ASSIGN_OR_RETURN(Claims claims, Verify(token));
  // A token counts as revoked when its prefixed key exists in the store. Signature and times are
  // checked first, so a token that fails them never reaches the store.
  auto revoked = store_.Exists(ctx, redis_prefix_ + std::string(token));
  if (!revoked.ok()) return StoreError(revoked.error());
  if (*revoked) return Rejected();
  return TokenIdentity{std::move(claims.Custom), std::move(claims.ProjectId),
                       std::move(claims.Subject)};
}

common::Status Auther::DestroyToken(const common::Context& ctx, std::string_view token) const {
  SVC_ASSIGN_OR_RETURN(Claims claims, Verify(token));
  // A token without expiry stays valid for ever, so its revocation must too (ttl 0). One that
  // expires this very second is still accepted during it, so it is kept at least that long.
  int64_t ttl = 0;
  // E.g. exp 30 s ahead gives ttl 30, and exp equal to now gives 1.
  if (claims.ExpiresAt != 0) ttl = std::max<int64_t>(claims.ExpiresAt - NowUnix(), 1);
  auto status = store_.Set(ctx, redis_prefix_ + std::string(token), "1", ttl);
  if (!status.ok()) return StoreError(status.error());
  return common::OkStatus();
}

}  // namespace service::auth
