/*
 * Tests the load-balancing helpers: MatchNode decides whether an instance's metadata fits the
 * wanted metadata, InstanceWeight reads an instance's weight, and WeightedRoundRobin picks an
 * index from a candidate list on each call. The round-robin tests build instances with Make and
 * read the picked keys back as a string, so the expected order can be written as one literal.
 */
#include "platform/client/balancer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace platform {
namespace {

// An instance passes only if each of its entries appears in the wanted map with the same value; an
// instance with no metadata fails unless the wanted map is empty too, and an empty wanted map lets
// every instance through.
TEST(MatchNodeTest, FiltersInstancesByMetadata) {
  const StringMap match = {{"a", "1"}, {"b", "2"}};
  struct Case {
    const char* name;
    StringMap match;
    StringMap node;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"subset of the matching metadata", match, {{"a", "1"}}, true},
      {"all entries equal", match, {{"a", "1"}, {"b", "2"}}, true},
      {"extra entry on the instance", match, {{"a", "1"}, {"c", "3"}}, false},
      {"different value", match, {{"a", "2"}}, false},
      {"no metadata", match, {}, false},
      {"empty matching metadata, instance without metadata", {}, {}, true},
      {"empty matching metadata, instance with metadata", {}, {{"x", "y"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchNode(c.match, c.node), c.passes);
  }
}

// Any weight that is missing, empty, zero, negative or not wholly digits ("2x") falls back to 1,
// so no instance ends up with a weight below one.
TEST(InstanceWeightTest, ReadsPositiveIntegersOnly) {
  const std::vector<std::pair<StringMap, int64_t>> cases = {
      {{}, 1},
      {{{"weight", "3"}}, 3},
      {{{"weight", "0"}}, 1},
      {{{"weight", "-2"}}, 1},
      {{{"weight", "2x"}}, 1},
      {{{"weight", ""}}, 1},
  };
  for (const auto& [metadata, weight] : cases) {
    // The trace shows the weight text under test, or "(none)" for the case without metadata.
    SCOPED_TRACE(metadata.empty() ? "(none)" : metadata.begin()->second);
    EXPECT_EQ(InstanceWeight(metadata), weight);
  }
}

// Address and key are the same string; the weight entry is only added when given, so Make("a")
// carries no "weight" key and counts as weight 1.
Instance Make(const std::string& key, const std::string& weight = "") {
  Instance i;
  i.key = key;
  i.address = key;
  if (!weight.empty()) i.metadata["weight"] = weight;
  return i;
}

// With equal weights the picks cycle through the candidates in list order.
TEST(WeightedRoundRobinTest, AlternatesEqualInstances) {
  Instance a = Make("a"), b = Make("b"), c = Make("c");
  std::vector<const Instance*> candidates = {&a, &b, &c};
  WeightedRoundRobin rr;
  std::string order;
  for (int i = 0; i < 6; ++i) order += candidates[rr.Pick(candidates)]->key;
  EXPECT_EQ(order, "abcabc");
}

// The expected string is what smooth weighted round robin gives for weights 5,1,1 (total 7):
// current weights go 5,1,1 → a (−2); 3,2,2 → a; 1,3,3 → b, the first of the tie; 6,−3,4 → a;
// 4,−2,5 → c; 9,−1,−1 → a; 7,0,0 → a.
TEST(WeightedRoundRobinTest, SpreadsHeavyInstanceTurnsSmoothly) {
  Instance a = Make("a", "5"), b = Make("b"), c = Make("c");
  std::vector<const Instance*> candidates = {&a, &b, &c};
  WeightedRoundRobin rr;
  std::string order;
  for (int i = 0; i < 7; ++i) order += candidates[rr.Pick(candidates)]->key;
  // Five of seven turns for the heavy instance, never more than two of them in a row.
  EXPECT_EQ(order, "aabacaa");
}

// If state were kept per index after picking a from {a,b}, the second list {c,b} would give b
// first (−1+1 vs 1+1); "cbcb" shows the state is reset when the candidate list changes.
TEST(WeightedRoundRobinTest, StartsOverWhenTheCandidatesChange) {
  Instance a = Make("a"), b = Make("b"), c = Make("c");
  WeightedRoundRobin rr;
  std::vector<const Instance*> two = {&a, &b};
  EXPECT_EQ(rr.Pick(two), 0u);
  std::vector<const Instance*> other = {&c, &b};
  std::string order;
  for (int i = 0; i < 4; ++i) order += other[rr.Pick(other)]->key;
  EXPECT_EQ(order, "cbcb");
}

}  // namespace
}  // namespace platform
