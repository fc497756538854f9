/*
 * Gates unary gRPC calls: skip rules are tried first, then the token from the incoming metadata is
 * verified and handled by its type. spm tokens are exchanged for a project token of the root user.
 * Project tokens must name the same project as the metadata, and any other type fails.
 */
#include "service/auth/grpc_token.h"

#include <utility>

#include "service/auth/call_identity.h"
#include "service/logger/logger.h"

namespace service::auth {

GrpcSkipper AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](std::string_view full_method) {
    for (const auto& prefix : prefixes) {
      // Plain prefix test, so an empty prefix matches every method.
      if (full_method.starts_with(prefix)) return true;
    }
    return false;
  };
}

common::Result<common::Context> CheckGrpcToken(const Auther& auther, std::string_view root_user,
                                               std::string_view full_method,
                                               const common::Context& ctx,
                                               const std::vector<GrpcSkipper>& skippers) {
  for (const auto& skip : skippers) {
    // Empty skipper functions are ignored instead of being called.
    if (skip && skip(full_method)) return ctx;
  }
  SVC_ASSIGN_OR_RETURN(CallIdentity identity, GetMetaData(ctx));
  if (identity.Token.empty()) return common::PlainError(kNoTokenInMetadata);
  service::logger::WithContext(ctx).Debugf("grpc 请求, 项目: %s", identity.ProjectId);

  SVC_ASSIGN_OR_RETURN(TokenIdentity token, auther.ParseUserID(ctx, identity.Token));
  const std::string& token_type = token.Custom.TokenType;
  if (token_type == kTokenTypeSpm) {
    // The caller's project is used as given, so the new token is scoped to whatever project the
    // metadata names.
    SVC_ASSIGN_OR_RETURN(TokenInfo info, auther.GenerateToken(ctx, kTokenTypeProject,
                                                              identity.ProjectId, root_user));
    // The new metadata holds only these two keys; any other incoming metadata is dropped.
    return GetGrpcInContext(
        ctx, {{kMetadataProject, identity.ProjectId}, {kMetadataAuthorization, info.AccessToken}});
  }
  if (token_type == kTokenTypeProject) {
    if (identity.ProjectId.empty()) return common::PlainError(kNoProjectInMetadata);
    // A project token is accepted only for the project it was issued for.
    if (identity.ProjectId != token.ProjectId) return common::PlainError(kProjectMismatch);
    return ctx;
  }
  return common::PlainError(kUnknownTokenType);
}

}  // namespace service::auth
