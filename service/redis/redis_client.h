#pragma once

// RedisClient: the Client of a single Redis node, over a pool of blocking hiredis connections.
// Built once at start and shared; every method may be called from any thread at once. Calls
// block the calling thread for at most the context's deadline or the configured timeouts.
// Pipelines made from it must not outlive it.

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/redis/client.h"
#include "service/redis/options.h"

namespace service::redis {

namespace internal {
class ConnectionPool;
}  // namespace internal

class RedisClient : public Client {
 public:
  // No I/O happens here; the first call dials.
  RedisClient(std::string addr, ClientOptions options);
  ~RedisClient() override;

  // Client
  common::Result<Reply> Do(const common::Context& ctx, const Args& args) override;
  common::Result<std::vector<Reply>> ExecPipeline(const common::Context& ctx,
                                                  std::span<const Args> commands,
                                                  bool transactional) override;
  common::Status Ping(const common::Context& ctx) override;
  common::Status Close() override;

  const std::string& addr() const { return addr_; }

 private:
  const std::string addr_;
  std::unique_ptr<internal::ConnectionPool> pool_;
  std::atomic<bool> closed_{false};
};

}  // namespace service::redis
