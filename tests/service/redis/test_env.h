/*
 * Helpers shared by the Redis tests: environment lookups that treat an unset variable as empty, a
 * prefix built from the running test's identity, and two macros that skip a test from inside its
 * body or SetUp when its server is not configured.
 */
#pragma once

// Where the throwaway Redis servers of the integration tests are, and key names that do not
// collide between tests or runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace service::redis::testing {

// An unset variable becomes an empty string, so callers only need to check for empty.
inline std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

inline std::string SingleNodeAddr() { return EnvOrEmpty("SVC_TEST_REDIS_ADDR"); }

// Splits on commas and drops empty pieces, so "a,,b," yields two addresses.
inline std::vector<std::string> ClusterAddrs() {
  std::vector<std::string> out;
  std::stringstream in(EnvOrEmpty("SVC_TEST_REDIS_CLUSTER_ADDRS"));
  for (std::string addr; std::getline(in, addr, ',');) {
    if (!addr.empty()) out.push_back(addr);
  }
  return out;
}

// "rt:<pid>:<suite>.<test>:" so reruns against the same server start clean.
inline std::string KeyPrefix() {
  // current_test_info is null when no test is running, so this must be called from a test body or
  // fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "rt:" + std::to_string(getpid()) + ":" + info->test_suite_name() + "." + info->name() +
         ":";
}

}  // namespace service::redis::testing

// The do/while(0) makes the macro a single statement; GTEST_SKIP returns from the enclosing
// function, so the macro only fits functions returning void.
#define SVC_REQUIRE_REDIS(addr)                                \
  do {                                                         \
    if ((addr).empty())                                        \
      GTEST_SKIP() << "SVC_TEST_REDIS_ADDR is not set (start " \
                      "scripts/test-servers.sh ... redis)";    \
  } while (0)

// Fewer than three addresses counts as no cluster, because the cluster tests need three masters.
#define SVC_REQUIRE_REDIS_CLUSTER(addrs)                         \
  do {                                                           \
    if ((addrs).size() < 3)                                      \
      GTEST_SKIP() << "SVC_TEST_REDIS_CLUSTER_ADDRS is not set " \
                      "(start scripts/test-servers.sh ... "      \
                      "redis-cluster)";                          \
  } while (0)
