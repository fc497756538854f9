#pragma once

// How the configured etcd endpoints become one gRPC channel target. Pure functions apart from the
// name lookup of ChannelTarget; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace service::etcd::internal {

// "host:port" of an endpoint written as host:port or http://host:port (a trailing "/" is
// dropped). Other schemes fail: the client speaks plaintext only.
common::Result<std::string> NormalizeEndpoint(std::string_view endpoint);

// One endpoint: "dns:///host:port", so gRPC resolves it and follows address changes. Several: an
// "ipv4:" (or, when no endpoint has an IPv4 address, "ipv6:") list of every address they resolve
// to now, in endpoint order, which the channel tries in turn.
common::Result<std::string> ChannelTarget(const std::vector<std::string>& endpoints);

}  // namespace service::etcd::internal
