#pragma once

// The token check of unary gRPC calls, as a pure function the server's interceptor calls before
// the handler. Streaming calls (the driver link) never pass through it. Safe from any thread;
// may block on the revocation store.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

#include "service/auth/auther.h"

namespace service::auth {

inline constexpr const char* kNoTokenInMetadata = "元数据中无Token认证信息";
inline constexpr const char* kNoProjectInMetadata = "元数据中无项目id信息";
inline constexpr const char* kProjectMismatch = "元数据中项目id与认证中项目id不一致";
inline constexpr const char* kUnknownTokenType = "未知token类型";

// True when the call with this full method name ("/driver.DriverService/Event") needs no token.
using GrpcSkipper = std::function<bool(std::string_view full_method)>;

// Skips every call whose full method name starts with one of `prefixes`.
GrpcSkipper AllowOperationSkipper(std::vector<std::string> prefixes);

// Checks the call's token and returns the context the handler runs with: unchanged for skipped
// calls and project tokens, or, for a platform-manager ("spm") token, a context whose incoming
// metadata is exactly the project and a fresh project token of `root_user`. A failure is the
// error the call fails with (its text becomes the gRPC status message).
common::Result<common::Context> CheckGrpcToken(const Auther& auther, std::string_view root_user,
                                               std::string_view full_method,
                                               const common::Context& ctx,
                                               const std::vector<GrpcSkipper>& skippers);

}  // namespace service::auth
