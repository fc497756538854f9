#pragma once

// Per-call choice of a service instance: the node filter on instance metadata, then weighted
// round robin among the instances that pass.
//
// Weights: an instance whose metadata has "weight" with a positive integer text gets that weight;
// a missing, unparsable or non-positive weight counts as 1. The choice is smooth weighted round
// robin (each pick adds every candidate's weight to its running score, takes the highest score
// and subtracts the total from it), which spreads the heavier instances' turns evenly instead of
// sending them in bursts; with equal weights it is plain round robin.
//
// WeightedRoundRobin is thread-safe; its scores are kept per instance key and reset when the set
// of candidates changes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/logger/internal/mutex.h"

#include "platform/client/registry.h"

namespace platform {

// True when an instance with `node` metadata may serve a client that matches on `match`: every
// instance passes an empty `match`; otherwise the instance needs metadata of its own, each entry
// of which `match` holds with an equal value (entries of `match` the instance lacks are fine).
bool MatchNode(const StringMap& match, const StringMap& node);

// The weight an instance's metadata gives it (at least 1).
int64_t InstanceWeight(const StringMap& metadata);

class WeightedRoundRobin {
 public:
  // One of `candidates` (non-empty), by key; returns its index.
  size_t Pick(const std::vector<const Instance*>& candidates);

 private:
  service::logger::internal::Mutex mu_;
  std::map<std::string, int64_t> scores_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform
