#pragma once

// Client: the seam every module uses to reach Redis, whether one node (RedisClient) or a
// cluster (RedisClusterClient). Implementations are thread-safe: one client is built at start,
// shared by reference and called from any number of threads until Close().
//
// Every call takes the caller's context; its deadline bounds the whole call (pool wait, dial,
// send and read), and without a deadline the configured dial/read/write timeouts still bound each
// step, so no call waits forever. A missing key is a value (std::nullopt, false, 0, an empty
// map), never an error; errors are transport failures, error replies ("WRONGTYPE ...") and a
// closed client.
//
// Implementations provide Do, ExecPipeline, Ping and Close; the typed commands are built on Do
// and stay virtual so tests can mock them one by one.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/redis/reply.h"

namespace service::redis {

// One command as its words: {"SET", "k", "v"}.
using Args = std::vector<std::string>;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

class Client;

// Pipeline: commands queued locally and sent together by Exec, in one round trip per node. A
// transactional pipeline (TxPipeline) wraps them in MULTI/EXEC so they apply all or nothing.
// Not thread-safe (one pipeline per caller); the client that made it must outlive it.
class Pipeline {
 public:
  Pipeline(Client& client, bool transactional) : client_(&client), transactional_(transactional) {}

  Pipeline& Do(Args args);
  Pipeline& Get(std::string_view key);
  Pipeline& Set(std::string_view key, std::string_view value,
                std::chrono::milliseconds expiration = std::chrono::milliseconds::zero());
  Pipeline& Del(std::string_view key);
  Pipeline& Exists(std::string_view key);
  Pipeline& Expire(std::string_view key, std::chrono::milliseconds expiration);
  Pipeline& HGet(std::string_view key, std::string_view field);
  Pipeline& HSet(std::string_view key, std::string_view field, std::string_view value);
  Pipeline& HMSet(std::string_view key, const FieldValues& values);
  Pipeline& HDel(std::string_view key, std::string_view field);
  Pipeline& HGetAll(std::string_view key);

  size_t Size() const { return commands_.size(); }
  bool Transactional() const { return transactional_; }

  // Sends every queued command and returns one reply per command, in queue order; the queue is
  // emptied either way. A command that Redis refused stays in its reply (Reply::IsError()); the
  // call itself fails on a transport error, on a transaction that Redis aborted (the first
  // refused command's text), and, in cluster mode, on a transaction whose keys hash to
  // different slots. May block up to the context's deadline or the configured timeouts.
  common::Result<std::vector<Reply>> Exec(const common::Context& ctx);
  void Discard() { commands_.clear(); }

 private:
  Client* client_;
  bool transactional_;
  std::vector<Args> commands_;
};

class Client {
 public:
  virtual ~Client() = default;

  // Any command. An error reply is returned as an error with Redis's text.
  virtual common::Result<Reply> Do(const common::Context& ctx, const Args& args) = 0;
  // Runs a batch as Pipeline::Exec describes; `transactional` wraps it in MULTI/EXEC.
  virtual common::Result<std::vector<Reply>> ExecPipeline(const common::Context& ctx,
                                                          std::span<const Args> commands,
                                                          bool transactional) = 0;
  virtual common::Status Ping(const common::Context& ctx) = 0;
  // Closes every connection; calls made afterwards fail. Closing twice is an error. Calls in
  // flight finish on their connection, which is then released.
  virtual common::Status Close() = 0;

  redis::Pipeline Pipeline() { return redis::Pipeline(*this, false); }
  redis::Pipeline TxPipeline() { return redis::Pipeline(*this, true); }

  virtual common::Result<std::optional<std::string>> Get(const common::Context& ctx,
                                                         std::string_view key);
  // A zero or negative expiration keeps the key until it is deleted.
  virtual common::Status Set(
      const common::Context& ctx, std::string_view key, std::string_view value,
      std::chrono::milliseconds expiration = std::chrono::milliseconds::zero());
  // True when the key was set (it did not exist).
  virtual common::Result<bool> SetNX(
      const common::Context& ctx, std::string_view key, std::string_view value,
      std::chrono::milliseconds expiration = std::chrono::milliseconds::zero());
  // The number of keys removed / found.
  virtual common::Result<int64_t> Del(const common::Context& ctx,
                                      const std::vector<std::string>& keys);
  virtual common::Result<int64_t> Exists(const common::Context& ctx,
                                         const std::vector<std::string>& keys);
  // False when the key does not exist.
  virtual common::Result<bool> Expire(const common::Context& ctx, std::string_view key,
                                      std::chrono::milliseconds expiration);

  virtual common::Result<std::optional<std::string>> HGet(const common::Context& ctx,
                                                          std::string_view key,
                                                          std::string_view field);
  // One entry per field, nullopt where the field is absent.
  virtual common::Result<std::vector<std::optional<std::string>>> HMGet(
      const common::Context& ctx, std::string_view key, const std::vector<std::string>& fields);
  // The number of fields that were added (0 when the field existed and was overwritten).
  virtual common::Result<int64_t> HSet(const common::Context& ctx, std::string_view key,
                                       std::string_view field, std::string_view value);
  virtual common::Status HMSet(const common::Context& ctx, std::string_view key,
                               const FieldValues& values);
  // True when the field was set (it did not exist).
  virtual common::Result<bool> HSetNX(const common::Context& ctx, std::string_view key,
                                      std::string_view field, std::string_view value);
  virtual common::Result<int64_t> HDel(const common::Context& ctx, std::string_view key,
                                       const std::vector<std::string>& fields);
  // An empty map when the key does not exist.
  virtual common::Result<std::map<std::string, std::string>> HGetAll(const common::Context& ctx,
                                                                     std::string_view key);
};

// The words of SET with an optional expiry (EX for whole seconds, PX otherwise).
Args SetArgs(std::string_view key, std::string_view value, std::chrono::milliseconds expiration,
             bool only_if_absent);
// The words of EXPIRE / PEXPIRE.
Args ExpireArgs(std::string_view key, std::chrono::milliseconds expiration);

// The shared words of MULTI and EXEC, for batches that point at their commands.
const Args& MultiCommand();
const Args& ExecCommand();

// Interprets the replies of MULTI, the `queued` commands and EXEC as the commands' own replies.
common::Result<std::vector<Reply>> ParseTransactionReplies(std::vector<Reply> replies,
                                                           size_t queued);

}  // namespace service::redis
