/*
 * Carries time points through JSON as binary values tagged with kTimeSubtype. TimeValue stores the
 * nanoseconds since the epoch as eight bytes in the machine's byte order, and AsTime reads them
 * back only from a binary value with that subtype and that size.
 */
#include "service/storage/query_option.h"

#include <cstring>

namespace service::storage {

namespace {
// 't' for time: the subtype marking our time values among binary JSON values.
constexpr uint64_t kTimeSubtype = 0x74;
}  // namespace

common::json::Value TimeValue(TimePoint t) {
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::vector<uint8_t> bytes(sizeof(nanos));
  std::memcpy(bytes.data(), &nanos, sizeof(nanos));
  return common::json::Value::binary(std::move(bytes), kTimeSubtype);
}

std::optional<TimePoint> AsTime(const common::json::Value& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kTimeSubtype || bin.size() != sizeof(int64_t)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  std::memcpy(&nanos, bin.data(), sizeof(nanos));
  // The duration_cast truncates when TimePoint ticks more coarsely than nanoseconds.
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace service::storage
