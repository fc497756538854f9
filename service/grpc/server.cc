/*
 * Wraps a grpc::ServerBuilder. Start registers the services gathered by AddService, applies the
 * message limits and keep-alive settings, and records the port that was bound. Stop shuts the
 * server down only once and gives calls in flight until the grace deadline. The destructor stops
 * with zero grace.
 */
#include "service/grpc/server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

#include "common/format.h"

namespace service::grpcserver {

namespace {
std::string HostPort(const std::string& host, int64_t port) {
  std::string h = host.empty() ? "[::]" : host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}
}  // namespace

GrpcServer::GrpcServer(GrpcServerOptions options) : options_(std::move(options)) {}

GrpcServer::~GrpcServer() { Stop(std::chrono::milliseconds(0)); }

void GrpcServer::AddService(grpc::Service* service) { services_.push_back(service); }

int GrpcServer::MessageLimitBytes(int64_t limit_mib) {
  // Example: 0 or a negative limit means 16 MiB, which is 16777216 bytes. A limit of 5000 is cut
  // to 2047, giving 2146435072 bytes, which still fits an int.
  int64_t mib = limit_mib <= 0 ? 16 : limit_mib;
  if (mib > 2047) mib = 2047;  // gRPC's limits are ints
  return static_cast<int>(mib * 1024 * 1024);
}

std::string GrpcServer::address() const { return HostPort(options_.host, port_); }

common::Status GrpcServer::Start() {
  // The health service and reflection plugin are process-wide settings. They are switched on once
  // per process, before any builder is made.
  static const bool kPluginsInstalled = [] {
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    return true;
  }();
  (void)kPluginsInstalled;

  grpc::ServerBuilder builder;
  std::string listen = HostPort(options_.host, options_.port);
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
  int limit = MessageLimitBytes(options_.limit_mib);
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  // Drivers keep streams open for days; keep-alive pings find dead peers.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 60 * 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10 * 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  for (auto* service : services_) builder.RegisterService(service);
  server_ = builder.BuildAndStart();
  // BuildAndStart writes the bound port through &port_ and leaves it at 0 when binding failed, so
  // either sign means no server.
  if (!server_ || port_ == 0) {
    server_.reset();
    return common::Errorf("listen tcp %s: cannot bind the gRPC server", listen);
  }
  return common::OkStatus();
}

void GrpcServer::Stop(std::chrono::milliseconds grace) {
  if (!server_ || stopped_) return;
  stopped_ = true;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
}

}  // namespace service::grpcserver
