#pragma once

// The host's HTTP middlewares (trace id, CORS, gzip). Each returns a Handler that calls Next().

#include <string>
#include <vector>

#include "service/config/config.h"
#include "service/http/router.h"

namespace service::http {

// Gives every request under `prefix` a trace id ("X-Request-Id" or a new one), puts it into the
// request context for the log, and answers it in "X-Trace-Id". Other paths pass unchanged.
Handler TraceMiddleware(std::string prefix);

// Cross-origin answers for the configured origins, methods and headers; preflight requests are
// answered 204 at once, requests from origins not allowed get 403.
Handler CorsMiddleware(const config::CORSConfig& config);

// Compresses answers (level 9) for clients that accept gzip, except for request paths ending in
// one of the excluded extensions or starting with one of the excluded paths.
Handler GzipMiddleware(const config::GZIPConfig& config);

// gzip of `data` at the given level (exposed for tests).
std::string GzipCompress(const std::string& data, int level);
std::string GzipDecompress(const std::string& data);

}  // namespace service::http
