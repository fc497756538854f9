/*
 * Integration tests that drive RedisClient against a live single Redis node, covering typed
 * command wrappers, error replies, expiry, plain pipelines and MULTI transactions, deadlines, pool
 * exhaustion, redialling, failed AUTH, concurrent use and Close. Each test gets a fixture client
 * with four pooled connections and a per-test key prefix, so tests and reruns never read each
 * other's keys. Tests that must exhaust, time out or count connections build their own
 * one-connection client through NewClient. When no server address is configured, SetUp skips the
 * test instead of failing it.
 */
#include "service/redis/redis_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/service/redis/test_env.h"

namespace service::redis {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A context with no deadline, used by every call that is not about timeouts; bounded contexts are
// derived from it with WithTimeout.
const common::Context kBackground = common::Context::Background();

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = testing::SingleNodeAddr();
    // The skip check must come before any client is built, because GTEST_SKIP returns from SetUp
    // and the test body then does not run.
    SVC_REQUIRE_REDIS(addr_);
    prefix_ = testing::KeyPrefix();
    // Four connections let ConcurrentCallersShareASmallPool push eight threads through a small
    // pool.
    client_ = NewClient(4);
  }

  // Builds another client on the same server address; the password defaults to empty, and
  // FailedAuthIsReportedWithoutThePassword passes one the server rejects.
  std::unique_ptr<RedisClient> NewClient(int pool_size, std::string password = "") {
    ClientOptions options;
    options.pool_size = pool_size;
    options.password = std::move(password);
    return std::make_unique<RedisClient>(addr_, options);
  }

  // Every key goes through the prefix, for example Key("s") becomes
  // "rt:<pid>:RedisClientTest.StringCommands:s".
  std::string Key(const std::string& name) const { return prefix_ + name; }

  std::string addr_;
  std::string prefix_;
  std::unique_ptr<RedisClient> client_;
};

TEST_F(RedisClientTest, StringCommands) {
  // A key that was never written yields ok with an empty optional: nil is a value, not an error.
  auto missing = client_->Get(kBackground, Key("s"));
  ASSERT_TRUE(missing.ok()) << missing.error().Error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(client_->Set(kBackground, Key("s"), "v1").ok());
  EXPECT_EQ(client_->Get(kBackground, Key("s")).value(), "v1");
  // Binary-safe values, as JSON with any byte may be stored.
  const std::string binary("a\0b\r\n", 5);
  // The five bytes include a NUL and CR LF, which would break a client that frames values as text
  // lines; the explicit length keeps the NUL inside the string.
  ASSERT_TRUE(client_->Set(kBackground, Key("bin"), binary).ok());
  EXPECT_EQ(client_->Get(kBackground, Key("bin")).value(), binary);

  // SetNX reports whether it wrote: true the first time, false once the key exists, and the first
  // value is kept.
  EXPECT_EQ(client_->SetNX(kBackground, Key("nx"), "first").value(), true);
  EXPECT_EQ(client_->SetNX(kBackground, Key("nx"), "second").value(), false);
  EXPECT_EQ(client_->Get(kBackground, Key("nx")).value(), "first");

  // Exists counts how many of the given keys exist: s and nx do, none does not, so the result is
  // 2.
  EXPECT_EQ(client_->Exists(kBackground, {Key("s"), Key("nx"), Key("none")}).value(), 2);
  EXPECT_EQ(client_->Del(kBackground, {Key("s"), Key("none")}).value(), 1);
  EXPECT_EQ(client_->Exists(kBackground, {Key("s")}).value(), 0);
  // An empty key list is expected to return 0 rather than an error.
  EXPECT_EQ(client_->Del(kBackground, {}).value(), 0);

  // Do sends raw words and returns the Reply itself; INCRBY on a missing key starts from 0, so the
  // integer reply is 5.
  auto counter = client_->Do(kBackground, {"INCRBY", Key("n"), "5"});
  ASSERT_TRUE(counter.ok());
  EXPECT_EQ(counter->integer, 5);
}

TEST_F(RedisClientTest, HashCommands) {
  const std::string h = Key("h");
  // HSet returns the number of fields it created: 1 for a new field, 0 when it only overwrites an
  // existing one.
  EXPECT_EQ(client_->HSet(kBackground, h, "a", "1").value(), 1);
  EXPECT_EQ(client_->HSet(kBackground, h, "a", "2").value(), 0);  // overwritten, not added
  EXPECT_EQ(client_->HGet(kBackground, h, "a").value(), "2");
  EXPECT_FALSE(client_->HGet(kBackground, h, "none").value().has_value());
  // A missing hash reads the same as a missing field: ok with an empty optional.
  EXPECT_FALSE(client_->HGet(kBackground, Key("no-hash"), "a").value().has_value());

  ASSERT_TRUE(client_->HMSet(kBackground, h, {{"b", "x"}, {"c", ""}}).ok());
  // HMGet keeps the order of the requested fields, giving nullopt for a missing field and "" for a
  // stored empty value.
  EXPECT_EQ(client_->HMGet(kBackground, h, {"a", "none", "c"}).value(),
            (std::vector<std::optional<std::string>>{"2", std::nullopt, ""}));
  EXPECT_EQ(client_->HSetNX(kBackground, h, "b", "y").value(), false);
  EXPECT_EQ(client_->HSetNX(kBackground, h, "d", "y").value(), true);
  EXPECT_EQ(client_->HGetAll(kBackground, h).value(),
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}, {"c", ""}, {"d", "y"}}));
  EXPECT_EQ(client_->HDel(kBackground, h, {"a", "none"}).value(), 1);
  // HGetAll on a key that does not exist gives an empty map, not an error.
  EXPECT_TRUE(client_->HGetAll(kBackground, Key("no-hash")).value().empty());
}

// A server error reply becomes a failed result carrying the server's text, and the connection that
// received it stays usable, as the final Get shows.
TEST_F(RedisClientTest, ErrorRepliesAreErrorsAndLeaveTheClientUsable) {
  ASSERT_TRUE(client_->Set(kBackground, Key("str"), "v").ok());
  // HGET on a string key makes the server answer with a WRONGTYPE error.
  auto wrong = client_->HGet(kBackground, Key("str"), "f");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Error(), HasSubstr("WRONGTYPE"));
  auto unknown = client_->Do(kBackground, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().Error(), HasSubstr("unknown command"));
  EXPECT_EQ(client_->Get(kBackground, Key("str")).value(), "v");
}

// Expiry is checked by sleeping: the 150 ms TTLs end well within the 400 ms sleep, while the 100 s
// key must survive it.
TEST_F(RedisClientTest, ExpiryRemovesKeys) {
  ASSERT_TRUE(client_->Set(kBackground, Key("short"), "v", milliseconds(150)).ok());
  ASSERT_TRUE(client_->Set(kBackground, Key("long"), "v", std::chrono::seconds(100)).ok());
  EXPECT_TRUE(client_->SetNX(kBackground, Key("nx"), "v", milliseconds(150)).value());
  ASSERT_TRUE(client_->Set(kBackground, Key("later"), "v").ok());
  // Expire returns true when the key exists and false when it does not.
  EXPECT_TRUE(client_->Expire(kBackground, Key("later"), milliseconds(150)).value());
  EXPECT_FALSE(client_->Expire(kBackground, Key("none"), std::chrono::seconds(1)).value());

  // TTL reports whole seconds left; the range 90 to 100 allows for rounding and a slow run.
  auto ttl = client_->Do(kBackground, {"TTL", Key("long")});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 90);
  EXPECT_LE(ttl->integer, 100);

  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(client_->Exists(kBackground, {Key("short"), Key("nx"), Key("later")}).value(), 0);
  EXPECT_EQ(client_->Exists(kBackground, {Key("long")}).value(), 1);
}

// A plain pipeline returns one reply per queued command in queue order; an error reply stays in
// its own slot and does not fail Exec.
TEST_F(RedisClientTest, PipelineSendsEverythingAndKeepsPerCommandErrors) {
  ASSERT_TRUE(client_->Set(kBackground, Key("str"), "v").ok());
  redis::Pipeline pipe = client_->Pipeline();
  pipe.Set(Key("a"), "1").Get(Key("a")).HSet(Key("h"), "f", "x").Get(Key("none"));
  pipe.HGet(Key("str"), "f").Expire(Key("a"), std::chrono::seconds(60)).Exists(Key("a"));
  ASSERT_EQ(pipe.Size(), 7u);
  auto replies = pipe.Exec(kBackground);
  ASSERT_TRUE(replies.ok()) << replies.error().Error();
  ASSERT_EQ(replies->size(), 7u);
  EXPECT_EQ((*replies)[0].str, "OK");
  EXPECT_EQ((*replies)[1].str, "1");
  EXPECT_EQ((*replies)[2].integer, 1);
  EXPECT_TRUE((*replies)[3].IsNil());
  // Slot 4 is HGET on a string key, so it holds a WRONGTYPE error reply while Exec as a whole is
  // ok.
  EXPECT_TRUE((*replies)[4].IsError());
  EXPECT_EQ((*replies)[5].integer, 1);
  EXPECT_EQ((*replies)[6].integer, 1);
  // Exec empties the queue, so the pipeline can be reused; an Exec with nothing queued returns an
  // empty vector.
  EXPECT_EQ(pipe.Size(), 0u);
  EXPECT_TRUE(pipe.Exec(kBackground).value().empty());
}

// A successful transaction returns only the results inside EXEC's array, three here, and not the
// OK and QUEUED replies that come before it.
TEST_F(RedisClientTest, TransactionAppliesAllOrNothing) {
  redis::Pipeline tx = client_->TxPipeline();
  tx.Set(Key("a"), "1").HSet(Key("h"), "f", "x").Get(Key("a"));
  auto replies = tx.Exec(kBackground);
  ASSERT_TRUE(replies.ok()) << replies.error().Error();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].str, "OK");
  EXPECT_EQ((*replies)[1].integer, 1);
  EXPECT_EQ((*replies)[2].str, "1");

  // A command Redis refuses while queueing discards the whole transaction.
  tx.Set(Key("b"), "1").Do({"GET"}).Set(Key("c"), "1");
  // GET with no key is refused while being queued, so Exec fails with the server's message and
  // neither b nor c is written.
  auto aborted = tx.Exec(kBackground);
  ASSERT_FALSE(aborted.ok());
  EXPECT_THAT(aborted.error().Error(), HasSubstr("wrong number of arguments"));
  EXPECT_EQ(client_->Exists(kBackground, {Key("b"), Key("c")}).value(), 0);
  // The connection is clean afterwards (no half-open MULTI left on it).
  EXPECT_EQ(client_->Get(kBackground, Key("a")).value(), "1");
}

// A one-connection client, so the Set after the timeout has to go through the pool's only slot.
TEST_F(RedisClientTest, DeadlineBoundsABlockingCallAndTheConnectionIsReplaced) {
  auto client = NewClient(1);
  auto start = std::chrono::steady_clock::now();
  // BLPOP would block for up to 5 s on the empty list; the 200 ms deadline must end it, and the
  // 1500 ms bound leaves slack for a slow machine.
  auto blocked = client->Do(kBackground.WithTimeout(milliseconds(200)), {"BLPOP", Key("q"), "5"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error().Error(), HasSubstr("i/o timeout"));
  EXPECT_LT(took, milliseconds(1500));
  // The timed-out connection may still get BLPOP's answer; it must not be reused.
  ASSERT_TRUE(client->Set(kBackground, Key("after"), "ok").ok());
  EXPECT_EQ(client->Get(kBackground, Key("after")).value(), "ok");

  // A zero timeout has already expired, so the call fails with exactly kContextDeadlineExceeded.
  auto expired = client->Get(kBackground.WithTimeout(milliseconds(0)), Key("after"));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Error(), common::kContextDeadlineExceeded);
}

// While a blocking BLPOP holds the only connection, a second caller waits for the pool only until
// its own 200 ms deadline and gets a pool timeout, not an i/o timeout.
TEST_F(RedisClientTest, ExhaustedPoolWaitIsBounded) {
  auto client = NewClient(1);
  auto holder = std::async(std::launch::async, [&] {
    // BLPOP with a 1 s timeout holds the connection for about a second and then returns a nil
    // reply, which counts as ok.
    return client->Do(kBackground, {"BLPOP", Key("q"), "1"});
  });
  std::this_thread::sleep_for(milliseconds(100));  // let the holder take the only connection
  auto start = std::chrono::steady_clock::now();
  auto waited = client->Get(kBackground.WithTimeout(milliseconds(200)), Key("x"));
  // The 800 ms bound shows that the wait ended at the caller's deadline and not when the holder's
  // BLPOP finished.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(800));
  ASSERT_FALSE(waited.ok());
  EXPECT_THAT(waited.error().Error(), HasSubstr("pool timeout"));
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(holder.get().ok());
  // After the holder gives its connection back, the pool serves calls again.
  EXPECT_TRUE(client->Get(kBackground, Key("x")).ok());
}

// The server drops the client's idle connection through CLIENT KILL sent from a second client; the
// next call must still succeed on a new connection, which reports a different CLIENT ID.
TEST_F(RedisClientTest, ConnectionsClosedByTheServerAreRedialled) {
  auto client = NewClient(1);
  ASSERT_TRUE(client->Set(kBackground, Key("k"), "v").ok());
  // With one connection in the pool, CLIENT ID names the connection that is now idle.
  auto id = client->Do(kBackground, {"CLIENT", "ID"});
  ASSERT_TRUE(id.ok()) << id.error().Error();
  // A separate client is needed because the first client's only connection is the one being
  // killed.
  auto admin = NewClient(1);
  auto killed = admin->Do(kBackground, {"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  ASSERT_TRUE(killed.ok()) << killed.error().Error();
  // CLIENT KILL ID answers with the number of clients it killed, so 1 confirms that the id
  // matched.
  ASSERT_EQ(killed->integer, 1);

  auto value = client->Get(kBackground, Key("k"));
  ASSERT_TRUE(value.ok()) << value.error().Error();
  EXPECT_EQ(*value, "v");
  auto new_id = client->Do(kBackground, {"CLIENT", "ID"});
  ASSERT_TRUE(new_id.ok());
  EXPECT_NE(new_id->integer, id->integer);
}

// Port 1 on loopback refuses the connection at once; the 2 s bound shows there is no long retry,
// and the error must name the address.
TEST_F(RedisClientTest, UnreachableServerFailsFast) {
  RedisClient client("127.0.0.1:1", ClientOptions{});
  auto start = std::chrono::steady_clock::now();
  auto status = client.Ping(kBackground);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().Error(), HasSubstr("127.0.0.1:1"));
}

// The server rejects this password, so the ping fails; the error must mention AUTH but must not
// contain the password itself.
TEST_F(RedisClientTest, FailedAuthIsReportedWithoutThePassword) {
  auto client = NewClient(1, "s3cret-pass");
  auto status = client->Ping(kBackground);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().Error(), HasSubstr("AUTH"));
  EXPECT_THAT(status.error().Error(), Not(HasSubstr("s3cret-pass")));
}

// Eight threads each run 100 rounds of Set, Get and a two-command pipeline through the fixture's
// four connections; each thread uses its own key, so a reply handed to the wrong caller shows up
// as a mismatch.
TEST_F(RedisClientTest, ConcurrentCallersShareASmallPool) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  // Failures are counted instead of asserted inside the workers, because an ASSERT in a lambda
  // would only return from that lambda.
  std::atomic<int> failures{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = Key("t" + std::to_string(t));
        const std::string value = std::to_string(i);
        if (!client_->Set(kBackground, key, value).ok()) ++failures;
        auto got = client_->Get(kBackground, key);
        if (!got.ok() || *got != value) ++failures;
        auto replies = client_->Pipeline()
                           .HSet(key + ":h", "i", value)
                           .HGet(key + ":h", "i")
                           .Exec(kBackground);
        // Reply 1 of the pipeline is the HGet, which must read back the value this round just
        // wrote.
        if (!replies.ok() || (*replies)[1].str != value) ++failures;
      }
    }));
  }
  // The 60 s bound turns a deadlocked pool into a test failure instead of a hang.
  for (auto& w : workers)
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(failures.load(), 0);
}

// After Close, calls fail with a fixed message, and a second Close also reports an error.
TEST_F(RedisClientTest, CloseRefusesLaterCalls) {
  auto client = NewClient(2);
  ASSERT_TRUE(client->Ping(kBackground).ok());
  ASSERT_TRUE(client->Close().ok());
  auto after = client->Get(kBackground, Key("k"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Error(), "redis: client is closed");
  EXPECT_FALSE(client->Close().ok());
}

}  // namespace
}  // namespace service::redis
