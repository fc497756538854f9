#pragma once

// Instruct logs (progress lines of a run, keyed by its serial number), the relations between
// instructs and serial numbers, and the log's API form. Plain values.

#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"

#include "service/storage/record.h"
#include "service/storage/schema.h"

namespace driver::entity {

using TimePoint = std::chrono::system_clock::time_point;

// Row of "driver_instruct_log".
struct DriverInstructLog {
  std::string id;
  std::string type;  // "驱动" for lines reported by a driver
  std::string serial_no;
  std::string status;
  std::optional<std::string> desc;
  std::optional<TimePoint> time;

  static const service::storage::TableSchema& Table() {
    return service::storage::DriverInstructLogTable();
  }
  static constexpr auto kColumns =
      std::make_tuple(service::storage::Col("id", &DriverInstructLog::id),
                      service::storage::Col("type", &DriverInstructLog::type),
                      service::storage::Col("serialNo", &DriverInstructLog::serial_no),
                      service::storage::Col("status", &DriverInstructLog::status),
                      service::storage::Col("desc", &DriverInstructLog::desc),
                      service::storage::Col("time", &DriverInstructLog::time));
};

// Row of "driver_instruct_relations": a serial number used for an instruct.
struct DriverInstructRelation {
  std::string id;
  std::string instruct_id;
  std::string serial_no;

  static const service::storage::TableSchema& Table() {
    return service::storage::DriverInstructRelationsTable();
  }
  static constexpr auto kColumns =
      std::make_tuple(service::storage::Col("id", &DriverInstructRelation::id),
                      service::storage::Col("instructid", &DriverInstructRelation::instruct_id),
                      service::storage::Col("serialNo", &DriverInstructRelation::serial_no));
};

// API form of an instruct log; every member is text and left out when empty.
struct DriverInstructLogSchema {
  std::string id;
  std::string type;
  std::string serial_no;
  std::string status;
  std::string desc;
  std::string time;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("id", &DriverInstructLogSchema::id, common::json::kOmitEmpty),
      common::json::Field("type", &DriverInstructLogSchema::type, common::json::kOmitEmpty),
      common::json::Field("serialNo", &DriverInstructLogSchema::serial_no,
                          common::json::kOmitEmpty),
      common::json::Field("status", &DriverInstructLogSchema::status, common::json::kOmitEmpty),
      common::json::Field("desc", &DriverInstructLogSchema::desc, common::json::kOmitEmpty),
      common::json::Field("time", &DriverInstructLogSchema::time, common::json::kOmitEmpty));
};

// Form to record. A time that cannot be read is left absent (no error).
DriverInstructLog ToEntity(const DriverInstructLogSchema& schema);
// Record to form; an absent record gives an empty form.
DriverInstructLogSchema FromEntity(const DriverInstructLog* log);

}  // namespace driver::entity
