/*
 * Hands out the access token for platform calls: while the clock reads before the held token's
 * expiry it returns that token, and otherwise it fetches, decodes and stores a new one through the
 * source, all under mu_.
 */
#include "platform/client/token_holder.h"

#include <chrono>
#include <utility>

#include "platform/client/platform_client.h"

namespace platform {

namespace {
int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

TokenHolder::TokenHolder(service::config::APIConfig config, Clock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : Clock(&SystemSeconds)) {}

void TokenHolder::SetSource(TokenSource* source) {
  service::logger::internal::MutexLock lock(&mu_);
  source_ = source;
}

common::Result<std::string> TokenHolder::Token() {
  service::logger::internal::MutexLock lock(&mu_);
  // The comparison is strict: with ExpiresAt 1000, a clock reading of 999 reuses the token and
  // 1000 fetches anew.
  if (has_token_ && clock_() < token_.ExpiresAt) return token_.AccessToken;

  // The key type is checked before the source, so a wrong type fails even when no source is set.
  if (config_.Type != "tenant" && config_.Type != "project") {
    return common::PlainError(kErrUnknownKeyType);
  }
  if (source_ == nullptr) return common::Errorf(kErrGetClient, kErrNilClient);
  auto answer = config_.Type == "tenant"
                    ? source_->GetTenantToken(config_.AK, config_.SK)
                    : source_->GetProjectToken(config_.ProjectId, config_.AK, config_.SK);
  if (!answer.ok()) return answer.error();
  if (!answer->status) {
    return common::Errorf(kErrTokenNotSuccess, answer->info, answer->detail);
  }
  platform::Token fresh;
  if (auto decoded = common::json::Unmarshal(answer->result, fresh); !decoded.ok()) {
    return common::Errorf(kErrDecodeToken, decoded.error().Error());
  }
  // The token is stored only after the decode succeeds, so every earlier failure leaves token_ and
  // has_token_ as they were.
  token_ = std::move(fresh);
  has_token_ = true;
  return token_.AccessToken;
}

}  // namespace platform
