/*
 * Maps RevocationStore onto the Redis client: Exists counts the existing keys in a one-key list
 * and reports true when the count is positive; Set passes a negative time to live as zero seconds.
 */
#include "service/auth/redis_revocation_store.h"

namespace service::auth {

common::Result<bool> RedisRevocationStore::Exists(const common::Context& ctx,
                                                  const std::string& key) {
  SVC_ASSIGN_OR_RETURN(int64_t found, client_.Exists(ctx, {key}));
  return found > 0;
}

common::Status RedisRevocationStore::Set(const common::Context& ctx, const std::string& key,
                                         const std::string& value, int64_t ttl_seconds) {
  return client_.Set(ctx, key, value, std::chrono::seconds(ttl_seconds > 0 ? ttl_seconds : 0));
}

}  // namespace service::auth
