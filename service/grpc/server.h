#pragma once

// GrpcServer: the gRPC server of the service, with message limits, the standard health service
// and server reflection. Services are registered through a callback before the server starts
// (they must outlive it). Unary middlewares are applied by the services through UnaryChain.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace service::grpcserver {

struct GrpcServerOptions {
  std::string host;       // empty listens on every address
  int64_t port = 0;       // 0 picks a free port
  int64_t limit_mib = 0;  // largest message each way; 0 means 16 MiB
};

class GrpcServer {
 public:
  explicit GrpcServer(GrpcServerOptions options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Adds a service; call before Start(). The service must outlive the server.
  void AddService(grpc::Service* service);

  // Binds and starts serving; fails with the cause when the address cannot be used.
  common::Status Start();
  int port() const { return port_; }
  std::string address() const;
  // Graceful stop: waits up to `grace` for calls in flight, then cancels the rest.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // The largest message in bytes for a limit in MiB (0 means 16).
  static int MessageLimitBytes(int64_t limit_mib);

 private:
  GrpcServerOptions options_;
  std::vector<grpc::Service*> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace service::grpcserver
