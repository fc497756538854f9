#pragma once

// TokenHolder: the access token that the platform client attaches to its calls. It fetches a
// token with the configured access key on first use and again once the current second reaches
// the token's expiry. All of Token() runs under one lock, including the remote fetch, so
// concurrent callers wait for one fetch instead of starting their own. A failed fetch keeps the
// token held before it.
//
// The remote calls go through a TokenSource (the platform client in production), which must
// outlive the holder and must not call back into Token().

#include <cstdint>
#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"

#include "service/config/config.h"
#include "service/logger/internal/mutex.h"

namespace platform {

// The platform's token answer (the JSON in the result of a token call).
struct Token {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("tokenType", &Token::TokenType),
                      common::json::Field("expiresAt", &Token::ExpiresAt),
                      common::json::Field("accessToken", &Token::AccessToken));
};

// The envelope of a token answer, as far as the holder reads it.
struct TokenAnswer {
  bool status = false;
  std::string info;
  std::string detail;
  std::string result;  // JSON of a Token
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // "/spm.UserService/GetToken", without a project header. Failures carry their final texts
  // ("获取客户端错误,%s", "请求错误, %s").
  virtual common::Result<TokenAnswer> GetTenantToken(const std::string& ak,
                                                     const std::string& sk) = 0;
  // "/core.AppService/GetToken" with "x-request-project" = `project`, sent as given.
  virtual common::Result<TokenAnswer> GetProjectToken(const std::string& project,
                                                      const std::string& ak,
                                                      const std::string& sk) = 0;
};

class TokenHolder {
 public:
  // Unix time in seconds.
  using Clock = std::function<int64_t()>;

  // A null clock reads the system clock.
  TokenHolder(service::config::APIConfig config, Clock clock);

  // Set once the clients that answer token calls exist; Token() fails until then.
  void SetSource(TokenSource* source);

  // The access token to send, fetched when none is held or the held one has expired.
  common::Result<std::string> Token();

 private:
  const service::config::APIConfig config_;
  const Clock clock_;
  service::logger::internal::Mutex mu_;
  TokenSource* source_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool has_token_ ABSL_GUARDED_BY(mu_) = false;
  platform::Token token_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform
