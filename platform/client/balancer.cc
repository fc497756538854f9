/*
 * Picks service instances. MatchNode filters them by metadata, and WeightedRoundRobin picks among
 * the candidates by smooth weighted scores kept per instance key under a lock.
 */
#include "platform/client/balancer.h"

#include <charconv>

namespace platform {

bool MatchNode(const StringMap& match, const StringMap& node) {
  // An empty match accepts every node. Otherwise each key of the node must appear in `match` with
  // an equal value, and `match` may hold extra keys.
  if (match.empty()) return true;
  if (node.empty()) return false;
  for (const auto& [key, value] : node) {
    auto it = match.find(key);
    if (it == match.end() || it->second != value) return false;
  }
  return true;
}

int64_t InstanceWeight(const StringMap& metadata) {
  auto it = metadata.find("weight");
  if (it == metadata.end()) return 1;
  int64_t weight = 0;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), weight);
  // A missing, non-numeric, partly numeric or non-positive weight counts as 1.
  if (ec != std::errc() || end != text.data() + text.size() || weight <= 0) return 1;
  return weight;
}

size_t WeightedRoundRobin::Pick(const std::vector<const Instance*>& candidates) {
  // Zero or one candidate returns 0 without touching the scores. With zero, the caller must not
  // index the result.
  if (candidates.size() <= 1) return 0;
  service::logger::internal::MutexLock lock(&mu_);
  bool same_set = scores_.size() == candidates.size();
  for (const Instance* c : candidates) {
    if (!same_set) break;
    same_set = scores_.count(c->key) == 1;
  }
  // A changed candidate set restarts every score at 0.
  if (!same_set) {
    scores_.clear();
    for (const Instance* c : candidates) scores_[c->key] = 0;
  }
  int64_t total = 0;
  size_t best = 0;
  int64_t best_score = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    int64_t weight = InstanceWeight(candidates[i]->metadata);
    total += weight;
    int64_t& score = scores_[candidates[i]->key];
    score += weight;
    // On a tie, the earlier index wins.
    if (i == 0 || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  // Trace with weights A=2 and B=1. Scores go to 2,1, A is picked and becomes -1. Then they go to
  // 1,2, B is picked and becomes -1. Then 3,0, A is picked and the scores return to 0,0, giving
  // the order A, B, A.
  scores_[candidates[best]->key] -= total;
  return best;
}

}  // namespace platform
