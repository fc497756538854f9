#include "platform/client/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ParseInstanceTest, ReadsTheFirstGrpcEndpoint) {
  std::string reason;
  auto instance = ParseInstance(
      "/microservices/core/i1",
      R"({"id":"i1","name":"core","version":"","metadata":{"zone":"a","weight":"2"},)"
      R"("endpoints":["http://10.0.0.1:8080","grpc://10.0.0.1:9090","grpc://10.0.0.2:9091"]})",
      "core", &reason);
  ASSERT_TRUE(instance.has_value()) << reason;
  EXPECT_EQ(instance->id, "i1");
  EXPECT_EQ(instance->key, "/microservices/core/i1");
  EXPECT_EQ(instance->address, "10.0.0.1:9090");
  EXPECT_EQ(instance->metadata, (StringMap{{"zone", "a"}, {"weight", "2"}}));
}

TEST(ParseInstanceTest, SkipsEntriesThatCannotServe) {
  struct Case {
    const char* name;
    const char* value;
    bool warned;  // skipped with a reason (logged), not silently
  };
  const std::vector<Case> cases = {
      {"not JSON", "grpc://10.0.0.1:9090", true},
      {"not an object", R"(["grpc://10.0.0.1:9090"])", true},
      {"no grpc endpoint", R"({"id":"i1","name":"core","endpoints":["http://10.0.0.1:80"]})", true},
      {"no endpoints", R"({"id":"i1","name":"core"})", true},
      {"grpc endpoint without host", R"({"id":"i1","name":"core","endpoints":["grpc://"]})", true},
      {"another service's record", R"({"id":"i1","name":"flow","endpoints":["grpc://h:1"]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(ParseInstance("/k", c.value, "core", &reason).has_value());
    EXPECT_EQ(!reason.empty(), c.warned) << reason;
  }
}

TEST(FirstGrpcAddressTest, IgnoresPathsAndSchemeCase) {
  EXPECT_EQ(FirstGrpcAddress({"GRPC://h:1/x?y"}), "h:1");
  EXPECT_EQ(FirstGrpcAddress({"grpcs://h:1", "grpc://[::1]:2"}), "[::1]:2");
  EXPECT_EQ(FirstGrpcAddress({"http://h:1"}), "");
}

}  // namespace
}  // namespace platform
