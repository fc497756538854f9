#pragma once

// RevocationStore: where revoked tokens are remembered (Redis in the service, an in-memory fake in
// tests). The authenticator holds it by reference; it must outlive the authenticator and be safe
// to call from any number of threads at once.

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace service::auth {

class RevocationStore {
 public:
  virtual ~RevocationStore() = default;

  // True when `key` is present. May block on the network; bounded by ctx's deadline.
  virtual common::Result<bool> Exists(const common::Context& ctx, const std::string& key) = 0;
  // Stores `value` under `key` for `ttl_seconds`; 0 keeps it until deleted. May block on the
  // network; bounded by ctx's deadline.
  virtual common::Status Set(const common::Context& ctx, const std::string& key,
                             const std::string& value, int64_t ttl_seconds) = 0;
};

}  // namespace service::auth
