/*
 * Implements the pool around one PoolState that the Pool and every Lease share through a
 * shared_ptr, so a lease can still be returned after the Pool object is gone. Acquire works under
 * the mutex: it takes the newest idle connection, drops expired ones, or reserves a slot in `open`
 * and calls the factory with the lock released. When nothing is free it waits on `freed` until the
 * deadline. A Lease's release calls PoolState::Return, which keeps the connection idle or closes
 * it. Every connection Close runs after the mutex is released.
 */
#include "service/sql/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace service::sql {

namespace internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// The creation time travels with the connection through every lease and return, so max_lifetime
// counts from when it was opened, not from its last return.
struct IdleConnection {
  ConnectionPtr conn;
  SteadyTime created;
};

struct PoolState {
  ConnectionFactory factory;
  PoolOptions options;

  // std::mutex rather than absl::Mutex: the packaged absl is built without ThreadSanitizer
  // instrumentation, so TSan would not see the ordering it gives.
  std::mutex mu;
  std::condition_variable freed;  // a slot or an idle connection came free, or the pool closed
  // Guarded by mu:
  std::deque<IdleConnection> idle;
  // Counts idle connections, leased ones and slots reserved for a factory call still running; it
  // drops by one whenever a connection is closed or a factory call fails.
  int open = 0;
  bool closed = false;
  // Raised at most once per Acquire call, however many times that call wakes and waits again.
  int64_t waits = 0;

  // A zero lifetime turns expiry off. With max_lifetime of 60000 ms, a connection created 61 s ago
  // is expired.
  bool Expired(SteadyTime created, SteadyTime now) const {
    return options.max_lifetime.count() > 0 && now - created >= options.max_lifetime;
  }

  // Called without the mutex held; the rollback and close calls to the connection also run
  // unlocked.
  void Return(ConnectionPtr conn, SteadyTime created) {
    bool keep = !conn->Broken();
    // A transaction left open would hold locks and leak its writes into the next borrower's.
    if (keep && conn->InTransaction()) {
      // The connection is kept only if the rollback succeeds and the connection then reports no
      // open transaction and is not broken.
      keep = conn->Rollback().ok() && !conn->InTransaction() && !conn->Broken();
    }
    if (keep && Expired(created, std::chrono::steady_clock::now())) keep = false;
    ConnectionPtr to_close;
    {
      std::lock_guard<std::mutex> lock(mu);
      // After Close, every returned connection is closed here, which is how leased connections
      // leave `open` once the pool is closed.
      if (closed || !keep || static_cast<int>(idle.size()) >= options.max_idle) {
        --open;
        to_close = std::move(conn);
      } else {
        idle.push_back(IdleConnection{std::move(conn), created});
      }
    }
    // Sent in both branches: a new idle connection or a freed slot each let one waiter go on.
    freed.notify_one();
    if (to_close) (void)to_close->Close();
  }
};

}  // namespace internal

namespace {

// Non-positive limits fall back to the defaults, and max_idle is capped by max_open; for example
// max_open 2 with the default max_idle 4 gives max_idle 2.
PoolOptions Normalise(PoolOptions o) {
  if (o.max_open <= 0) o.max_open = PoolOptions().max_open;
  if (o.max_idle <= 0) o.max_idle = PoolOptions().max_idle;
  if (o.max_idle > o.max_open) o.max_idle = o.max_open;
  if (o.max_lifetime.count() < 0) o.max_lifetime = std::chrono::milliseconds(0);
  if (o.default_wait.count() <= 0) o.default_wait = PoolOptions().default_wait;
  return o;
}

void CloseAll(std::vector<ConnectionPtr>& conns) {
  for (auto& c : conns) (void)c->Close();
  conns.clear();
}

}  // namespace

Lease::Lease(std::shared_ptr<internal::PoolState> pool, ConnectionPtr conn,
             std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

// The current connection is released first, so it goes back to the pool it came from before this
// lease takes the other one.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

// Clears both pointers, so a moved-from or already released lease does nothing when released again
// or destroyed.
void Lease::Release() {
  if (conn_ && pool_) pool_->Return(std::move(conn_), created_);
  conn_.reset();
  pool_.reset();
}

Pool::Pool(const Dialect& dialect, ConnectionFactory factory, PoolOptions options)
    : dialect_(dialect), state_(std::make_shared<internal::PoolState>()) {
  state_->factory = std::move(factory);
  state_->options = Normalise(options);
}

Pool::~Pool() { (void)Close(); }

common::Result<Lease> Pool::Acquire(TimePoint deadline) {
  internal::PoolState& s = *state_;
  std::vector<ConnectionPtr> expired;  // closed outside the lock
  // Declared before the lock, so it is destroyed after the lock is, and the expired connections
  // are closed only once the mutex is released, on every return path.
  struct CloseExpired {
    std::vector<ConnectionPtr>& conns;
    ~CloseExpired() { CloseAll(conns); }
  } close_expired{expired};
  bool waited = false;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    if (s.closed) return common::Errorf("sql: database is closed");
    const auto now = std::chrono::steady_clock::now();
    while (!s.idle.empty()) {
      // Most recently used first: it is the least likely to have been dropped by the server.
      internal::IdleConnection c = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.Expired(c.created, now)) {
        --s.open;
        expired.push_back(std::move(c.conn));
        continue;
      }
      lock.unlock();
      return Lease(state_, std::move(c.conn), c.created);
    }
    // The slot is taken before unlocking, so concurrent Acquire calls cannot open more than
    // max_open while the factory runs.
    if (s.open < s.options.max_open) {
      ++s.open;
      lock.unlock();
      common::Result<ConnectionPtr> conn = s.factory();
      // A failed open gives the slot back and wakes one waiter, which may then try to open a
      // connection itself.
      if (!conn.ok()) {
        lock.lock();
        --s.open;
        lock.unlock();
        s.freed.notify_one();
        return std::move(conn).error();
      }
      return Lease(state_, std::move(conn).value(), std::chrono::steady_clock::now());
    }
    if (!waited) {
      ++s.waits;
      waited = true;
    }
    if (std::chrono::system_clock::now() >= deadline) {
      return common::Errorf("sql: no connection became free before the deadline (%d open)", s.open);
    }
    // Wakes on a notify, at the deadline or spuriously; the loop then checks closed, idle, free
    // slots and the deadline again.
    s.freed.wait_until(lock, deadline);
  }
}

common::Result<Lease> Pool::Acquire(const common::Context& ctx) {
  // A context that already carries an error fails at once, before any wait. Without a deadline the
  // wait is default_wait, 30 s unless set.
  if (auto err = ctx.Err()) return *err;
  auto deadline =
      ctx.Deadline().value_or(std::chrono::system_clock::now() + state_->options.default_wait);
  return Acquire(deadline);
}

common::Status Pool::Ping(TimePoint deadline) {
  SVC_ASSIGN_OR_RETURN(Lease lease, Acquire(deadline));
  return lease->Ping();
}

// Only idle connections are closed here, and their count is taken off `open`; leased ones are
// closed by Return. Errors from several closes are joined with "; ".
common::Status Pool::Close() {
  std::vector<ConnectionPtr> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return common::OkStatus();
    state_->closed = true;
    for (auto& c : state_->idle) idle.push_back(std::move(c.conn));
    state_->idle.clear();
    state_->open -= static_cast<int>(idle.size());
  }
  state_->freed.notify_all();
  std::string failures;
  for (auto& c : idle) {
    common::Status st = c->Close();
    if (!st.ok()) {
      if (!failures.empty()) failures += "; ";
      failures += st.error().Error();
    }
  }
  if (!failures.empty()) return common::Errorf("sql: closing the pool: %s", failures);
  return common::OkStatus();
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  PoolStats out;
  out.open = state_->open;
  out.idle = static_cast<int>(state_->idle.size());
  // in_use also counts slots reserved for connections that are still being opened.
  out.in_use = out.open - out.idle;
  out.waits = state_->waits;
  return out;
}

}  // namespace service::sql
