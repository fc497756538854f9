/*
 * Decodes a driver's JSON reply envelope, then rewrites every integer inside its result, at any
 * depth, as a double, so callers only ever see floating-point numbers.
 */
#include "driver/bll/grpc_result.h"

namespace driver::bll {

namespace {

void NumbersToDouble(common::json::Value& value) {
  if (value.is_number_integer()) {
    // Non-negative integers are read as uint64_t so that values above the int64 range keep their
    // magnitude.
    value = static_cast<double>(value.is_number_unsigned() ? value.get<uint64_t>()
                                                           : value.get<int64_t>());
  } else if (value.is_structured()) {
    for (auto& child : value) NumbersToDouble(child);
  }
}

}  // namespace

common::Result<grpcResult> DecodeGrpcResult(std::string_view bytes) {
  grpcResult out;
  SVC_RETURN_IF_ERROR(common::json::Unmarshal(bytes, out));
  NumbersToDouble(out.Result);
  return out;
}

}  // namespace driver::bll
