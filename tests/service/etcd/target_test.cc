/*
 * Checks helpers of the etcd client that need no server: the exclusive end key of a prefix range,
 * the normalising of endpoint texts, the gRPC channel target built from a list of endpoints, and
 * the exact error New and NewConn give when no endpoint is set.
 */
#include "service/etcd/internal/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/etcd/client.h"

namespace service::etcd {
namespace {

// The range end is the prefix with trailing 0xff bytes dropped and its last byte raised by one, so
// "a\xff\xff" gives "b"; when no byte can be raised, as for "\xff" or the empty prefix, the end is
// a single NUL byte.
TEST(PrefixRangeEndTest, CoversExactlyTheKeysUnderThePrefix) {
  struct Case {
    std::string prefix;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"/microservices/", "/microservices0"},
      {"a", "b"},
      {std::string("a\xff", 2), "b"},
      {std::string("a\xff\xff", 3), "b"},
      {std::string("\xff", 1), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(PrefixRangeEnd(c.prefix), c.end);
  }
}

TEST(NormalizeEndpointTest, AcceptsHostPortAndHttpUrls) {
  struct Case {
    std::string in;
    std::string out;  // empty: must fail
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:2379", "127.0.0.1:2379"},
      {"http://etcd-0:2379", "etcd-0:2379"},
      {"http://etcd-0:2379/", "etcd-0:2379"},
      {"[::1]:2379", "[::1]:2379"},
      {"https://etcd:2379", ""},  // no TLS settings exist, so plaintext would silently fail
      {"unix:///tmp/etcd.sock", ""},
      {"etcd", ""},
      {"etcd:", ""},
      {":2379", ""},
      {"etcd:http", ""},
      {"etcd:70000", ""},
      {"::1:2379", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = internal::NormalizeEndpoint(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(got.ok());
      // Every rejection carries the "etcdclient:" prefix in its message.
      EXPECT_NE(got.error().Error().find("etcdclient:"), std::string::npos);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Error();
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(ChannelTargetTest, OneEndpointIsResolvedByGrpcSeveralBecomeAnAddressList) {
  auto one = internal::ChannelTarget({"http://etcd.example:2379"});
  ASSERT_TRUE(one.ok()) << one.error().Error();
  EXPECT_EQ(*one, "dns:///etcd.example:2379");

  // Several endpoints become one address list, with the scheme taken from the address family: ipv4
  // here, ipv6 for bracketed addresses.
  auto many = internal::ChannelTarget({"127.0.0.1:2379", "http://127.0.0.2:22379"});
  ASSERT_TRUE(many.ok()) << many.error().Error();
  EXPECT_EQ(*many, "ipv4:127.0.0.1:2379,127.0.0.2:22379");

  auto v6 = internal::ChannelTarget({"[::1]:2379", "[::1]:2380"});
  ASSERT_TRUE(v6.ok()) << v6.error().Error();
  EXPECT_EQ(*v6, "ipv6:[::1]:2379,[::1]:2380");

  // One bad endpoint fails the whole list.
  EXPECT_FALSE(internal::ChannelTarget({"127.0.0.1:2379", "bad"}).ok());
}

TEST(NewTest, NoEndpointsFailsWithTheStandardText) {
  service::config::EtcdSettings settings;
  auto conn = New(settings);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Error(), "etcdclient: no available endpoints");
  auto client = NewConn(settings);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Error(), "etcdclient: no available endpoints");
}

}  // namespace
}  // namespace service::etcd
