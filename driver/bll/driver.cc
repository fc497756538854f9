/*
 * Constructs Driver from its options and instance query, and lists a project's drivers from the
 * service registry.
 */
#include "driver/bll/driver.h"

namespace driver::bll {

Driver::Driver(DriverOptions options, InstanceQuery* instances)
    : options_(options), instances_(instances) {}

std::vector<model::Driver> Driver::FindDrivers(const std::string& project_id) const {
  return service_.Drivers(project_id);
}

}  // namespace driver::bll
