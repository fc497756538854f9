#pragma once

// The application host: builds the HTTP and gRPC servers with their middleware chains, starts
// them, registers the instance in etcd and returns the clean-up that deregisters and stops.
// Called once at start-up on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

#include "service/config/config.h"
#include "service/etcd/client.h"
#include "service/grpc/server.h"
#include "service/grpc/unary_chain.h"
#include "service/http/router.h"
#include "service/http/runtime_endpoints.h"

namespace service::app {

// The service's HTTP routes.
class IRouter {
 public:
  virtual ~IRouter() = default;
  // The route prefix ("/driver").
  virtual std::string Prefixes() const = 0;
  virtual common::Status Register(http::Router& router) = 0;
};

// The service's gRPC services; unary handlers run through `chain`.
class GrpcIRouter {
 public:
  virtual ~GrpcIRouter() = default;
  virtual void Register(grpcserver::GrpcServer& server,
                        std::shared_ptr<const grpcserver::UnaryChain> chain) = 0;
};

struct Http {
  IRouter* Router = nullptr;
  std::vector<http::Handler> middlewares;  // after CORS, before gzip
};

struct Grpc {
  GrpcIRouter* Router = nullptr;
  std::vector<grpcserver::UnaryMiddleware> middlewares;  // outermost
};

struct AppOptions {
  std::string version;
  size_t http_io_threads = 2;
  // Handlers block on the database, the platform and driver round trips.
  size_t http_workers = 64;
  // Driver streams open now, for the runtime endpoints.
  std::function<int64_t()> open_streams;
  // Called when serving or registering fails after start-up returned (the process must end).
  std::function<void(const common::Error&)> on_fatal;
};

// "服务名为空" when ServerName is empty; an unknown RunMode names the value and the accepted
// modes. Listens, serves, registers (10-second deadline); a failure there is returned. The
// clean-up deregisters (10 seconds) and stops both servers gracefully (10 seconds each).
common::Result<std::function<void()>> InitApp(etcd::ClientSharedPtr etcd, Http http, Grpc grpc,
                                              const config::Config& config,
                                              AppOptions options = {});

// Accepted run modes: "debug", "release", "test"; empty means "debug".
common::Result<std::string> ValidateRunMode(const std::string& mode);

}  // namespace service::app
