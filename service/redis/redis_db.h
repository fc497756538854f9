#pragma once

// NewRedisDB: builds the process's one Redis client from the Redis section of the configuration
// and checks that Redis answers. Called once at start by the injector, which owns the result and
// runs the clean-up last-but-one at exit (after everything that uses the client).

#include <functional>
#include <memory>

#include "common/result.h"

#include "service/config/config.h"
#include "service/redis/client.h"
#include "service/redis/options.h"

namespace service::redis {

// The texts of the start-up failure and of a failed close, as operators see them in the log.
inline constexpr const char* kPingErrorFormat = "Redis客户端Ping错误: %+v";
inline constexpr const char* kCloseErrorFormat = "redis close error: %s";

struct RedisDB {
  std::unique_ptr<Client> client;
  // Closes the client; a failure is logged, never thrown or returned.
  std::function<void()> cleanup;
};

// The client options of the configuration: its password and pool size, 10 s dial, read and
// write timeouts.
ClientOptions OptionsFromConfig(const service::config::RedisConfig& config);

// "cluster" in any letter case gives a RedisClusterClient over every address; anything else a
// RedisClient on the first address. Sends one PING (bounded by the timeouts) and fails with
// "Redis客户端Ping错误: <cause>" when it gets no answer.
common::Result<RedisDB> NewRedisDB(const service::config::RedisConfig& config);

}  // namespace service::redis
