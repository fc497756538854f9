#pragma once

// Instructs: every command or data-point write sent to a driver, as a row and as its API form.
// Plain values.

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"

#include "service/storage/record.h"
#include "service/storage/schema.h"

#include "driver/entity/driver_instruct_log.h"

namespace driver::entity {

// Error codes of instruct forms.
inline constexpr int kInstructEmptyCode = 130040008;       // Create of an absent record
inline constexpr int kInstructTimeFilterCode = 130040009;  // Query with an unreadable time bound
inline constexpr int kInstructFieldCode = 130040010;       // time, command, tag, tableData
inline constexpr int kInstructTableDataIdCode = 130040011;
inline constexpr int kInstructFromEmptyCode = 130040012;

// Row of "driver_instruct".
struct DriverInstruct {
  std::string id;
  std::string user;
  std::optional<std::string> table;
  std::optional<std::string> table_data;  // JSON array of record ids
  std::optional<std::string> command;     // JSON of the command request
  std::optional<std::string> tag;         // JSON of the data-point write
  std::optional<TimePoint> time;

  static const service::storage::TableSchema& Table() {
    return service::storage::DriverInstructTable();
  }
  static constexpr auto kColumns =
      std::make_tuple(service::storage::Col("id", &DriverInstruct::id),
                      service::storage::Col("user", &DriverInstruct::user),
                      service::storage::Col("table", &DriverInstruct::table),
                      service::storage::Col("tableData", &DriverInstruct::table_data),
                      service::storage::Col("command", &DriverInstruct::command),
                      service::storage::Col("tag", &DriverInstruct::tag),
                      service::storage::Col("time", &DriverInstruct::time));
};

// API form. "table" is always written (null when absent); other members are left out when empty.
struct DriverInstructSchema {
  std::string id;
  common::json::Value user;        // the platform's user record; only "id" is read
  common::json::Value table;       // the platform's table schema; only "id" is read
  common::json::Value table_data;  // array of objects with "id"
  common::json::Value command;
  common::json::Value tag;
  std::vector<DriverInstructLogSchema> logs;
  std::string time;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("id", &DriverInstructSchema::id, common::json::kOmitEmpty),
      common::json::Field("user", &DriverInstructSchema::user, common::json::kOmitEmpty),
      common::json::Field("table", &DriverInstructSchema::table),
      common::json::Field("tableData", &DriverInstructSchema::table_data, common::json::kOmitEmpty),
      common::json::Field("command", &DriverInstructSchema::command, common::json::kOmitEmpty),
      common::json::Field("tag", &DriverInstructSchema::tag, common::json::kOmitEmpty),
      common::json::Field("logs", &DriverInstructSchema::logs, common::json::kOmitEmpty),
      common::json::Field("time", &DriverInstructSchema::time, common::json::kOmitEmpty));
};

common::Result<DriverInstruct> ToEntity(const DriverInstructSchema& schema);
// An absent record fails with code 130040012.
common::Result<DriverInstructSchema> FromEntity(const DriverInstruct* instruct);

}  // namespace driver::entity
