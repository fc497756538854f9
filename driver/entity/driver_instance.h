/*
 * Declares the stored row of a driver instance and ties each member to its column through
 * kColumns. Optional members cover columns that may hold no value.
 */
#pragma once

// Row of "driver_instance": one stored driver instance (its API form and conversions live with
// the instance services). Plain value.

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "service/storage/record.h"
#include "service/storage/schema.h"

namespace driver::entity {

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::optional<bool> IsDriverTemplate;
  std::string RunMode;
  std::optional<std::string> UserId;
  // Optional, so an unset flag can be told apart from an explicit false.
  std::optional<bool> Disable;
  std::optional<std::string> Device;       // JSON object
  std::optional<std::string> Template;     // JSON object
  std::optional<std::string> Distributed;  // "all", "average" or "customized"
  std::string AutoReload;                  // JSON object, empty text when absent
  std::optional<std::chrono::system_clock::time_point> CreateTime;

  // Every row shares the same storage-layer schema; nothing here depends on the instance.
  static const service::storage::TableSchema& Table() {
    return service::storage::DriverInstanceTable();
  }
  // Pairs each column name with its member. The names differ from the members ("id" for ID,
  // "createTime" for CreateTime), so renaming a member leaves its column name unchanged.
  static constexpr auto kColumns =
      std::make_tuple(service::storage::Col("id", &DriverInstance::ID),
                      service::storage::Col("name", &DriverInstance::Name),
                      service::storage::Col("groupId", &DriverInstance::GroupId),
                      service::storage::Col("driverType", &DriverInstance::DriverType),
                      service::storage::Col("IsDriverTemplate", &DriverInstance::IsDriverTemplate),
                      service::storage::Col("runMode", &DriverInstance::RunMode),
                      service::storage::Col("userId", &DriverInstance::UserId),
                      service::storage::Col("disable", &DriverInstance::Disable),
                      service::storage::Col("device", &DriverInstance::Device),
                      service::storage::Col("template", &DriverInstance::Template),
                      service::storage::Col("distributed", &DriverInstance::Distributed),
                      service::storage::Col("autoReload", &DriverInstance::AutoReload),
                      service::storage::Col("createTime", &DriverInstance::CreateTime));
};

}  // namespace driver::entity
