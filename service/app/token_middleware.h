#pragma once

// The token middlewares of the two servers, over the authenticator.

#include <string>
#include <vector>

#include "service/auth/auther.h"
#include "service/auth/grpc_token.h"
#include "service/grpc/unary_chain.h"
#include "service/http/router.h"

namespace service::app {

// HTTP: requests without a token pass; a bad token is answered with its error; a
// platform-manager token is exchanged for a project token of `root_user`, which replaces the
// request's "Authorization" header. The authenticator must outlive the router.
http::Handler HttpTokenMiddleware(const auth::Auther& auther, std::string root_user);

// gRPC unary calls: calls matching a skip rule pass; the others need a valid token (see
// auth::CheckGrpcToken). A failure fails the call with the error's text.
grpcserver::UnaryMiddleware GrpcTokenMiddleware(const auth::Auther& auther, std::string root_user,
                                                std::vector<auth::GrpcSkipper> skippers);

}  // namespace service::app
