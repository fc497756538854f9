/*
 * Builds the process's Redis client from configuration. OptionsFromConfig sets the pool size and
 * fixed timeouts; NewRedisDB picks a cluster or single-node client from config.Type, pings it once
 * and returns it with a clean-up closure that closes it and logs any failure.
 */
#include "service/redis/redis_db.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "service/logger/logger.h"
#include "service/redis/redis_client.h"
#include "service/redis/redis_cluster_client.h"

namespace service::redis {

namespace {

// Characters are cast to unsigned char, because std::toupper is undefined for negative char
// values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

ClientOptions OptionsFromConfig(const service::config::RedisConfig& config) {
  ClientOptions options;
  options.password = config.Password;
  // The value is clamped to [0, 65536] before narrowing to int, so 100000 becomes 65536 and -1
  // becomes 0.
  options.pool_size = static_cast<int>(std::clamp<int64_t>(config.PoolSize, 0, 1 << 16));
  options.dial_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  return Normalized(options);
}

common::Result<RedisDB> NewRedisDB(const service::config::RedisConfig& config) {
  if (config.Addrs.empty()) {
    return common::PlainError("redis: no address configured (Redis.Addrs is empty)");
  }
  std::unique_ptr<Client> client;
  if (Upper(config.Type) == "CLUSTER") {
    client = std::make_unique<RedisClusterClient>(config.Addrs, OptionsFromConfig(config));
  } else {
    client = std::make_unique<RedisClient>(config.Addrs.front(), OptionsFromConfig(config));
  }
  // The background context has no deadline, so only the client's timeouts bound this PING. On
  // failure the client is closed before it is dropped.
  if (auto status = client->Ping(common::Context::Background()); !status.ok()) {
    (void)client->Close();
    return common::Errorf(kPingErrorFormat, status.error());
  }
  // The closure holds a raw pointer, so the clean-up must run while RedisDB.client still owns the
  // client.
  Client* raw = client.get();
  return RedisDB{std::move(client), [raw] {
                   if (auto status = raw->Close(); !status.ok()) {
                     service::logger::Errorf(kCloseErrorFormat, status.error().Error());
                   }
                 }};
}

}  // namespace service::redis
