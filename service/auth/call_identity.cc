/*
 * Reads the caller's project and token from a context's incoming gRPC metadata, taking the first
 * value of each key. Also builds contexts with replaced incoming metadata, which CheckGrpcToken
 * uses to hand a handler an exchanged token.
 */
#include "service/auth/call_identity.h"

#include <cctype>
#include <utility>

namespace service::auth {
namespace {

std::string FirstValue(const common::Context::Metadata& metadata, const std::string& key) {
  // lower_bound, not find: find may return any of several equal keys, and the first wins.
  auto it = metadata.lower_bound(key);
  // A missing key yields an empty string rather than an error.
  return it == metadata.end() || it->first != key ? std::string() : it->second;
}

std::string Lower(std::string text) {
  // Cast to unsigned char first, because std::tolower is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

common::Result<CallIdentity> GetMetaData(const common::Context& ctx) {
  const auto* metadata = ctx.IncomingMetadata();
  if (metadata == nullptr) return common::PlainError(kNoMetadata);
  return CallIdentity{FirstValue(*metadata, kMetadataProject),
                      FirstValue(*metadata, kMetadataAuthorization)};
}

common::Context GetGrpcInContext(const common::Context& ctx,
                                 const std::map<std::string, std::string>& metadata) {
  common::Context::Metadata incoming;
  // Keys are lower-cased because FirstValue looks up the lower-case names exactly.
  for (const auto& [key, value] : metadata) incoming.emplace(Lower(key), value);
  return ctx.WithIncomingMetadata(std::move(incoming));
}

}  // namespace service::auth
