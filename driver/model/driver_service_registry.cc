/*
 * Registry lookups and removals each take only the registry lock. Lookups return shared_ptr
 * copies, so an entry that is found stays usable after it is removed.
 */
#include "driver/model/driver_service_registry.h"

namespace driver::model {

using service::logger::internal::MutexLock;

common::ResponseError ServiceNotFoundError() {
  return common::New400Response(kCodeServiceNotFound, "%s", kServiceNotFound);
}

void DriverService::DeleteService(const std::string& service_id) {
  MutexLock lock(&mu_);
  services_.erase(service_id);
}

void DriverService::DeleteServiceIf(const std::string& service_id, const Service* service) {
  MutexLock lock(&mu_);
  auto it = services_.find(service_id);
  // The pointer comparison leaves a newer entry in place when a stream's own entry was already
  // replaced under the same id.
  if (it != services_.end() && it->second.get() == service) services_.erase(it);
}

std::map<std::string, ServiceSharedPtr> DriverService::ServiceMap() const {
  MutexLock lock(&mu_);
  // Callers iterate the copy without the lock, and the copied pointers keep the entries alive.
  return services_;
}

std::vector<Driver> DriverService::Drivers(const std::string& project_id) const {
  std::vector<Driver> out;
  MutexLock lock(&mu_);
  for (const auto& [id, service] : services_) {
    if (service->Meta.ProjectId == project_id) {
      out.push_back(Driver{service->Meta.DriverId, service->Meta.DriverName});
    }
  }
  return out;
}

common::Result<ServiceSharedPtr> DriverService::GetServiceById(
    const std::string& service_id) const {
  MutexLock lock(&mu_);
  auto it = services_.find(service_id);
  if (it == services_.end()) return ServiceNotFoundError();
  return it->second;
}

common::Result<ServiceSharedPtr> DriverService::GetService(const std::string& project_id,
                                                           const std::string& driver_id) const {
  MutexLock lock(&mu_);
  // The map iterates in ascending service-id order, so when two services of one driver are
  // connected in a project, this returns the one with the smaller id.
  for (const auto& [id, service] : services_) {
    if (service->Meta.ProjectId == project_id && service->Meta.DriverId == driver_id) {
      return service;
    }
  }
  return ServiceNotFoundError();
}

}  // namespace driver::model
