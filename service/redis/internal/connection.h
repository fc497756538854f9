#pragma once

// Connection: one blocking hiredis connection to one Redis node. ConnectionPool: the connections
// of one node, handed to one caller at a time. Connections live in the pool; a caller holds one
// through a Lease for the length of a call. A connection that failed mid-call (timeout, reset,
// protocol error) is in an unknown state and is dropped instead of returned; the next call dials a
// new one. The pool is thread-safe; a Connection is used by one thread at a time.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/redis/client.h"
#include "service/redis/options.h"

struct redisContext;

namespace service::redis::internal {

// "host:port" split; "[::1]:6379" is accepted for IPv6.
struct Endpoint {
  std::string host;
  int port = 0;
};
common::Result<Endpoint> ParseEndpoint(const std::string& addr);

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (bounded by the dial timeout and the context's deadline) and authenticates.
  static common::Result<std::unique_ptr<Connection>> Dial(const std::string& addr,
                                                          const ClientOptions& options,
                                                          const common::Context& ctx);

  // Writes every command, then reads one reply per command. Error replies are replies; the
  // result is an error only when the exchange itself failed, after which the connection is
  // broken. Each socket wait is bounded by the read/write timeout and the context's deadline.
  common::Result<std::vector<Reply>> Run(std::span<const Args* const> commands,
                                         const common::Context& ctx);

  bool broken() const { return broken_; }
  // True when the last failure was the server closing the connection (an idle connection that
  // the server dropped, or a server restart): the commands never reached it.
  bool closed_by_peer() const { return closed_by_peer_; }
  const std::string& addr() const { return addr_; }

 private:
  Connection(std::string addr, redisContext* context, const ClientOptions& options);
  common::Status ApplyTimeouts(const common::Context& ctx);
  common::ResponseError Fail(int saved_errno);

  std::string addr_;
  redisContext* context_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  // The socket timeouts currently set, so the common case costs no system call.
  std::chrono::milliseconds applied_read_{-1};
  std::chrono::milliseconds applied_write_{-1};
  bool broken_ = false;
  bool closed_by_peer_ = false;
};

class ConnectionPool {
 public:
  ConnectionPool(std::string addr, ClientOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Holds one connection for one call; gives it back (or drops it when broken) on destruction.
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn, bool reused)
        : pool_(pool), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }
    // True when the connection had been used before (it may have gone stale while idle).
    bool reused() const { return reused_; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> conn_;
    bool reused_;
  };

  // An idle connection, a new one while fewer than pool_size are open, or the next one given
  // back; waits no longer than the pool timeout and the context's deadline.
  common::Result<Lease> Acquire(const common::Context& ctx);

  // Runs the commands on one connection. When a reused connection turns out to have been closed
  // by the server, the idle connections (closed the same way, most likely) are dropped and the
  // commands are sent once more on a new connection.
  common::Result<std::vector<Reply>> Execute(const common::Context& ctx,
                                             std::span<const Args* const> commands);
  // One command; its reply, error replies included.
  common::Result<Reply> Execute(const common::Context& ctx, const Args& command);

  // Drops the idle connections.
  void DropIdle();
  // Drops the idle connections and refuses new leases; leased ones are dropped when returned.
  void Close();

  const std::string& addr() const { return addr_; }

 private:
  void Release(std::unique_ptr<Connection> conn);

  const std::string addr_;
  const ClientOptions options_;
  // std::mutex rather than absl::Mutex: the packaged absl is not built for ThreadSanitizer,
  // which then cannot see its locking and reports every guarded access as a race.
  std::mutex mu_;
  std::condition_variable released_;  // a connection came back or a slot freed up
  // Guarded by mu_.
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle + leased + being dialled
  bool closed_ = false;
};

// The error of a call made after Close().
common::ResponseError ClientClosedError();

}  // namespace service::redis::internal
