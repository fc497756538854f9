/*
 * Runs commands against one Redis node through one ConnectionPool. Do turns error replies into
 * errors, and ExecPipeline sends a batch on one connection, wrapped in MULTI and EXEC when
 * transactional. Close shuts the pool down once.
 */
#include "service/redis/redis_client.h"

#include "service/redis/internal/connection.h"

namespace service::redis {

RedisClient::RedisClient(std::string addr, ClientOptions options)
    : addr_(std::move(addr)),
      pool_(std::make_unique<internal::ConnectionPool>(addr_, std::move(options))) {}

RedisClient::~RedisClient() = default;

common::Result<Reply> RedisClient::Do(const common::Context& ctx, const Args& args) {
  SVC_ASSIGN_OR_RETURN(Reply reply, pool_->Execute(ctx, args));
  if (reply.IsError()) return ReplyError(reply);
  return reply;
}

common::Result<std::vector<Reply>> RedisClient::ExecPipeline(const common::Context& ctx,
                                                             std::span<const Args> commands,
                                                             bool transactional) {
  // An empty batch returns without acquiring a connection.
  if (commands.empty()) return std::vector<Reply>();
  std::vector<const Args*> batch;
  batch.reserve(commands.size() + 2);
  if (transactional) batch.push_back(&MultiCommand());
  for (const Args& command : commands) batch.push_back(&command);
  if (!transactional) return pool_->Execute(ctx, batch);
  batch.push_back(&ExecCommand());
  // MULTI, the commands and EXEC travel in one round trip. ParseTransactionReplies gets the raw
  // replies and the number of user commands.
  SVC_ASSIGN_OR_RETURN(std::vector<Reply> replies, pool_->Execute(ctx, batch));
  return ParseTransactionReplies(std::move(replies), commands.size());
}

common::Status RedisClient::Ping(const common::Context& ctx) {
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, {"PING"}));
  return ReplyToStatus(reply);
}

common::Status RedisClient::Close() {
  // exchange lets only the first Close reach the pool; later calls get ClientClosedError.
  if (closed_.exchange(true)) return internal::ClientClosedError();
  pool_->Close();
  return common::OkStatus();
}

}  // namespace service::redis
