#pragma once

// DriverError: errors the service has noted for driver services (failed configuration pushes),
// handed out through the driver's next health check and then forgotten. Notes outlive the
// registry entry of their service. Owned by the driver-control object; any thread.

#include <map>
#include <string>
#include <vector>

#include "service/logger/internal/mutex.h"

#include "driver/driver.pb.h"

namespace driver::model {

class DriverError {
 public:
  // Appends a note for `service_id`.
  void Set(const std::string& service_id, ::driver::Error error);
  // Takes every note of `service_id`, oldest first, and leaves none.
  std::vector<::driver::Error> Get(const std::string& service_id);

 private:
  service::logger::internal::Mutex mu_;
  std::map<std::string, std::vector<::driver::Error>> errors_ ABSL_GUARDED_BY(mu_);
};

}  // namespace driver::model
