#pragma once

// Settings shared by the single-node and the cluster client.

#include <chrono>
#include <string>

namespace service::redis {

struct ClientOptions {
  std::string password;  // sent with AUTH on every new connection when not empty; never logged
  int pool_size = 0;     // connections per node; 0 gives 10 per CPU
  std::chrono::milliseconds dial_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  // How long a call waits for a free connection when the pool is exhausted; 0 gives
  // read_timeout + 1 s.
  std::chrono::milliseconds pool_timeout{0};
};

// The options with the defaults filled in (pool size, pool timeout).
ClientOptions Normalized(ClientOptions options);

}  // namespace service::redis
