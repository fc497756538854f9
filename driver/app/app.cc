/*
 * Starts the driver service. Option functions fill Options. The configuration is then loaded from
 * the file through the etcd document reader, the logger is configured and the injector builds the
 * object graph. Token middlewares wrap the HTTP and gRPC routers, and the servers start. Each step
 * that holds resources pushes its clean-up onto a CleanupStack, and on success the stack's Release
 * hands the caller one function for them all.
 */
#include "driver/app/app.h"

#include <unistd.h>

#include <memory>

#include "service/app/app.h"
#include "service/app/token_middleware.h"
#include "service/auth/grpc_token.h"
#include "service/etcd/document_reader.h"
#include "service/lifecycle/cleanup_stack.h"
#include "service/logger/logger.h"

#include "driver/config/config.h"
#include "driver/injector/injector.h"

namespace driver::app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](Options& o) { o.Version = version; };
}

common::Result<std::function<void()>> Init(const common::Context& ctx,
                                           const std::vector<Option>& option_functions) {
  Options options;
  // Options are applied in list order, so a later option overrides an earlier one that sets the
  // same field.
  for (const auto& apply : option_functions) apply(options);

  config::MustLoad(options.ConfigFile, service::etcd::EtcdDocumentReader());
  config::PrintWithJSON();
  const config::Config& cfg = config::Get();

  // The logger is not configured yet: this line goes to standard error in the text form.
  service::logger::Infof(kStartLine, cfg.App.RunMode, options.Version, static_cast<int>(getpid()));

  service::lifecycle::CleanupStack cleanup;
  SVC_ASSIGN_OR_RETURN(auto close_logger, service::logger::NewLogger(cfg.App.Log));
  cleanup.Push("logger", std::move(close_logger));

  SVC_ASSIGN_OR_RETURN(auto built, injector::BuildInjector(cfg));
  std::shared_ptr<injector::Injector> graph = std::move(built.injector);
  // The lambda holds a copy of the graph pointer, so the object graph stays alive until this
  // clean-up runs, which then calls the injector's own release.
  cleanup.Push("injector", [graph, release = std::move(built.cleanup)]() mutable { release(); });

  // Steps 6 and 7: the token middlewares. Driver calls carry no token; only the two command
  // calls of other platform services are checked.
  auto http_token = service::app::HttpTokenMiddleware(*graph->Auth, cfg.App.Root.UserName);
  auto grpc_token = service::app::GrpcTokenMiddleware(
      *graph->Auth, cfg.App.Root.UserName,
      {service::auth::AllowOperationSkipper(
          {"/driver.DriverService/HealthCheck", "/driver.DriverService/Event",
           "/driver.DriverService/CommandLog", "/driver.DriverService/UpdateTableData",
           "/driver.DriverService/SchemaStream", "/driver.DriverService/StartStream",
           "/driver.DriverService/RunStream", "/driver.DriverService/WriteTagStream",
           "/driver.DriverService/BatchRunStream", "/driver.DriverService/DebugStream"})});

  service::app::AppOptions app_options;
  app_options.version = options.Version;
  SVC_ASSIGN_OR_RETURN(
      auto stop_app,
      service::app::InitApp(
          graph->Client, service::app::Http{graph->HttpRouter.get(), {http_token}},
          service::app::Grpc{graph->GrpcRouter.get(), {grpc_token}}, cfg.App, app_options));
  cleanup.Push("app", std::move(stop_app));
  service::logger::WithContext(ctx).Infof("服务已启动: %s", cfg.App.ServerName);
  // Release is called on an rvalue, moving the pushed clean-ups into the returned function.
  return std::move(cleanup).Release();
}

}  // namespace driver::app
