/*
 * Adapts the auth token checks to the two servers' middleware shapes. The HTTP handler extracts
 * project and token from the request and lets CheckHttpToken decide. The gRPC interceptor lets
 * CheckGrpcToken produce the context the next handler sees. Both capture the authenticator by
 * reference.
 */
#include "service/app/token_middleware.h"

#include "service/auth/http_token.h"
#include "service/http/respond.h"

namespace service::app {

http::Handler HttpTokenMiddleware(const auth::Auther& auther, std::string root_user) {
  return [&auther, root_user = std::move(root_user)](http::Ctx& c) {
    std::string project =
        auth::ProjectFromRequest(c.Header("x-request-project"), c.Query("x-request-project"));
    std::string token = auth::ExtractHttpToken(c.Header("Authorization"), c.Query("token"));
    if (token.empty()) {
      c.Next();
      return;
    }
    // Validates the token and, for an spm token, exchanges it for a project token in `project`.
    auto checked = auth::CheckHttpToken(c.context(), auther, root_user, project, token);
    if (!checked.ok()) {
      // c.Next() is not called, so the chain stops after the error response.
      http::ResError(c, checked.error());
      return;
    }
    // The header carries "Bearer <new token>", so later handlers see the exchanged project token.
    if (checked->has_value()) c.request().headers.Set("Authorization", **checked);
    c.Next();
  };
}

grpcserver::UnaryMiddleware GrpcTokenMiddleware(const auth::Auther& auther, std::string root_user,
                                                std::vector<auth::GrpcSkipper> skippers) {
  return [&auther, root_user = std::move(root_user), skippers = std::move(skippers)](
             grpcserver::UnaryCall& call, const grpcserver::UnaryNext& next) -> common::Status {
    // call.context is overwritten with the checked context before the next handler runs; an error
    // returns without calling next.
    SVC_ASSIGN_OR_RETURN(call.context, auth::CheckGrpcToken(auther, root_user, call.full_method,
                                                            call.context, skippers));
    return next(call);
  };
}

}  // namespace service::app
