#include "service/redis/redis_cluster_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "service/redis/redis_client.h"

#include "tests/service/redis/test_env.h"

namespace service::redis {
namespace {

using ::testing::HasSubstr;

const common::Context kBackground = common::Context::Background();

class RedisClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = testing::ClusterAddrs();
    SVC_REQUIRE_REDIS_CLUSTER(seeds_);
    prefix_ = testing::KeyPrefix();
    ClientOptions options;
    options.pool_size = 4;
    client_ = std::make_unique<RedisClusterClient>(seeds_, options);
    ASSERT_TRUE(client_->Ping(kBackground).ok());
  }

  // A direct connection to one node, to see where a key really lives.
  RedisClient& Node(const std::string& addr) {
    auto& node = nodes_[addr];
    if (!node) node = std::make_unique<RedisClient>(addr, ClientOptions{});
    return *node;
  }

  std::string MasterOfKey(const std::string& key) {
    auto master = client_->MasterOf(kBackground, KeySlot(key));
    EXPECT_TRUE(master.ok());
    return master.ok() ? *master : std::string();
  }

  // One key per master, each served by a different node.
  std::vector<std::string> KeysOnEveryMaster() {
    std::vector<std::string> keys;
    std::set<std::string> masters;
    for (int i = 0; i < 1000 && masters.size() < 3; ++i) {
      std::string key = prefix_ + std::to_string(i);
      if (masters.insert(MasterOfKey(key)).second) keys.push_back(key);
    }
    return keys;
  }

  std::vector<std::string> seeds_;
  std::string prefix_;
  std::unique_ptr<RedisClusterClient> client_;
  std::map<std::string, std::unique_ptr<RedisClient>> nodes_;
};

TEST_F(RedisClusterClientTest, ReadsAndWritesKeysOnEveryMaster) {
  std::vector<std::string> keys = KeysOnEveryMaster();
  ASSERT_EQ(keys.size(), 3u);
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(client_->Set(kBackground, key, "v:" + key).ok());
    EXPECT_EQ(client_->Get(kBackground, key).value(), "v:" + key);
    // The key is stored on the master the map names, not merely reachable through redirects.
    EXPECT_EQ(Node(MasterOfKey(key)).Get(kBackground, key).value(), "v:" + key);
    ASSERT_TRUE(client_->HMSet(kBackground, key + "h", {{"a", "1"}, {"b", "2"}}).ok());
    EXPECT_EQ(client_->HGetAll(kBackground, key + "h").value().size(), 2u);
  }
  // Multi-key commands across slots are split per slot and their counts added.
  EXPECT_EQ(client_->Exists(kBackground, keys).value(), 3);
  EXPECT_EQ(client_->Del(kBackground, {keys[0], keys[1], keys[2], prefix_ + "none"}).value(), 3);
  EXPECT_EQ(client_->Exists(kBackground, keys).value(), 0);
}

TEST_F(RedisClusterClientTest, PipelineSpansMastersAndKeepsQueueOrder) {
  std::vector<std::string> keys = KeysOnEveryMaster();
  ASSERT_EQ(keys.size(), 3u);
  redis::Pipeline pipe = client_->Pipeline();
  for (const std::string& key : keys) pipe.Set(key, key).Get(key);
  pipe.Do({"PING"});
  auto replies = pipe.Exec(kBackground);
  ASSERT_TRUE(replies.ok()) << replies.error().Error();
  ASSERT_EQ(replies->size(), 7u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ((*replies)[2 * i].str, "OK");
    EXPECT_EQ((*replies)[2 * i + 1].str, keys[i]);
  }
  EXPECT_EQ((*replies)[6].str, "PONG");
}

TEST_F(RedisClusterClientTest, TransactionsNeedOneSlot) {
  const std::string a = "{" + prefix_ + "}a";
  const std::string b = "{" + prefix_ + "}b";
  ASSERT_EQ(KeySlot(a), KeySlot(b));
  redis::Pipeline tx = client_->TxPipeline();
  auto replies = tx.Set(a, "1").Set(b, "2").Get(a).Exec(kBackground);
  ASSERT_TRUE(replies.ok()) << replies.error().Error();
  EXPECT_EQ((*replies)[2].str, "1");

  std::vector<std::string> keys = KeysOnEveryMaster();
  ASSERT_EQ(keys.size(), 3u);
  auto cross = tx.Set(keys[0], "x").Set(keys[1], "y").Exec(kBackground);
  ASSERT_FALSE(cross.ok());
  EXPECT_THAT(cross.error().Error(), HasSubstr("one slot"));
  EXPECT_EQ(client_->Exists(kBackground, {keys[0], keys[1]}).value(), 0);
}

// Moves a slot between masters the way redis-cli --cluster reshard does, and checks that a
// client holding the old map follows ASK during the move and MOVED after it.
TEST_F(RedisClusterClientTest, FollowsAskAndMovedWhileASlotMigrates) {
  const std::string key = prefix_ + "migrating";
  const std::string tagged = "{" + key + "}other";
  const int slot = KeySlot(key);
  const std::string from = MasterOfKey(key);
  std::string to;
  for (const std::string& seed : seeds_) {
    if (seed != from) to = seed;
  }
  ASSERT_FALSE(from.empty());
  ASSERT_FALSE(to.empty());
  ASSERT_TRUE(client_->Set(kBackground, key, "before").ok());

  auto id_of = [&](const std::string& addr) {
    return Node(addr).Do(kBackground, {"CLUSTER", "MYID"}).value().str;
  };
  const std::string from_id = id_of(from);
  const std::string to_id = id_of(to);
  const std::string slot_text = std::to_string(slot);
  ASSERT_TRUE(
      Node(to).Do(kBackground, {"CLUSTER", "SETSLOT", slot_text, "IMPORTING", from_id}).ok());
  ASSERT_TRUE(
      Node(from).Do(kBackground, {"CLUSTER", "SETSLOT", slot_text, "MIGRATING", to_id}).ok());
  // Move every key of the slot (earlier runs may have left some) to the new master.
  auto to_host = to.substr(0, to.rfind(':'));
  auto to_port = to.substr(to.rfind(':') + 1);
  while (true) {
    auto batch = Node(from).Do(kBackground, {"CLUSTER", "GETKEYSINSLOT", slot_text, "100"});
    ASSERT_TRUE(batch.ok()) << batch.error().Error();
    if (batch->elements.empty()) break;
    Args migrate{"MIGRATE", to_host, to_port, "", "0", "5000", "KEYS"};
    for (const Reply& k : batch->elements) migrate.push_back(k.str);
    auto moved = Node(from).Do(kBackground, migrate);
    ASSERT_TRUE(moved.ok()) << moved.error().Error();
  }

  // Mid-migration: the old master answers ASK; the map must not change.
  EXPECT_EQ(client_->Get(kBackground, key).value(), "before");
  EXPECT_EQ(client_->MasterOf(kBackground, slot).value(), from);
  // A transaction follows ASK too. (Redis itself answers TRYAGAIN while the keys of a
  // multi-key transaction are split between the two masters, so this one touches one key.)
  auto tx = client_->TxPipeline().Set(key, "during").Get(key).Exec(kBackground);
  ASSERT_TRUE(tx.ok()) << tx.error().Error();
  EXPECT_EQ((*tx)[1].str, "during");
  // The importing master serves the slot only to a connection that said ASKING first.
  auto direct = Node(to).Pipeline().Do({"ASKING"}).Get(key).Exec(kBackground);
  ASSERT_TRUE(direct.ok()) << direct.error().Error();
  EXPECT_EQ((*direct)[1].str, "during");
  ASSERT_TRUE(client_->Set(kBackground, tagged, "t").ok());

  for (const std::string& seed : seeds_) {
    auto assigned = Node(seed).Do(kBackground, {"CLUSTER", "SETSLOT", slot_text, "NODE", to_id});
    ASSERT_TRUE(assigned.ok()) << seed << ": " << assigned.error().Error();
  }

  // After it: MOVED re-points the slot and the command lands on the new master.
  EXPECT_EQ(client_->Get(kBackground, key).value(), "during");
  EXPECT_EQ(client_->MasterOf(kBackground, slot).value(), to);
  auto pipe = client_->Pipeline().Set(key, "after").Get(tagged).Exec(kBackground);
  ASSERT_TRUE(pipe.ok()) << pipe.error().Error();
  EXPECT_EQ((*pipe)[1].str, "t");
  EXPECT_EQ(Node(to).Get(kBackground, key).value(), "after");

  // A fresh client learns the new owner from CLUSTER SLOTS directly.
  RedisClusterClient fresh(seeds_, ClientOptions{});
  EXPECT_EQ(fresh.MasterOf(kBackground, slot).value(), to);
}

TEST_F(RedisClusterClientTest, ConcurrentCallersAcrossMasters) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = prefix_ + std::to_string(t) + ":" + std::to_string(i);
        if (!client_->Set(kBackground, key, key).ok()) ++failures;
        auto got = client_->Get(kBackground, key);
        if (!got.ok() || *got != key) ++failures;
      }
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(RedisClusterClientTest, UnreachableSeedsFailFastAndReachableOnesAreFound) {
  RedisClusterClient dead({"127.0.0.1:1", "127.0.0.1:2"}, ClientOptions{});
  auto start = std::chrono::steady_clock::now();
  auto status = dead.Ping(kBackground);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().Error(), HasSubstr("cannot read the cluster slots"));

  std::vector<std::string> seeds{"127.0.0.1:1", seeds_.back()};
  RedisClusterClient partly(seeds, ClientOptions{});
  EXPECT_TRUE(partly.Ping(kBackground).ok());
}

TEST(RedisClusterClientOnSingleNodeTest, ExplainsThatTheServerIsNoCluster) {
  const std::string addr = testing::SingleNodeAddr();
  SVC_REQUIRE_REDIS(addr);
  RedisClusterClient client({addr}, ClientOptions{});
  auto status = client.Ping(kBackground);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().Error(), HasSubstr("cluster support disabled"));
}

}  // namespace
}  // namespace service::redis
