#pragma once

// The revocation store of the service: revoked tokens live in Redis, so every instance of the
// service sees them. The Redis client must outlive the store.

#include "service/auth/revocation_store.h"
#include "service/redis/client.h"

namespace service::auth {

class RedisRevocationStore : public RevocationStore {
 public:
  explicit RedisRevocationStore(redis::Client& client) : client_(client) {}

  // RevocationStore
  common::Result<bool> Exists(const common::Context& ctx, const std::string& key) override;
  common::Status Set(const common::Context& ctx, const std::string& key, const std::string& value,
                     int64_t ttl_seconds) override;

 private:
  redis::Client& client_;
};

}  // namespace service::auth
