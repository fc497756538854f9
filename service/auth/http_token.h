#pragma once

// How an HTTP request names its token and project, and the token step of the HTTP token
// middleware, as pure functions the server's middleware and handlers call. Safe from any thread;
// CheckHttpToken and ExchangeSpmToken may block on the revocation store.

#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"

#include "service/auth/auther.h"

namespace service::auth {

inline constexpr const char* kDefaultProject = "default";

// The token of a request. A non-empty "Authorization" header decides alone: "Bearer <token>"
// gives the token, any other form gives none. Without the header the "token" query parameter is
// used, with a leading "Bearer " removed.
std::string ExtractHttpToken(std::string_view authorization_header, std::string_view query_token);

// The "x-request-project" header, else the query parameter of that name, else "default".
std::string ProjectFromRequest(std::string_view header_project, std::string_view query_project);

// Issues a project token of `root_user` for `project_id` and returns the "Authorization" value
// that carries it ("Bearer <token>").
common::Result<std::string> ExchangeSpmToken(const common::Context& ctx, const Auther& auther,
                                             std::string_view root_user,
                                             std::string_view project_id);

// The token step of the HTTP middleware. No token: nothing to do (handlers that need a user
// refuse the request themselves). A token that fails verification: the error to answer with. An
// "spm" token: the "Authorization" value that replaces the request's header. Any other token:
// nothing to do.
common::Result<std::optional<std::string>> CheckHttpToken(const common::Context& ctx,
                                                          const Auther& auther,
                                                          std::string_view root_user,
                                                          std::string_view project_id,
                                                          std::string_view token);

}  // namespace service::auth
