/*
 * Tests for the Redis cluster routing helpers: CRC16 hashing and key-to-slot mapping with hash
 * tags, finding the routing key of a command, parsing MOVED and ASK redirect errors, building a
 * slot map from a CLUSTER SLOTS reply, and splitting host:port endpoints. Each helper is checked
 * with table-driven cases that include malformed input.
 */
#include "service/redis/cluster_slots.h"

#include <gtest/gtest.h>

#include "service/redis/internal/connection.h"

namespace service::redis {
namespace {

TEST(Crc16Test, MatchesTheXmodemCheckValue) {
  // 0x31C3 is the standard CRC-16/XMODEM check value for "123456789".
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
}

TEST(KeySlotTest, HashesTheKeyOrItsFirstNonEmptyTag) {
  struct Case {
    const char* key;
    int slot;
  };
  // A slot is the CRC16 of the hashed text modulo kSlotCount, and the tag is the text between the
  // first '{' and the first '}' after it. For foo{{bar}} that text is "{bar", while an unclosed
  // brace hashes the whole key.
  const Case cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"123456789", 0x31C3 % kSlotCount},
      // Only the first {...} counts, and only when it holds something.
      {"{foo}.anything", 12182},
      {"x{foo}{bar}", 12182},
      {"{}", Crc16("{}") % kSlotCount},
      {"foo{{bar}}", Crc16("{bar") % kSlotCount},
      {"foo{bar", Crc16("foo{bar") % kSlotCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
  // An empty tag hashes the whole key, not the empty text.
  EXPECT_EQ(KeySlot("foo{}{bar}"), Crc16("foo{}{bar}") % kSlotCount);
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
}

TEST(KeySlotTest, KeysSharingATagShareTheSlot) {
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("{user1000}.followers"));
  EXPECT_EQ(KeySlot("{user1000}.following"), KeySlot("user1000"));
  // Without braces the whole key is hashed, so these slots differ.
  EXPECT_NE(KeySlot("user1000.following"), KeySlot("user1000.followers"));
}

TEST(CommandKeyTest, FindsTheRoutingKey) {
  struct Case {
    Args args;
    std::optional<std::string> key;
  };
  // The key is the first argument after the command name, except for commands that take no keys.
  // For EVAL and EVALSHA the third word is the key count and the first key follows it, so a count
  // of 0 or a non-numeric count gives no key.
  const Case cases[] = {
      {{"GET", "k"}, "k"},
      {{"hset", "h", "f", "v"}, "h"},
      {{"DEL", "a", "b"}, "a"},
      {{"PING"}, std::nullopt},
      {{"ping", "hello"}, std::nullopt},
      {{"CLUSTER", "SLOTS"}, std::nullopt},
      {{"EVAL", "return 1", "1", "k1", "arg"}, "k1"},
      {{"EVALSHA", "abc", "0", "arg"}, std::nullopt},
      {{"EVAL", "return 1", "x", "k1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto key = CommandKey(c.args);
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (key) {
      EXPECT_EQ(*key, *c.key);
    }
  }
}

TEST(ParseRedirectTest, ReadsMovedAndAskAndRejectsTheRest) {
  auto moved = ParseRedirect("MOVED 3999 127.0.0.1:6381");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->kind, Redirect::Kind::kMoved);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->addr, "127.0.0.1:6381");

  auto ask = ParseRedirect("ASK 0 [::1]:7000");
  ASSERT_TRUE(ask.has_value());
  EXPECT_EQ(ask->kind, Redirect::Kind::kAsk);
  EXPECT_EQ(ask->slot, 0);
  EXPECT_EQ(ask->addr, "[::1]:7000");

  // Rejected: other errors, missing parts, a non-numeric slot or one outside 0..16383, an address
  // without a colon, and lower-case kinds.
  for (const char* text : {"WRONGTYPE Operation against a key", "MOVED", "MOVED 3999",
                           "MOVED x 127.0.0.1:1", "MOVED 16384 127.0.0.1:1", "ASK -1 h:1",
                           "MOVED 1 nohostport", "moved 1 127.0.0.1:1", "CROSSSLOT Keys"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRedirect(text).has_value());
  }
}

// One node entry of a CLUSTER SLOTS range: host, port and node id.
Reply Node(const char* host, int64_t port) {
  return Reply::Array({Reply::String(host), Reply::Integer(port), Reply::String("id")});
}

TEST(ParseClusterSlotsTest, MapsEveryRangeToItsMaster) {
  Reply reply = Reply::Array({
      Reply::Array({Reply::Integer(0), Reply::Integer(5460), Node("10.0.0.1", 7000),
                    Node("10.0.0.9", 7009)}),
      Reply::Array({Reply::Integer(5461), Reply::Integer(10922), Node("", 7001)}),
      Reply::Array({Reply::Integer(10923), Reply::Integer(16382), Node("10.0.0.1", 7000)}),
  });
  auto map = ParseClusterSlots(reply, "seed.local");
  ASSERT_TRUE(map.ok()) << map.error().Error();
  EXPECT_EQ(map->masters, (std::vector<std::string>{"10.0.0.1:7000", "seed.local:7001"}));
  EXPECT_EQ(*map->Master(0), "10.0.0.1:7000");
  EXPECT_EQ(*map->Master(5460), "10.0.0.1:7000");
  // An empty host means "the node you asked".
  EXPECT_EQ(*map->Master(5461), "seed.local:7001");
  EXPECT_EQ(*map->Master(16382), "10.0.0.1:7000");
  // A slot no range covers has no master rather than a wrong one.
  EXPECT_EQ(map->Master(16383), nullptr);
}

TEST(ParseClusterSlotsTest, RejectsMalformedReplies) {
  // Rejected: an error reply, a non-array, an empty array, an end past 16383, a start after its
  // end, a range with no node, and a node without a port.
  const Reply cases[] = {
      Reply::Error("ERR This instance has cluster support disabled"),
      Reply::String("x"),
      Reply::Array({}),
      Reply::Array({Reply::Array({Reply::Integer(0), Reply::Integer(16384), Node("h", 1)})}),
      Reply::Array({Reply::Array({Reply::Integer(10), Reply::Integer(5), Node("h", 1)})}),
      Reply::Array({Reply::Array({Reply::Integer(0), Reply::Integer(5)})}),
      Reply::Array({Reply::Array(
          {Reply::Integer(0), Reply::Integer(5), Reply::Array({Reply::String("h")})})}),
  };
  for (const Reply& reply : cases) {
    SCOPED_TRACE(reply.DebugString());
    EXPECT_FALSE(ParseClusterSlots(reply, "h").ok());
  }
}

TEST(SlotMapTest, MovedSlotPointsAtTheNewMasterOnly) {
  // Reassigning slot 2 moves it to b:2 while slot 1 keeps a:1, so both addresses stay listed.
  SlotMap map;
  map.Assign(1, "a:1");
  map.Assign(2, "a:1");
  map.Assign(2, "b:2");
  EXPECT_EQ(map.masters.size(), 2u);
  EXPECT_EQ(*map.Master(1), "a:1");
  EXPECT_EQ(*map.Master(2), "b:2");
}

TEST(ParseEndpointTest, SplitsHostAndPort) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    int port;
  };
  // Brackets around an IPv6 host are stripped, and an empty host means 127.0.0.1. The port must
  // follow a colon directly and be all digits in 1..65535.
  const Case cases[] = {
      {"127.0.0.1:6379", true, "127.0.0.1", 6379},
      {"redis.local:1", true, "redis.local", 1},
      {"[::1]:7000", true, "::1", 7000},
      {":6379", true, "127.0.0.1", 6379},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:63a", false, "", 0},
      {"[::1]7000", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto endpoint = internal::ParseEndpoint(c.addr);
    ASSERT_EQ(endpoint.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

}  // namespace
}  // namespace service::redis
