/*
 * Assembles and starts the service's HTTP and gRPC servers and registers the instance in etcd.
 * InitApp checks the config and builds the router, with the runtime endpoints ahead of the
 * middleware, and builds the gRPC unary chain. It then listens, starts both servers, registers
 * with a 10-second deadline and returns a clean-up closure. Everything it creates lives in one
 * shared Running that only the closure keeps alive. A start-up failure stops the servers at once
 * and returns the error.
 */
#include "service/app/app.h"

#include <filesystem>

#include "common/ids.h"

#include "service/app/endpoints.h"
#include "service/app/registrar.h"
#include "service/executor/thread_pool.h"
#include "service/grpc/unary_error.h"
#include "service/http/i18n_middleware.h"
#include "service/http/middleware.h"
#include "service/http/respond.h"
#include "service/http/server.h"
#include "service/http/swagger.h"
#include "service/logger/logger.h"

namespace service::app {

common::Result<std::string> ValidateRunMode(const std::string& mode) {
  // An empty mode becomes "debug"; any value other than the three accepted modes is an error
  // naming it.
  if (mode.empty()) return std::string("debug");
  if (mode == "debug" || mode == "release" || mode == "test") return mode;
  return common::Errorf("gin mode unknown: %s (available mode: debug release test)", mode);
}

namespace {

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload never throws: an empty path or a filesystem error gives false.
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Everything the running application owns; destroyed after the clean-up has stopped it.
struct Running {
  std::unique_ptr<http::Router> router;
  std::unique_ptr<executor::ThreadPool> workers;
  std::unique_ptr<http::Server> http_server;
  std::shared_ptr<const grpcserver::UnaryChain> chain;
  std::unique_ptr<grpcserver::GrpcServer> grpc_server;
  std::unique_ptr<Registrar> registrar;
};

}  // namespace

common::Result<std::function<void()>> InitApp(etcd::ClientSharedPtr etcd, Http http, Grpc grpc,
                                              const config::Config& config, AppOptions options) {
  if (config.ServerName.empty()) return common::PlainError("服务名为空");
  SVC_ASSIGN_OR_RETURN(std::string mode, ValidateRunMode(config.RunMode));
  (void)mode;
  const bool has_locales = DirectoryExists(config.LocaleDir);
  auto running = std::make_shared<Running>();

  // HTTP: the runtime endpoints first, so they carry no middleware.
  running->router = std::make_unique<http::Router>();
  http::Router& router = *running->router;
  // The prefix for tracing defaults to "/driver" when no router is given.
  std::string prefix = http.Router != nullptr ? http.Router->Prefixes() : "/driver";
  http::RuntimeInfo runtime;
  runtime.version = options.version;
  runtime.open_streams = options.open_streams;
  std::weak_ptr<Running> weak_running = running;
  // The weak capture keeps this callback from holding Running alive. It reports 0 once Running is
  // gone or before the HTTP server exists.
  runtime.open_connections = [weak_running]() -> int64_t {
    auto r = weak_running.lock();
    return r && r->http_server ? r->http_server->open_connections() : 0;
  };
  http::RegisterRuntimeEndpoints(router, runtime);
  // Middleware runs in this order: trace, recovery, i18n, CORS, the caller's middlewares, then
  // gzip.
  router.Use(http::TraceMiddleware(prefix));
  router.Use(http::RecoveryMiddleware());
  if (has_locales) {
    SVC_ASSIGN_OR_RETURN(auto i18n, http::I18nLocalize(config.LocaleDir));
    router.Use(std::move(i18n));
  }
  if (config.CORS.Enable) router.Use(http::CorsMiddleware(config.CORS));
  for (auto& m : http.middlewares) router.Use(std::move(m));
  if (config.GZIP.Enable) router.Use(http::GzipMiddleware(config.GZIP));
  router.NoRoute(http::NoRouteHandler());
  // Route registration's status is discarded, so a failed Register does not stop start-up.
  if (http.Router != nullptr) (void)http.Router->Register(router);
  if (config.Swagger) http::RegisterSwagger(router);

  running->workers = std::make_unique<executor::ThreadPool>("http", options.http_workers);
  http::ServerOptions http_options;
  http_options.host = config.Server.HTTP.Host;
  http_options.port = config.Server.HTTP.Port;
  http_options.request_timeout = std::chrono::seconds(config.Server.HTTP.Timeout);
  http_options.io_threads = options.http_io_threads;
  // The server is built on the router and the pool, both owned by Running.
  running->http_server = std::make_unique<http::Server>(router, *running->workers, http_options);

  // gRPC: the given middlewares (the token check), recovery, then the error translation.
  auto chain = std::make_shared<grpcserver::UnaryChain>();
  // The caller's middlewares are added first, so they wrap recovery and the error translation.
  for (auto& m : grpc.middlewares) chain->Add(std::move(m));
  chain->Add(grpcserver::RecoveryUnaryMiddleware());
  if (has_locales) {
    SVC_ASSIGN_OR_RETURN(auto unary_error, grpcserver::UnaryError(config.LocaleDir));
    chain->Add(std::move(unary_error));
  }
  running->chain = chain;
  running->grpc_server = std::make_unique<grpcserver::GrpcServer>(grpcserver::GrpcServerOptions{
      config.Server.GRPC.Host, config.Server.GRPC.Port, config.Server.GRPC.Limit});
  if (grpc.Router != nullptr) grpc.Router->Register(*running->grpc_server, running->chain);

  running->registrar = std::make_unique<Registrar>(etcd, config.Endpoints);

  // Start: listeners, servers, registration.
  auto fail = [&](const common::Error& cause) -> common::Error {
    logger::Errorf("failed to server: %s", cause.Error());
    if (running->http_server) running->http_server->Stop(std::chrono::milliseconds(0));
    if (running->grpc_server) running->grpc_server->Stop(std::chrono::milliseconds(0));
    return cause;
  };
  // Listening comes first, so a bind failure returns before anything serves.
  if (auto s = running->http_server->Listen(); !s.ok()) return fail(s.error());
  running->http_server->Start();
  if (auto s = running->grpc_server->Start(); !s.ok()) return fail(s.error());

  auto interfaces = ListInterfaceAddresses();
  ServiceInstance primary;
  primary.id = common::NewUUIDv1();
  primary.name = config.ServerName;
  primary.metadata = config.Server.Metadata;
  // Each endpoint advertises a host picked from the interfaces and the port that the server
  // reports.
  primary.endpoints = {EndpointURL("http", AdvertiseHost(config.Server.HTTP.Host, interfaces),
                                   running->http_server->port()),
                       EndpointURL("grpc", AdvertiseHost(config.Server.GRPC.Host, interfaces),
                                   running->grpc_server->port())};
  auto registered = running->registrar->Register(
      common::Context().WithTimeout(std::chrono::seconds(10)), primary);
  if (!registered.ok()) return fail(registered.error());
  logger::Infof("HTTP 服务监听 %s, gRPC 服务监听 %s", running->http_server->address(),
                running->grpc_server->address());

  // The closure owns running, so the servers, pool and registrar live until it is destroyed. It
  // deregisters first so that discovery stops before the servers stop. The workers stop last, once
  // neither server submits work.
  return std::function<void()>([running] {
    auto deregistered =
        running->registrar->Deregister(common::Context().WithTimeout(std::chrono::seconds(10)));
    if (!deregistered.ok()) logger::Errorf("服务注销失败: %s", deregistered.error().Error());
    running->http_server->Stop(std::chrono::seconds(10));
    running->grpc_server->Stop(std::chrono::seconds(10));
    running->workers->Stop();
  });
}

}  // namespace service::app
