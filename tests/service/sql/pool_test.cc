/*
 * Exercises Pool with FakeConnection, which opens instantly and records opens, closes and
 * rollbacks in a Ledger shared with the fixture. Acquire takes a system_clock deadline and returns
 * a Lease, which gives its connection back when released or destroyed. On return the pool rolls
 * back open transactions and drops broken or failed connections, and it closes those beyond
 * max_idle and those older than max_lifetime. The tests also check the open limit under waiting
 * and many threads, and that Close fails waiters and later acquires.
 */
#include "service/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace service::sql {
namespace {

using namespace std::chrono_literals;

// What the pool did to the connections it opened, shared with the test.
struct Ledger {
  // Counters are atomic because the many-threads test leases connections from eight threads at
  // once.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> rollbacks{0};
};

class FakeConnection final : public Connection {
 public:
  // Each construction counts as one open; the connection has no driver handle behind it.
  explicit FakeConnection(std::shared_ptr<Ledger> ledger)
      : Connection(Dialect::For(DbKind::kSQLite), nullptr), ledger_(std::move(ledger)) {
    ++ledger_->opened;
  }

  bool broken = false;
  bool rollback_fails = false;

  bool InTransaction() const override { return in_tx_; }
  common::Status Ping() override { return common::OkStatus(); }
  bool Broken() const override { return broken; }
  common::Status Close() override {
    ++ledger_->closed;
    return common::OkStatus();
  }

 protected:
  common::Result<ExecResult> DoExec(const Statement&) override { return ExecResult{}; }
  common::Result<Rows> DoQuery(const Statement&) override { return Rows(); }
  // Only ROLLBACK is counted and can be made to fail; a failed rollback returns before in_tx_
  // changes, so the fake stays in its transaction, while any other statement except BEGIN ends it.
  common::Status DoControl(std::string_view sql) override {
    if (sql == "ROLLBACK") {
      ++ledger_->rollbacks;
      if (rollback_fails) return common::Errorf("rollback failed");
    }
    in_tx_ = sql == "BEGIN";
    return common::OkStatus();
  }

 private:
  std::shared_ptr<Ledger> ledger_;
  bool in_tx_ = false;
};

class PoolTest : public ::testing::Test {
 protected:
  // Every connection the factory makes shares the fixture's ledger through the captured
  // shared_ptr.
  std::unique_ptr<Pool> MakePool(PoolOptions options) {
    return std::make_unique<Pool>(
        Dialect::For(DbKind::kSQLite),
        [l = ledger_] {
          return common::Result<ConnectionPtr>(std::make_unique<FakeConnection>(l));
        },
        options);
  }
  static Pool::TimePoint In(std::chrono::milliseconds d) {
    return std::chrono::system_clock::now() + d;
  }
  // The cast holds because every connection these pools open comes from the FakeConnection
  // factory.
  static FakeConnection& Fake(Lease& lease) { return static_cast<FakeConnection&>(*lease); }

  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
};

TEST_F(PoolTest, ThirdAcquireWaitsForAReleaseAndTimesOutAtItsDeadline) {
  auto pool = MakePool({.max_open = 2, .max_idle = 2});
  auto a = pool->Acquire(In(1s));
  auto b = pool->Acquire(In(1s));
  ASSERT_TRUE(a.ok() && b.ok());

  auto start = std::chrono::steady_clock::now();
  // Both connections are leased and max_open is 2, so this call blocks until its 150ms deadline;
  // the bounds allow for scheduler delay.
  auto timed_out = pool->Acquire(In(150ms));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(timed_out.ok());
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 2s);

  auto waiter = std::async(std::launch::async, [&] { return pool->Acquire(In(10s)); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // still waiting
  Connection* released = a->get();
  // The release must hand this same connection to the blocked waiter instead of opening a third.
  a->Release();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto c = waiter.get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->get(), released);  // the returned connection, not a third one
  EXPECT_EQ(ledger_->opened.load(), 2);
  // Two waits: the timed-out call and the one woken by the release.
  EXPECT_EQ(pool->Stats().waits, 2);
}

TEST_F(PoolTest, DiscardsBrokenConnectionsAndKeepsAtMostMaxIdle) {
  auto pool = MakePool({.max_open = 4, .max_idle = 1});
  {
    auto a = pool->Acquire(In(1s));
    auto b = pool->Acquire(In(1s));
    auto c = pool->Acquire(In(1s));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // Leaving the block destroys all three leases, returning their connections.
    Fake(*a).broken = true;
  }
  // a was broken, one of b and c exceeded the idle limit.
  EXPECT_EQ(ledger_->closed.load(), 2);
  // The single connection left open is the idle one.
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
}

TEST_F(PoolTest, RollsBackAnOpenTransactionBeforeReuse) {
  auto pool = MakePool({.max_open = 1, .max_idle = 1});
  {
    auto a = pool->Acquire(In(1s));
    ASSERT_TRUE(a.ok());
    // Leaving the block with the transaction still open makes the pool roll it back once on
    // return.
    ASSERT_TRUE((*a)->Begin().ok());
  }
  EXPECT_EQ(ledger_->rollbacks.load(), 1);
  auto again = pool->Acquire(In(1s));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->InTransaction());

  // A connection whose rollback fails is not handed out again.
  ASSERT_TRUE((*again)->Begin().ok());
  Fake(*again).rollback_fails = true;
  again->Release();
  // The failed rollback closes the connection and removes it from the open count.
  EXPECT_EQ(ledger_->closed.load(), 1);
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST_F(PoolTest, ReplacesConnectionsOlderThanTheLifetime) {
  auto pool = MakePool({.max_open = 1, .max_idle = 1, .max_lifetime = 100ms});
  Connection* first = nullptr;
  {
    auto a = pool->Acquire(In(1s));
    ASSERT_TRUE(a.ok());
    first = a->get();
  }
  // With max_lifetime at 100ms, the idle connection is too old after this sleep, so the next
  // acquire closes it and opens a fresh one.
  std::this_thread::sleep_for(150ms);
  auto b = pool->Acquire(In(1s));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ledger_->opened.load(), 2);
  EXPECT_EQ(ledger_->closed.load(), 1);
  (void)first;
}

TEST_F(PoolTest, CloseWakesWaitersAndClosesLeasesOnReturn) {
  auto pool = MakePool({.max_open = 1, .max_idle = 1});
  auto a = pool->Acquire(In(1s));
  ASSERT_TRUE(a.ok());
  auto waiter = std::async(std::launch::async, [&] { return pool->Acquire(In(30s)); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  // Close wakes the waiter with an error; the leased connection stays open until its lease is
  // released, and is closed only then.
  ASSERT_TRUE(pool->Close().ok());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get().ok());
  a->Release();
  EXPECT_EQ(ledger_->closed.load(), 1);
  EXPECT_FALSE(pool->Acquire(In(1s)).ok());
}

TEST_F(PoolTest, ManyThreadsNeverExceedTheOpenLimit) {
  auto pool = MakePool({.max_open = 3, .max_idle = 3});
  std::atomic<int> in_use{0}, peak{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool->Acquire(In(10s));
        if (!lease.ok()) {
          ++failures;
          continue;
        }
        // Tracks how many leases are held at once; the compare-exchange loop retries only while
        // the recorded peak is still below this thread's count.
        int now = ++in_use;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3);
  // Leases go back each iteration, so all 1600 acquires are served by at most three opened
  // connections.
  EXPECT_LE(ledger_->opened.load(), 3);
}

}  // namespace
}  // namespace service::sql
