#pragma once

// A least-recently-used cache of prepared statements of one connection, keyed by the native
// statement text. The closer releases a statement when it is evicted, erased or the cache is
// cleared. Owned and used by one connection, so not thread-safe.

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace service::sql::internal {

template <class Handle>
class StatementCache {
 public:
  using Closer = std::function<void(Handle&)>;

  StatementCache(size_t capacity, Closer closer)
      : capacity_(capacity == 0 ? 1 : capacity), closer_(std::move(closer)) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `key` (now the most recently used), or null.
  Handle* Find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  Handle& Insert(const std::string& key, Handle handle) {
    Erase(key);
    while (order_.size() >= capacity_) {
      auto& last = order_.back();
      closer_(last.second);
      index_.erase(last.first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(handle));
    index_[key] = order_.begin();
    return order_.front().second;
  }

  void Erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    closer_(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
  }

  void Clear() {
    for (auto& entry : order_) closer_(entry.second);
    order_.clear();
    index_.clear();
  }

  size_t size() const { return order_.size(); }

 private:
  using Entry = std::pair<std::string, Handle>;
  size_t capacity_;
  Closer closer_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

// Statements kept per connection; older ones are released and prepared again when needed.
inline constexpr size_t kStatementCacheCapacity = 256;

}  // namespace service::sql::internal
