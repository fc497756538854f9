/*
 * Implements blocking Redis I/O over hiredis and a per-address pool of those connections. Dial
 * connects within the dial timeout and the context's deadline, then authenticates through Run. Run
 * pipelines commands and marks the connection broken on any exchange failure, with Fail recording
 * whether the peer closed it. ConnectionPool hands out Leases under mu_, and open_ counts idle,
 * leased and dialling connections so no more than pool_size exist. A Lease's destructor calls
 * Release, which keeps healthy connections idle and drops broken ones; Execute retries once after
 * a stale-connection failure.
 */
#include "service/redis/internal/connection.h"

#include <absl/container/inlined_vector.h>
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace service::redis {

ClientOptions Normalized(ClientOptions options) {
  // hardware_concurrency may report 0, so at least one CPU is assumed: 8 CPUs give 80 connections,
  // and an unknown count gives 10.
  if (options.pool_size <= 0) {
    options.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  if (options.pool_timeout <= std::chrono::milliseconds::zero()) {
    options.pool_timeout = options.read_timeout + std::chrono::seconds(1);
  }
  return options;
}

namespace internal {

namespace {

using std::chrono::milliseconds;

timeval ToTimeval(milliseconds d) {
  // 1500 ms becomes 1 s and 500000 µs. Anything under 1 ms is raised to 1 ms because a zero socket
  // timeout means waiting forever.
  if (d < milliseconds(1)) d = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The time left before the context's deadline, capped at `limit`; an error once it has passed.
common::Result<milliseconds> Bounded(const common::Context& ctx, milliseconds limit) {
  if (auto err = ctx.Err()) return *err;
  auto deadline = ctx.Deadline();
  if (!deadline) return limit;
  // The time left is rounded up, so 0.3 ms left becomes 1 ms instead of an early deadline error.
  // With a limit of 10000 ms and 2500 ms left, the result is 2500 ms.
  auto left = std::chrono::ceil<milliseconds>(*deadline - common::Context::Clock::now());
  if (left <= milliseconds::zero()) return common::PlainError(common::kContextDeadlineExceeded);
  return std::min(limit, left);
}

// A write to a socket the server has reset raises SIGPIPE, whose default action ends the
// process; hiredis writes with write(2), so the signal has to be ignored. A handler that the
// program installed itself is left alone.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

Reply Convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::Error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> items;
      items.reserve(r->elements);
      // Recurses into nested arrays, copying each element out before the caller frees the hiredis
      // reply tree. Nil and unlisted types become Nil.
      for (size_t i = 0; i < r->elements; ++i) items.push_back(Convert(r->element[i]));
      return Reply::Array(std::move(items));
    }
    default:
      return Reply::Nil();
  }
}

}  // namespace

common::ResponseError ClientClosedError() { return common::PlainError("redis: client is closed"); }

common::Result<Endpoint> ParseEndpoint(const std::string& addr) {
  std::string host;
  std::string port;
  // "[::1]:6379" gives host "::1" and port "6379". The closing bracket must be followed directly
  // by ':' and a port.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return common::Errorf("redis: bad address %q", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // The last colon separates the port. ":6379" leaves an empty host, which becomes the loopback
    // address.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return common::Errorf("redis: address %q has no port", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  int value = 0;
  // Only up to five digits are accepted, so stoi cannot throw; 0 and values above 65535 are
  // rejected.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (value = std::stoi(port)) <= 0 || value > 65535) {
    return common::Errorf("redis: bad port in address %q", addr);
  }
  return Endpoint{host, value};
}

// Connection

Connection::Connection(std::string addr, redisContext* context, const ClientOptions& options)
    : addr_(std::move(addr)),
      context_(context),
      read_timeout_(options.read_timeout),
      write_timeout_(options.write_timeout) {}

Connection::~Connection() {
  if (context_ != nullptr) redisFree(context_);
}

common::Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& addr,
                                                             const ClientOptions& options,
                                                             const common::Context& ctx) {
  IgnoreSigpipeOnce();
  SVC_ASSIGN_OR_RETURN(Endpoint endpoint, ParseEndpoint(addr));
  SVC_ASSIGN_OR_RETURN(milliseconds timeout, Bounded(ctx, options.dial_timeout));
  redisContext* c =
      redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, ToTimeval(timeout));
  if (c == nullptr) return common::Errorf("redis: dial %s: cannot allocate a context", addr);
  // A failed connect still returns a context that must be freed. The reason is copied first
  // because errstr lives inside that context.
  if (c->err != 0) {
    std::string reason = c->errstr;
    redisFree(c);
    return common::Errorf("redis: dial %s: %s", addr, reason);
  }
  redisEnableKeepAlive(c);
  // From here the Connection owns the context, so an AUTH failure below frees it when conn goes
  // out of scope.
  std::unique_ptr<Connection> conn(new Connection(addr, c, options));
  if (!options.password.empty()) {
    // The password goes on the wire only; neither it nor the command appears in any error.
    Args auth{"AUTH", options.password};
    const Args* commands[] = {&auth};
    // AUTH goes through Run, so the same timeouts apply and a transport failure is told apart from
    // an error reply.
    auto replies = conn->Run(commands, ctx);
    if (!replies.ok())
      return common::Errorf("redis: AUTH to %s: %s", addr, replies.error().Error());
    if ((*replies)[0].IsError()) {
      return common::Errorf("redis: AUTH to %s: %s", addr, (*replies)[0].str);
    }
  }
  return conn;
}

common::Status Connection::ApplyTimeouts(const common::Context& ctx) {
  SVC_ASSIGN_OR_RETURN(milliseconds read, Bounded(ctx, read_timeout_));
  SVC_ASSIGN_OR_RETURN(milliseconds write, Bounded(ctx, write_timeout_));
  // applied_read_ starts at -1 ms, a value Bounded never returns, so the first call sets both
  // options.
  if (read != applied_read_) {
    timeval tv = ToTimeval(read);
    if (setsockopt(context_->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
      // A failed setsockopt also marks the connection broken. hiredis's err is unset in that case,
      // so Fail reports strerror(errno).
      return Fail(errno);
    }
    applied_read_ = read;
  }
  if (write != applied_write_) {
    timeval tv = ToTimeval(write);
    if (setsockopt(context_->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
      return Fail(errno);
    }
    applied_write_ = write;
  }
  return common::OkStatus();
}

common::ResponseError Connection::Fail(int saved_errno) {
  broken_ = true;
  const int err = context_->err;
  // Only EOF, ECONNRESET and EPIPE count as closed by the peer, which is what lets Execute retry.
  // A socket timeout shows up as EAGAIN or EWOULDBLOCK.
  closed_by_peer_ = err == REDIS_ERR_EOF ||
                    (err == REDIS_ERR_IO && (saved_errno == ECONNRESET || saved_errno == EPIPE));
  if (err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    return common::Errorf("redis: %s: i/o timeout", addr_);
  }
  if (err == 0) return common::Errorf("redis: %s: %s", addr_, std::strerror(saved_errno));
  return common::Errorf("redis: %s: %s", addr_, context_->errstr);
}

common::Result<std::vector<Reply>> Connection::Run(std::span<const Args* const> commands,
                                                   const common::Context& ctx) {
  if (broken_) return common::Errorf("redis: %s: connection is broken", addr_);
  SVC_RETURN_IF_ERROR(ApplyTimeouts(ctx));
  absl::InlinedVector<const char*, 8> argv;
  absl::InlinedVector<size_t, 8> lens;
  // redisAppendCommandArgv only formats into hiredis's output buffer. argv and lens are rebuilt
  // for each command and point into the Args strings, which outlive the call.
  for (const Args* args : commands) {
    argv.clear();
    lens.clear();
    for (const std::string& word : *args) {
      argv.push_back(word.data());
      lens.push_back(word.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return Fail(errno);
    }
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // errno is cleared so Fail does not read a leftover value. The first redisGetReply flushes the
    // buffered commands before reading.
    errno = 0;
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) return Fail(errno);
    auto* reply = static_cast<redisReply*>(raw);
    replies.push_back(Convert(reply));
    freeReplyObject(reply);
  }
  return replies;
}

// ConnectionPool

ConnectionPool::ConnectionPool(std::string addr, ClientOptions options)
    : addr_(std::move(addr)), options_(Normalized(std::move(options))) {}

ConnectionPool::~ConnectionPool() { Close(); }

ConnectionPool::Lease::~Lease() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_));
}

common::Result<ConnectionPool::Lease> ConnectionPool::Acquire(const common::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  // The wait ends at the earlier of the pool timeout and the context's deadline, with the latter
  // shifted onto the steady clock.
  auto deadline = std::chrono::steady_clock::now() + options_.pool_timeout;
  if (auto ctx_deadline = ctx.Deadline()) {
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      (*ctx_deadline - common::Context::Clock::now()));
  }
  {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return ClientClosedError();
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn), true);
      }
      // The slot is reserved by counting the connection before dialling. That way the dial runs
      // outside mu_ without letting callers exceed pool_size.
      if (open_ < options_.pool_size) {
        ++open_;
        break;
      }
      // A wake-up only reruns the checks, so spurious wake-ups are harmless; the call fails only
      // once the deadline passes.
      if (released_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return common::Errorf("redis: %s: connection pool timeout", addr_);
      }
    }
  }
  auto conn = Connection::Dial(addr_, options_, ctx);
  if (!conn.ok()) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    released_.notify_one();
    return std::move(conn).error();
  }
  return Lease(this, std::move(conn).value(), false);
}

void ConnectionPool::Release(std::unique_ptr<Connection> conn) {
  // drop outlives the locked block, so a discarded connection is destroyed after mu_ is released.
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || conn->broken()) {
      --open_;
      drop = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  released_.notify_one();
}

common::Result<Reply> ConnectionPool::Execute(const common::Context& ctx, const Args& command) {
  const Args* commands[] = {&command};
  SVC_ASSIGN_OR_RETURN(std::vector<Reply> replies, Execute(ctx, commands));
  return std::move(replies[0]);
}

common::Result<std::vector<Reply>> ConnectionPool::Execute(const common::Context& ctx,
                                                           std::span<const Args* const> commands) {
  // Retries at most once, and only when the first attempt ran on an idle connection whose failure
  // was the server closing it.
  for (int attempt = 0;; ++attempt) {
    {
      // The lease is scoped to this block, so the broken connection is released before DropIdle
      // runs. The next Acquire then finds no idle connection and dials a new one.
      SVC_ASSIGN_OR_RETURN(Lease lease, Acquire(ctx));
      auto replies = lease->Run(commands, ctx);
      if (replies.ok() || attempt > 0 || !lease.reused() || !lease->closed_by_peer()) {
        return replies;
      }
    }
    DropIdle();
  }
}

void ConnectionPool::DropIdle() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    // Swapping empties idle_ under the lock, and the connections are destroyed after it. Several
    // slots may free at once, hence notify_all.
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  released_.notify_all();
}

void ConnectionPool::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    // Waiters in Acquire wake up and return ClientClosedError, while leased connections are
    // dropped when their leases end.
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  released_.notify_all();
}

}  // namespace internal
}  // namespace service::redis
