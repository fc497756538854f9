#pragma once

// Pool: the connections of one database, shared by every store of the process. Acquire hands
// out a connection as a Lease, opening one when none is idle and the open limit allows, and
// otherwise waits until a lease comes back or the deadline passes. A returned connection goes
// back to the idle list unless it is broken, older than the lifetime limit, still inside a
// transaction that cannot be rolled back, or the idle list is full. Thread-safe. Leases may
// outlive the Pool object: the state they return to is shared.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/result.h"

#include "service/sql/connection.h"
#include "service/sql/dialect.h"

namespace service::sql {

struct PoolOptions {
  int max_open = 16;                          // open connections at most (in use + idle)
  int max_idle = 4;                           // idle connections kept at most
  std::chrono::milliseconds max_lifetime{0};  // a connection is closed after this; 0 keeps it
  std::chrono::seconds default_wait{30};      // Acquire(ctx) without a deadline waits this long
};

using ConnectionFactory = std::function<common::Result<ConnectionPtr>()>;

struct PoolStats {
  int open = 0;  // connections open, in use or idle
  int idle = 0;
  int in_use = 0;
  int64_t waits = 0;  // Acquire calls that had to wait
};

namespace internal {
struct PoolState;
}

class Lease;

class Pool {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Pool(const Dialect& dialect, ConnectionFactory factory, PoolOptions options);
  ~Pool();  // closes the pool
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const Dialect& dialect() const { return dialect_; }

  // May block: waits for a free slot until `deadline`, then opens a connection when none is
  // idle (opening itself is bounded by the drivers' connect timeouts).
  common::Result<Lease> Acquire(TimePoint deadline);
  // The context's deadline, or the default wait when it has none.
  common::Result<Lease> Acquire(const common::Context& ctx);

  // Acquires a connection and pings the database.
  common::Status Ping(TimePoint deadline);

  // Closes idle connections now and leased ones when they come back; waiting and later
  // Acquire calls fail. Calling it again does nothing.
  common::Status Close();

  PoolStats Stats() const;

 private:
  const Dialect& dialect_;
  std::shared_ptr<internal::PoolState> state_;
};

// A connection on loan from a pool; returning it is the destructor's job. Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<internal::PoolState> pool, ConnectionPtr conn,
        std::chrono::steady_clock::time_point created);
  ~Lease() { Release(); }
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection* get() const { return conn_.get(); }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }

  // Gives the connection back now.
  void Release();

 private:
  std::shared_ptr<internal::PoolState> pool_;
  ConnectionPtr conn_;
  std::chrono::steady_clock::time_point created_;
};

}  // namespace service::sql
