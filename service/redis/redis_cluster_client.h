#pragma once

// RedisClusterClient: the Client of a Redis Cluster. It reads which master serves each of the
// 16384 slots from CLUSTER SLOTS (asked of any reachable seed or known master), keeps one
// connection pool per master, and sends every command to the master of its key's slot. A MOVED
// reply re-points that slot at once and has the whole map reloaded before the next call (at most
// every 100 ms); an ASK reply sends ASKING and the command to the named node once, without
// touching the map. At most kMaxRedirects redirections are followed per command.
//
// Pipelines are split per master and sent as one batch per master. A transaction runs on one
// master, so all keys of a TxPipeline must hash to one slot (use a {hash tag}); otherwise Exec
// fails before anything is sent.
//
// Built once at start and shared; every method may be called from any thread at once. Pipelines
// made from it must not outlive it.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/redis/client.h"
#include "service/redis/cluster_slots.h"
#include "service/redis/options.h"

namespace service::redis {

namespace internal {
class ConnectionPool;
}  // namespace internal

class RedisClusterClient : public Client {
 public:
  static constexpr int kMaxRedirects = 5;

  // No I/O happens here; the slot map is read on the first call.
  RedisClusterClient(std::vector<std::string> seeds, ClientOptions options);
  ~RedisClusterClient() override;

  // Client
  common::Result<Reply> Do(const common::Context& ctx, const Args& args) override;
  common::Result<std::vector<Reply>> ExecPipeline(const common::Context& ctx,
                                                  std::span<const Args> commands,
                                                  bool transactional) override;
  // Pings one master.
  common::Status Ping(const common::Context& ctx) override;
  common::Status Close() override;
  // Keys of different slots are deleted / counted per slot and the counts added up.
  common::Result<int64_t> Del(const common::Context& ctx,
                              const std::vector<std::string>& keys) override;
  common::Result<int64_t> Exists(const common::Context& ctx,
                                 const std::vector<std::string>& keys) override;

  const std::vector<std::string>& seeds() const { return seeds_; }
  // The master that this client sends the slot's commands to (reads the map when needed).
  common::Result<std::string> MasterOf(const common::Context& ctx, int slot);
  // Reads the slot map again now.
  common::Status ReloadSlots(const common::Context& ctx);

 private:
  using PoolPtr = std::shared_ptr<internal::ConnectionPool>;

  // Reads the map when there is none yet, or when a redirection made it stale.
  common::Status EnsureSlots(const common::Context& ctx);
  // The pool of the slot's master; slot -1 picks any master.
  common::Result<PoolPtr> PoolForSlot(const common::Context& ctx, int slot);
  common::Result<PoolPtr> PoolForAddr(const std::string& addr);
  // Expects mu_ held.
  PoolPtr PoolLocked(const std::string& addr);
  void OnMoved(const Redirect& redirect);
  void MarkStale();
  // One command with the redirections followed; an error reply stays a reply.
  common::Result<Reply> Process(const common::Context& ctx, const Args& args);
  common::Result<std::vector<Reply>> ExecTransaction(const common::Context& ctx,
                                                     std::span<const Args> commands);
  common::Result<std::vector<Reply>> ExecSplit(const common::Context& ctx,
                                               std::span<const Args> commands);
  // Runs one key-count command (DEL, EXISTS) per slot and adds the counts.
  common::Result<int64_t> CountPerSlot(const common::Context& ctx, const char* command,
                                       const std::vector<std::string>& keys);

  const std::vector<std::string> seeds_;
  const ClientOptions options_;

  // std::mutex rather than absl::Mutex: the packaged absl is not built for ThreadSanitizer.
  std::mutex mu_;
  // Guarded by mu_. The map is replaced, never changed in place, so callers use a snapshot.
  std::shared_ptr<const SlotMap> slots_;
  std::map<std::string, PoolPtr> pools_;
  bool stale_ = false;
  std::chrono::steady_clock::time_point last_load_{};
  bool closed_ = false;
  uint64_t next_any_ = 0;
  // Set while one caller reloads a stale map, so the others keep using the old one meanwhile.
  std::atomic<bool> reloading_{false};
};

}  // namespace service::redis
