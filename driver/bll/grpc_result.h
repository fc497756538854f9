#pragma once

// grpcResult: the JSON envelope a driver answers every stream request with. "code" 200 means
// success (a missing code reads as 0, a failure); "error" explains a failure; "result" is the
// answer, with every number carried as a double, the way the drivers' peers read it.

#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/result.h"

namespace driver::bll {

inline constexpr int kGrpcResultOk = 200;

struct grpcResult {  // NOLINT(readability-identifier-naming): the platform's name
  int Code = 0;
  std::string Error;
  common::json::Value Result;

  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("code", &grpcResult::Code),
                      common::json::Field("error", &grpcResult::Error),
                      common::json::Field("result", &grpcResult::Result));
};

// Decodes an envelope; fails with the decoder's text when `bytes` is not a JSON object of that
// shape.
common::Result<grpcResult> DecodeGrpcResult(std::string_view bytes);

}  // namespace driver::bll
