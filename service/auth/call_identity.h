#pragma once

// The caller's identity as a unary gRPC call carries it in its incoming metadata: the project
// ("x-request-project") and the bare token ("authorization"). Pure functions over the request
// context; safe from any thread. Not the driver-stream connection metadata.

#include <map>
#include <string>

#include "common/context.h"
#include "common/result.h"

namespace service::auth {

inline constexpr const char* kMetadataProject = "x-request-project";
inline constexpr const char* kMetadataAuthorization = "authorization";
inline constexpr const char* kNoMetadata = "无法获取元数据";

struct CallIdentity {
  std::string ProjectId;
  std::string Token;
};

// The first value of each key, empty when absent. Fails with kNoMetadata when the context
// carries no incoming metadata at all.
common::Result<CallIdentity> GetMetaData(const common::Context& ctx);

// A context derived from `ctx` whose incoming metadata is exactly `metadata`, keys lower-cased.
common::Context GetGrpcInContext(const common::Context& ctx,
                                 const std::map<std::string, std::string>& metadata);

}  // namespace service::auth
