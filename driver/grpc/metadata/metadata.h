#pragma once

// The connection metadata of a driver stream: which project, driver type, driver name and
// service id the driver service speaks for. Drivers send each value as hexadecimal digits of its
// UTF-8 bytes so names in any script survive the metadata channel. Pure functions; safe from any
// thread.

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace driver::metadata {

inline constexpr const char* kKeyProjectId = "projectId";
inline constexpr const char* kKeyDriverId = "driverId";
inline constexpr const char* kKeyDriverName = "driverName";
inline constexpr const char* kKeyServiceId = "serviceId";

inline constexpr const char* kNoMetadata = "无法获取元数据";
inline constexpr const char* kEmptyProjectId = "项目id为空";
inline constexpr const char* kEmptyDriverId = "驱动id为空";
inline constexpr const char* kEmptyServiceId = "服务id为空";

struct MetaData {
  std::string ProjectId;
  std::string DriverId;
  std::string DriverName;
  std::string ServiceId;

  bool operator==(const MetaData&) const = default;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("projectId", &MetaData::ProjectId),
                      common::json::Field("driverId", &MetaData::DriverId),
                      common::json::Field("driverName", &MetaData::DriverName),
                      common::json::Field("serviceId", &MetaData::ServiceId));
};

// Why a stream was refused: the gRPC status it ends with.
struct RefusedStream {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;

  grpc::Status ToStatus() const { return grpc::Status(code, message); }
};

using MetaDataResult = std::variant<MetaData, RefusedStream>;

// Incoming metadata with lower-case keys, each key's values in arrival order.
using IncomingMetadata = std::multimap<std::string, std::string>;

// Reads the four entries from `incoming` (nullptr: the call carried no metadata). Keys match in
// any letter case; only a key's first value counts; an absent "driverName" reads as empty.
MetaDataResult GetMetaData(const IncomingMetadata* incoming);

// The same over a server call's metadata. gRPC's own entries (user-agent, "grpc-" keys, ...)
// do not count as metadata, so a call that carries nothing of its caller's reads as none.
MetaDataResult GetMetaData(const std::multimap<grpc::string_ref, grpc::string_ref>& client);

// Hexadecimal text to bytes, either letter case. Errors read like "encoding/hex: odd length hex
// string" and "encoding/hex: invalid byte: U+0067 'g'", the texts drivers' own tooling shows.
common::Result<std::string> DecodeHex(std::string_view text);
// Bytes to lower-case hexadecimal text.
std::string EncodeHex(std::string_view bytes);

}  // namespace driver::metadata

// "%+v" of the record in log lines: {ProjectId:p DriverId:d DriverName:n ServiceId:s}.
template <>
struct fmt::formatter<driver::metadata::MetaData> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const driver::metadata::MetaData& m, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}",
                          m.ProjectId, m.DriverId, m.DriverName, m.ServiceId);
  }
};
