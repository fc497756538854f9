/*
 * Pulls the bearer token and project out of an HTTP request and decides what the token middleware
 * does with them. No token, or a verified non-spm token, leaves the request as it is. An spm token
 * is exchanged for a project token of the root user, and a failed verification is the error.
 */
#include "service/auth/http_token.h"

namespace service::auth {
namespace {
constexpr std::string_view kBearerPrefix = "Bearer ";
}  // namespace

std::string ExtractHttpToken(std::string_view authorization_header, std::string_view query_token) {
  if (!authorization_header.empty()) {
    // The header wins whenever it is present: a non-empty header without the "Bearer " prefix
    // yields no token, and the query is not consulted. E.g. "Bearer abc" gives "abc", while "Basic
    // abc" gives "".
    if (!authorization_header.starts_with(kBearerPrefix)) return {};
    return std::string(authorization_header.substr(kBearerPrefix.size()));
  }
  // The query token's prefix is optional: "Bearer abc" and "abc" both give "abc".
  if (query_token.starts_with(kBearerPrefix)) query_token.remove_prefix(kBearerPrefix.size());
  return std::string(query_token);
}

std::string ProjectFromRequest(std::string_view header_project, std::string_view query_project) {
  if (!header_project.empty()) return std::string(header_project);
  if (!query_project.empty()) return std::string(query_project);
  // When neither source is set, kDefaultProject is used.
  return kDefaultProject;
}

common::Result<std::string> ExchangeSpmToken(const common::Context& ctx, const Auther& auther,
                                             std::string_view root_user,
                                             std::string_view project_id) {
  SVC_ASSIGN_OR_RETURN(TokenInfo info,
                       auther.GenerateToken(ctx, kTokenTypeProject, project_id, root_user));
  // Formed as "Bearer <token>", ready to stand as an Authorization header value.
  return info.TokenType + " " + info.AccessToken;
}

common::Result<std::optional<std::string>> CheckHttpToken(const common::Context& ctx,
                                                          const Auther& auther,
                                                          std::string_view root_user,
                                                          std::string_view project_id,
                                                          std::string_view token) {
  // No token means nothing to exchange, and no error.
  if (token.empty()) return std::optional<std::string>();
  SVC_ASSIGN_OR_RETURN(TokenIdentity identity, auther.ParseUserID(ctx, token));
  // A valid token of any other type passes unchanged, with no check of its project.
  if (identity.Custom.TokenType != kTokenTypeSpm) return std::optional<std::string>();
  SVC_ASSIGN_OR_RETURN(std::string header, ExchangeSpmToken(ctx, auther, root_user, project_id));
  return std::optional<std::string>(std::move(header));
}

}  // namespace service::auth
