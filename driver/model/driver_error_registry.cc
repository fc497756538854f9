/*
 * Keeps a list of noted errors per service id behind one mutex: Set appends and Get drains.
 */
#include "driver/model/driver_error_registry.h"

namespace driver::model {

void DriverError::Set(const std::string& service_id, ::driver::Error error) {
  service::logger::internal::MutexLock lock(&mu_);
  errors_[service_id].push_back(std::move(error));
}

std::vector<::driver::Error> DriverError::Get(const std::string& service_id) {
  service::logger::internal::MutexLock lock(&mu_);
  auto it = errors_.find(service_id);
  if (it == errors_.end()) return {};
  std::vector<::driver::Error> out;
  // The swap leaves an empty list under the key, so a second Get returns nothing until Set runs
  // again.
  out.swap(it->second);
  return out;
}

}  // namespace driver::model
