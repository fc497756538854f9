#include "service/app/endpoints.h"

#include <gtest/gtest.h>

namespace service::app {
namespace {

TEST(EndpointsTest, PicksTheFirstGlobalAddressOfTheLowestInterfaceThatIsUp) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"loopback only", {{1, true, false, "127.0.0.1"}, {1, true, true, "::1"}}, std::nullopt},
      {"lowest index wins",
       {{3, true, false, "192.168.1.3"},
        {2, true, false, "10.0.0.2"},
        {1, true, false, "127.0.0.1"}},
       "10.0.0.2"},
      {"down interfaces skipped",
       {{2, false, false, "10.0.0.2"}, {3, true, false, "10.0.0.3"}},
       "10.0.0.3"},
      {"IPv4 before the same interface's IPv6",
       {{2, true, true, "2001:db8::2"}, {2, true, false, "10.0.0.2"}},
       "10.0.0.2"},
      {"IPv6 bracketed",
       {{2, true, true, "fe80::1"}, {2, true, true, "2001:db8::2"}},
       "[2001:db8::2]"},
      {"link-local IPv4 skipped", {{2, true, false, "169.254.1.1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickAdvertiseHost(c.addresses), c.want);
  }
}

TEST(EndpointsTest, ConfiguredHostsAndWildcards) {
  std::vector<InterfaceAddress> nics{{2, true, false, "10.1.2.3"}};
  EXPECT_EQ(AdvertiseHost("", nics), "10.1.2.3");
  EXPECT_EQ(AdvertiseHost("0.0.0.0", nics), "10.1.2.3");
  EXPECT_EQ(AdvertiseHost("::", nics), "10.1.2.3");
  EXPECT_EQ(AdvertiseHost("[::]", nics), "10.1.2.3");
  EXPECT_EQ(AdvertiseHost("::1", nics), "[::1]");
  EXPECT_EQ(AdvertiseHost("svc.local", nics), "svc.local");
  EXPECT_EQ(EndpointURL("grpc", "fd00::1", 9090), "grpc://[fd00::1]:9090");
  EXPECT_EQ(EndpointPort({"http://a:1", "grpc://[::1]:2"}, {"grpc"}), 2);
  EXPECT_EQ(EndpointPort({"grpc://a:2"}, {"http", "https"}), std::nullopt);
}

}  // namespace
}  // namespace service::app
