/*
 * Tests for NewRedisDB, which builds a Redis client from a RedisConfig and pings it before
 * returning. Types such as "", "single" or "clusters" give a RedisClient on the first address
 * only, while "cluster" in any letter case gives a RedisClusterClient seeded with every address in
 * order. A dead or missing address fails at construction with a fixed message prefix, and after
 * cleanup the client refuses calls.
 */
#include "service/redis/redis_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "service/redis/redis_client.h"
#include "service/redis/redis_cluster_client.h"

#include "tests/service/redis/test_env.h"

namespace service::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets only Type and Addrs; every other field keeps its default.
service::config::RedisConfig Config(std::string type, std::vector<std::string> addrs) {
  service::config::RedisConfig config;
  config.Type = std::move(type);
  config.Addrs = std::move(addrs);
  return config;
}

TEST(NewRedisDBTest, UnreachableRedisFailsQuicklyWithThePingError) {
  // Port 1 on loopback is closed: the dial is refused at once.
  for (const char* type : {"", "cluster"}) {
    SCOPED_TRACE(type);
    auto start = std::chrono::steady_clock::now();
    // Both the single-node and cluster paths must fail within 2 s, and the error must carry the
    // ping-failure prefix and the dead address.
    auto db = NewRedisDB(Config(type, {"127.0.0.1:1"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.error().Error(), StartsWith("Redis客户端Ping错误: "));
    EXPECT_THAT(db.error().Error(), HasSubstr("127.0.0.1:1"));
  }
}

TEST(NewRedisDBTest, NoAddressIsAClearError) {
  for (const char* type : {"", "cluster"}) {
    SCOPED_TRACE(type);
    auto db = NewRedisDB(Config(type, {}));
    ASSERT_FALSE(db.ok());
    EXPECT_THAT(db.error().Error(), HasSubstr("Redis.Addrs is empty"));
  }
}

TEST(NewRedisDBTest, SingleNodeUsesTheFirstAddress) {
  const std::string addr = testing::SingleNodeAddr();
  SVC_REQUIRE_REDIS(addr);
  for (const char* type : {"", "single", "clusters"}) {
    SCOPED_TRACE(type);
    // The dead second address shows that only the first one is used; if it were dialled, the
    // result or addr() would differ.
    auto db = NewRedisDB(Config(type, {addr, "127.0.0.1:1"}));
    ASSERT_TRUE(db.ok()) << db.error().Error();
    auto* single = dynamic_cast<RedisClient*>(db->client.get());
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->addr(), addr);
    db->cleanup();
    // After cleanup, the same client object must refuse calls.
    EXPECT_FALSE(db->client->Get(common::Context::Background(), "k").ok());
  }
}

TEST(NewRedisDBTest, ClusterInAnyLetterCaseUsesEveryAddress) {
  const std::vector<std::string> addrs = testing::ClusterAddrs();
  SVC_REQUIRE_REDIS_CLUSTER(addrs);
  // A closed first address proves the other addresses are used, not just the first.
  std::vector<std::string> with_dead_first = addrs;
  with_dead_first.insert(with_dead_first.begin(), "127.0.0.1:1");
  for (const char* type : {"cluster", "Cluster", "CLUSTER", "cLuStEr"}) {
    SCOPED_TRACE(type);
    auto db = NewRedisDB(Config(type, with_dead_first));
    ASSERT_TRUE(db.ok()) << db.error().Error();
    auto* cluster = dynamic_cast<RedisClusterClient*>(db->client.get());
    ASSERT_NE(cluster, nullptr);
    // The seeds keep every address, including the dead first one, in their given order.
    EXPECT_EQ(cluster->seeds(), with_dead_first);
    EXPECT_TRUE(
        db->client->Set(common::Context::Background(), testing::KeyPrefix() + type, "v").ok());
    db->cleanup();
  }
}

}  // namespace
}  // namespace service::redis
