#pragma once

// FakeRevocationStore: an in-memory RevocationStore for tests. Remembers every key with its value
// and time to live, and can be told to fail every call with a given error. Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/result.h"

#include "service/auth/revocation_store.h"

namespace fakes {

class FakeRevocationStore : public service::auth::RevocationStore {
 public:
  struct Entry {
    std::string value;
    int64_t ttl_seconds = 0;
  };

  // service::auth::RevocationStore
  common::Result<bool> Exists(const common::Context& /*ctx*/, const std::string& key) override {
    std::lock_guard lock(mu_);
    ++exists_calls_;
    if (failure_) return *failure_;
    return entries_.contains(key);
  }
  common::Status Set(const common::Context& /*ctx*/, const std::string& key,
                     const std::string& value, int64_t ttl_seconds) override {
    std::lock_guard lock(mu_);
    if (failure_) return *failure_;
    entries_[key] = Entry{value, ttl_seconds};
    return common::OkStatus();
  }

  // Every following call fails with `error`; nullopt makes the store work again.
  void FailWith(std::optional<common::Error> error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }
  std::map<std::string, Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int ExistsCalls() const {
    std::lock_guard lock(mu_);
    return exists_calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::optional<common::Error> failure_;
  int exists_calls_ = 0;
};

}  // namespace fakes
