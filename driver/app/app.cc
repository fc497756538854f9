#include "driver/app/app.h"

#include <unistd.h>

#include <memory>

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
  cleanup.Push("injector", [graph, release = std::move(built.cleanup)]() mutable { release(); });

  service::logger::WithContext(ctx).Warnf(
      "HTTP 与 gRPC 服务尚未接入: 当前进程只连接 Redis、etcd、定时任务和数据库");
  return std::move(cleanup).Release();
}

}  // namespace driver::app
