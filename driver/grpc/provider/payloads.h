#pragma once

// The JSON payloads drivers send in `data` of driver.Request, decoded here before the services
// behind the calls see them. (Until the records of events and instruct logs land in their own
// modules, they are declared here with the keys drivers send.)

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"

namespace driver::provider {

// A device event reported through Event.
struct DriverEvent {
  std::string Table;
  std::string Id;
  std::string EventId;
  std::optional<int64_t> Time;
  common::json::Value Data;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("table", &DriverEvent::Table),
                      common::json::Field("id", &DriverEvent::Id),
                      common::json::Field("eventId", &DriverEvent::EventId),
                      common::json::Field("time", &DriverEvent::Time),
                      common::json::Field("data", &DriverEvent::Data));
};

// A progress line of an instruct reported through CommandLog.
struct Log {
  std::string SerialNo;
  std::string Status;
  std::optional<int64_t> Time;
  std::string Desc;

  static constexpr auto kJsonFields = std::make_tuple(
      common::json::Field("serialNo", &Log::SerialNo), common::json::Field("status", &Log::Status),
      common::json::Field("time", &Log::Time), common::json::Field("desc", &Log::Desc));
};

// A record update reported through UpdateTableData; `Data` is a JSON object (or null).
struct DriverTableData {
  std::string Table;
  std::string Id;
  common::json::Value Data;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("table", &DriverTableData::Table),
                      common::json::Field("id", &DriverTableData::Id),
                      common::json::Field("data", &DriverTableData::Data));
};

}  // namespace driver::provider
