/*
 * Routes every command to the master that serves its key's slot and follows the MOVED and ASK
 * replies Redis Cluster sends back. Do, Ping and the pipeline paths reach a pool through
 * PoolForSlot or PoolForAddr; PoolForSlot first calls EnsureSlots, which loads or refreshes the
 * shared slot map under mu_. Pipelines are either grouped per master (ExecSplit) or wrapped in
 * MULTI/EXEC on one master (ExecTransaction). A MOVED reply patches a copy of the map and marks it
 * stale, an ASK reply only redirects the current attempt, and a transport failure also marks the
 * map stale. After Close, EnsureSlots, ReloadSlots and PoolForAddr return the closed error.
 */
#include "service/redis/redis_cluster_client.h"

#include <algorithm>

#include "service/redis/internal/connection.h"

namespace service::redis {

namespace {

// A burst of MOVED replies (a slot migration in progress) reloads the map once, not per reply.
constexpr std::chrono::milliseconds kMinReloadInterval(100);

// A function-local static is built once, on first use, and lives until exit, so batches can hold
// pointers to it.
const Args& ClusterSlotsCommand() {
  static const Args command{"CLUSTER", "SLOTS"};
  return command;
}

// Batches store a pointer to this command, so it must outlive every Execute call.
const Args& AskingCommand() {
  static const Args command{"ASKING"};
  return command;
}

// -1 means the command has no key: PoolForSlot and ExecSplit then pick any master, and
// ExecTransaction ignores the command when checking slots.
int CommandSlot(const Args& args) {
  auto key = CommandKey(args);
  return key ? KeySlot(*key) : -1;
}

common::ResponseError TooManyRedirects(const Reply& last) {
  return common::Errorf("redis: too many cluster redirections (last: %s)", last.str);
}

}  // namespace

// Options are normalized once, and every pool that PoolLocked creates shares them.
RedisClusterClient::RedisClusterClient(std::vector<std::string> seeds, ClientOptions options)
    : seeds_(std::move(seeds)), options_(Normalized(std::move(options))) {}

// Each pool closes its idle connections as it goes.
RedisClusterClient::~RedisClusterClient() = default;

// Client

common::Result<Reply> RedisClusterClient::Do(const common::Context& ctx, const Args& args) {
  // Process keeps an error reply as a reply; it is turned into an error here, so a non-redirect
  // error such as WRONGTYPE reaches the caller as a failure.
  SVC_ASSIGN_OR_RETURN(Reply reply, Process(ctx, args));
  if (reply.IsError()) return ReplyError(reply);
  return reply;
}

common::Result<std::vector<Reply>> RedisClusterClient::ExecPipeline(const common::Context& ctx,
                                                                    std::span<const Args> commands,
                                                                    bool transactional) {
  // An empty pipeline returns at once, with no I/O and no check of the map or of closed_.
  if (commands.empty()) return std::vector<Reply>();
  return transactional ? ExecTransaction(ctx, commands) : ExecSplit(ctx, commands);
}

common::Status RedisClusterClient::Ping(const common::Context& ctx) {
  static const Args ping{"PING"};
  // Slot -1 rotates through the known masters, so repeated pings hit different nodes.
  SVC_ASSIGN_OR_RETURN(PoolPtr pool, PoolForSlot(ctx, -1));
  SVC_ASSIGN_OR_RETURN(Reply reply, pool->Execute(ctx, ping));
  return ReplyToStatus(reply);
}

// The pools are copied under the lock and closed outside it, so a slow pool close never holds mu_.
// pools_ is left as it is.
common::Status RedisClusterClient::Close() {
  std::map<std::string, PoolPtr> pools;
  {
    std::lock_guard lock(mu_);
    // A second Close fails with the closed error instead of closing the pools again.
    if (closed_) return internal::ClientClosedError();
    closed_ = true;
    pools = pools_;
  }
  for (auto& [addr, pool] : pools) pool->Close();
  return common::OkStatus();
}

common::Result<int64_t> RedisClusterClient::Del(const common::Context& ctx,
                                                const std::vector<std::string>& keys) {
  return CountPerSlot(ctx, "DEL", keys);
}

common::Result<int64_t> RedisClusterClient::Exists(const common::Context& ctx,
                                                   const std::vector<std::string>& keys) {
  return CountPerSlot(ctx, "EXISTS", keys);
}

// Routing

common::Result<std::string> RedisClusterClient::MasterOf(const common::Context& ctx, int slot) {
  // An OK from EnsureSlots means slots_ is set, because only a successful reload clears the "no
  // map" case.
  SVC_RETURN_IF_ERROR(EnsureSlots(ctx));
  std::lock_guard lock(mu_);
  const std::string* addr = slots_->Master(slot);
  if (addr == nullptr) return common::Errorf("redis: no cluster master serves slot %d", slot);
  return *addr;
}

// last_load_ is set before any network round, so a failed reload also starts the 100 ms throttle.
// Known masters are tried first and then the seeds not already listed: masters {a, b} and seeds
// {b, c} are tried as a, b, c. The first parseable reply wins.
common::Status RedisClusterClient::ReloadSlots(const common::Context& ctx) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mu_);
    if (closed_) return internal::ClientClosedError();
    last_load_ = std::chrono::steady_clock::now();
    // Known masters first: after a migration they know better than the seeds do.
    if (slots_) candidates = slots_->masters;
  }
  for (const std::string& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  if (candidates.empty()) return common::PlainError("redis: no cluster address configured");
  common::ResponseError last_error = common::PlainError("no node answered");
  for (const std::string& addr : candidates) {
    // Cancellation is checked between candidates, so one dead node cannot keep the loop running
    // past the deadline.
    if (auto err = ctx.Err()) return *err;
    auto endpoint = internal::ParseEndpoint(addr);
    // An unparsable address is skipped, and its error is kept as the cause to report if no node
    // answers.
    if (!endpoint.ok()) {
      last_error = endpoint.error();
      continue;
    }
    // This can only fail on a closed client, which ends the whole reload. The pool stays cached
    // even if this node then fails.
    auto pool = PoolForAddr(addr);
    if (!pool.ok()) return pool.error();
    auto reply = (*pool)->Execute(ctx, ClusterSlotsCommand());
    if (!reply.ok()) {
      last_error = reply.error();
      continue;
    }
    auto map = ParseClusterSlots(*reply, endpoint->host);
    if (!map.ok()) {
      last_error = common::WrapPlain(map.error(), addr);
      continue;
    }
    // The new map replaces the old pointer, so snapshots that callers already hold stay valid.
    std::lock_guard lock(mu_);
    slots_ = std::make_shared<const SlotMap>(std::move(map).value());
    stale_ = false;
    return common::OkStatus();
  }
  return common::Errorf("redis: cannot read the cluster slots: %s", last_error.Error());
}

common::Status RedisClusterClient::EnsureSlots(const common::Context& ctx) {
  bool have = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return internal::ClientClosedError();
    have = slots_ != nullptr;
    // No I/O happens when the map is fresh, or when it is stale but was loaded less than 100 ms
    // ago. For example, if the load was at t=-50 ms and a MOVED arrives at t=0, the patched map is
    // used until t=50 ms.
    if (have && (!stale_ || std::chrono::steady_clock::now() - last_load_ < kMinReloadInterval)) {
      return common::OkStatus();
    }
  }
  // Without a map every caller has to wait for one; with a stale one, one caller reloads while
  // the others go on with the map they have, MOVED replies having already patched it.
  if (!have) return ReloadSlots(ctx);
  // exchange returns the old value, so only the caller that turns it from false to true reloads;
  // the others return OK at once.
  if (reloading_.exchange(true)) return common::OkStatus();
  auto status = ReloadSlots(ctx);
  // The flag is cleared even when the reload fails. stale_ stays true, so a later caller past the
  // interval tries again.
  reloading_ = false;
  (void)status;  // the patched map stays in use; the next redirection tries again
  return common::OkStatus();
}

common::Result<RedisClusterClient::PoolPtr> RedisClusterClient::PoolForSlot(
    const common::Context& ctx, int slot) {
  SVC_RETURN_IF_ERROR(EnsureSlots(ctx));
  std::lock_guard lock(mu_);
  if (closed_) return internal::ClientClosedError();
  if (slot < 0) {
    const auto& masters = slots_->masters;
    // The counter picks masters round-robin; with 3 masters, counter 7 gives index 1.
    return PoolLocked(masters[next_any_++ % masters.size()]);
  }
  const std::string* addr = slots_->Master(slot);
  if (addr == nullptr) return common::Errorf("redis: no cluster master serves slot %d", slot);
  return PoolLocked(*addr);
}

common::Result<RedisClusterClient::PoolPtr> RedisClusterClient::PoolForAddr(
    const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closed_) return internal::ClientClosedError();
  return PoolLocked(addr);
}

// operator[] inserts an empty pointer for a new address, and the pool is created on first use.
// Pools are never removed from pools_.
RedisClusterClient::PoolPtr RedisClusterClient::PoolLocked(const std::string& addr) {
  auto& pool = pools_[addr];
  if (!pool) pool = std::make_shared<internal::ConnectionPool>(addr, options_);
  return pool;
}

void RedisClusterClient::OnMoved(const Redirect& redirect) {
  std::lock_guard lock(mu_);
  // The map is copied and then patched, never changed in place, so readers holding the old
  // snapshot are unaffected. With no map yet, the copy starts from an empty SlotMap.
  auto patched = slots_ ? std::make_shared<SlotMap>(*slots_) : std::make_shared<SlotMap>();
  patched->Assign(redirect.slot, redirect.addr);
  slots_ = std::move(patched);
  // Marking the map stale makes EnsureSlots reload the whole map once the throttle allows.
  stale_ = true;
}

void RedisClusterClient::MarkStale() {
  std::lock_guard lock(mu_);
  stale_ = true;
}

// Commands

common::Result<Reply> RedisClusterClient::Process(const common::Context& ctx, const Args& args) {
  // redirects counts the redirections already followed. The loop makes up to kMaxRedirects + 1
  // sends (6), and a redirect on the last send ends in TooManyRedirects.
  const int slot = CommandSlot(args);
  std::string ask_addr;
  for (int redirects = 0;; ++redirects) {
    PoolPtr pool;
    if (ask_addr.empty()) {
      SVC_ASSIGN_OR_RETURN(pool, PoolForSlot(ctx, slot));
    } else {
      SVC_ASSIGN_OR_RETURN(pool, PoolForAddr(ask_addr));
    }
    Reply reply;
    if (ask_addr.empty()) {
      auto result = pool->Execute(ctx, args);
      if (!result.ok()) {
        MarkStale();  // the master may have failed over; the next call asks the cluster
        return result;
      }
      reply = std::move(result).value();
    } else {
      // ASKING holds only for the next command on the same connection, so both go in one batch.
      // The command's own reply is at index 1.
      const Args* batch[] = {&AskingCommand(), &args};
      auto result = pool->Execute(ctx, batch);
      if (!result.ok()) {
        MarkStale();
        return std::move(result).error();
      }
      // The ASKING reply at index 0 is dropped unchecked.
      reply = std::move((*result)[1]);
    }
    if (!reply.IsError()) return reply;
    auto redirect = ParseRedirect(reply.str);
    // Error replies other than MOVED and ASK are returned as replies, for Do to convert.
    if (!redirect) return reply;
    if (redirects >= kMaxRedirects) return TooManyRedirects(reply);
    if (redirect->kind == Redirect::Kind::kMoved) {
      OnMoved(*redirect);
      // After MOVED the next attempt uses the patched map. ASK leaves the map untouched and sends
      // only the next attempt to the named node.
      ask_addr.clear();
    } else {
      ask_addr = redirect->addr;
    }
  }
}

// Every command's master is resolved from one map snapshot under a single lock, and keyless
// commands go round-robin. Each master then gets one Execute outside the lock, in address order.
// For example, commands 0→A, 1→B, 2→A are sent as [0, 2] to A and [1] to B, and each reply is
// stored back at its original index.
common::Result<std::vector<Reply>> RedisClusterClient::ExecSplit(const common::Context& ctx,
                                                                 std::span<const Args> commands) {
  SVC_RETURN_IF_ERROR(EnsureSlots(ctx));
  // Group the commands by master, keeping each group in queue order.
  std::map<std::string, std::vector<size_t>> groups;
  std::map<std::string, PoolPtr> pools;
  {
    std::lock_guard lock(mu_);
    if (closed_) return internal::ClientClosedError();
    for (size_t i = 0; i < commands.size(); ++i) {
      const int slot = CommandSlot(commands[i]);
      const std::string* addr =
          slot < 0 ? &slots_->masters[next_any_++ % slots_->masters.size()] : slots_->Master(slot);
      // An unserved slot fails the pipeline before anything is sent.
      if (addr == nullptr) return common::Errorf("redis: no cluster master serves slot %d", slot);
      groups[*addr].push_back(i);
      // The pools are copied out so they stay alive while the batches run outside the lock.
      if (!pools.contains(*addr)) pools[*addr] = PoolLocked(*addr);
    }
  }
  std::vector<Reply> replies(commands.size());
  std::vector<const Args*> batch;
  for (const auto& [addr, indices] : groups) {
    batch.clear();
    for (size_t i : indices) batch.push_back(&commands[i]);
    auto result = pools[addr]->Execute(ctx, batch);
    // The first transport failure fails the whole pipeline, even though groups sent earlier have
    // already run.
    if (!result.ok()) {
      MarkStale();
      return std::move(result).error();
    }
    for (size_t j = 0; j < indices.size(); ++j) replies[indices[j]] = std::move((*result)[j]);
  }
  // Commands whose slot moved meanwhile are sent again one by one, following the redirection.
  for (size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i].IsError()) continue;
    auto redirect = ParseRedirect(replies[i].str);
    if (!redirect) continue;
    if (redirect->kind == Redirect::Kind::kMoved) OnMoved(*redirect);
    // A non-redirect error reply from the retry is stored as a reply; only a transport failure
    // ends the pipeline.
    SVC_ASSIGN_OR_RETURN(replies[i], Process(ctx, commands[i]));
  }
  return replies;
}

// Every keyed command must share one slot before anything is sent. Keyless commands are ignored
// here, and a transaction with no keys at all runs on any master (slot -1).
common::Result<std::vector<Reply>> RedisClusterClient::ExecTransaction(
    const common::Context& ctx, std::span<const Args> commands) {
  int slot = -1;
  for (const Args& command : commands) {
    const int command_slot = CommandSlot(command);
    if (command_slot < 0) continue;
    if (slot >= 0 && command_slot != slot) {
      return common::PlainError(
          "redis: the keys of a transaction must hash to one slot (CROSSSLOT); use a {hash tag}");
    }
    slot = command_slot;
  }
  std::vector<const Args*> batch;
  // The extra 3 places are for ASKING, MULTI and EXEC.
  batch.reserve(commands.size() + 3);
  std::string ask_addr;
  for (int redirects = 0;; ++redirects) {
    PoolPtr pool;
    batch.clear();
    if (ask_addr.empty()) {
      SVC_ASSIGN_OR_RETURN(pool, PoolForSlot(ctx, slot));
    } else {
      SVC_ASSIGN_OR_RETURN(pool, PoolForAddr(ask_addr));
      // Inside MULTI the ASKING flag lasts until EXEC, so one ASKING covers every command.
      batch.push_back(&AskingCommand());
    }
    // skip is 0 or 1 and drops the ASKING reply, so the replies start at MULTI's.
    const size_t skip = batch.size();
    batch.push_back(&MultiCommand());
    for (const Args& command : commands) batch.push_back(&command);
    batch.push_back(&ExecCommand());
    auto result = pool->Execute(ctx, batch);
    if (!result.ok()) {
      MarkStale();
      return std::move(result).error();
    }
    std::vector<Reply> replies = std::move(result).value();
    replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(skip));
    std::optional<Redirect> redirect;
    const Reply* redirected = nullptr;
    // The first redirection found among the replies decides the retry, and the whole MULTI/EXEC
    // batch is sent again.
    for (const Reply& reply : replies) {
      if (!reply.IsError()) continue;
      if ((redirect = ParseRedirect(reply.str))) {
        redirected = &reply;
        break;
      }
    }
    if (!redirect) return ParseTransactionReplies(std::move(replies), commands.size());
    if (redirects >= kMaxRedirects) return TooManyRedirects(*redirected);
    if (redirect->kind == Redirect::Kind::kMoved) {
      OnMoved(*redirect);
      ask_addr.clear();
    } else {
      ask_addr = redirect->addr;
    }
  }
}

// Keys are grouped into one command per slot, because a cluster rejects multi-key commands across
// slots. For example, keys x, y, z with x and z in one slot give two commands. A duplicate key is
// sent twice in its command.
common::Result<int64_t> RedisClusterClient::CountPerSlot(const common::Context& ctx,
                                                         const char* command,
                                                         const std::vector<std::string>& keys) {
  std::map<int, Args> per_slot;
  for (const std::string& key : keys) {
    Args& args = per_slot[KeySlot(key)];
    // The first key of a slot puts the command name in front of it.
    if (args.empty()) args.emplace_back(command);
    args.push_back(key);
  }
  // No keys gives 0, with no I/O.
  if (per_slot.empty()) return int64_t{0};
  std::vector<Args> batch;
  batch.reserve(per_slot.size());
  for (auto& [slot, args] : per_slot) batch.push_back(std::move(args));
  SVC_ASSIGN_OR_RETURN(std::vector<Reply> replies, ExecSplit(ctx, batch));
  int64_t total = 0;
  for (const Reply& reply : replies) {
    // One error reply fails the whole count, even though the commands for the other slots have
    // already run.
    SVC_ASSIGN_OR_RETURN(int64_t count, ReplyToInteger(reply));
    total += count;
  }
  return total;
}

}  // namespace service::redis
