#pragma once

// Driver events as a row and as their API form. The payload is kept as text with the kind it
// had ("string", "array", "object", "float32", "float64", "bool", "int"), so reading it back
// gives the same JSON value. Plain values.

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"
#include "common/result.h"

#include "service/storage/record.h"
#include "service/storage/schema.h"

namespace driver::entity {

inline constexpr int kEventEmptyCode = 130020008;  // absent record
inline constexpr int kEventFieldCode = 130020010;  // time or unreadable data
inline constexpr int kEventTableDataIdCode = 130020011;
inline constexpr int kEventDataTypeCode = 130020012;

// Row of "driver_event".
struct DriverEvent {
  std::string id;
  std::string event;
  std::string table;
  std::string table_data;  // record id
  std::optional<std::string> data;
  std::optional<std::string> data_type;
  std::optional<std::chrono::system_clock::time_point> time;

  static const service::storage::TableSchema& Table() {
    return service::storage::DriverEventTable();
  }
  static constexpr auto kColumns =
      std::make_tuple(service::storage::Col("id", &DriverEvent::id),
                      service::storage::Col("event", &DriverEvent::event),
                      service::storage::Col("table", &DriverEvent::table),
                      service::storage::Col("tableData", &DriverEvent::table_data),
                      service::storage::Col("data", &DriverEvent::data),
                      service::storage::Col("dataType", &DriverEvent::data_type),
                      service::storage::Col("time", &DriverEvent::time));
};

// API form; members are left out when empty.
struct DriverEventSchema {
  std::string id;
  std::string event;
  common::json::Value table;       // table schema record; only "id" is read
  common::json::Value table_data;  // record; only "id" is read
  common::json::Value data;        // any JSON value
  std::string time;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("id", &DriverEventSchema::id, common::json::kOmitEmpty),
      common::json::Field("event", &DriverEventSchema::event, common::json::kOmitEmpty),
      common::json::Field("table", &DriverEventSchema::table, common::json::kOmitEmpty),
      common::json::Field("tableData", &DriverEventSchema::table_data, common::json::kOmitEmpty),
      common::json::Field("data", &DriverEventSchema::data, common::json::kOmitEmpty),
      common::json::Field("time", &DriverEventSchema::time, common::json::kOmitEmpty));
};

common::Result<DriverEvent> ToEntity(const DriverEventSchema& schema);
// An absent record fails with code 130020008; data that its kind cannot read with 130020010.
common::Result<DriverEventSchema> FromEntity(const DriverEvent* event);

}  // namespace driver::entity
