// The driver management service's program: command line, configuration and logging. The
// servers and the process lifecycle are wired in here as they are built.

#include <unistd.h>

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "service/logger/logger.h"

#include "driver/config/config.h"

namespace {

constexpr const char* kVersion = SVC_VERSION;
constexpr const char* kStartLine = "服务启动，运行模式：%s，版本号：%s，进程号：%d";

}  // namespace

int main(int argc, char** argv) {
  service::logger::SetVersion(kVersion);

  CLI::App app{"Kelvra平台驱动管理服务", "driver"};
  std::string config_file = "./configs/config.yaml";
  app.add_option("-c,--conf", config_file, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  app.set_version_flag("--version", kVersion);
  CLI11_PARSE(app, argc, argv);

  driver::config::MustLoad(config_file);
  driver::config::PrintWithJSON();
  const driver::config::Config& config = driver::config::Get();

  // Logging is not configured yet, so this line always goes to standard error at info level.
  service::logger::Infof(kStartLine, config.App.RunMode, kVersion, static_cast<int>(getpid()));

  auto close_logger = service::logger::NewLogger(config.App.Log);
  if (!close_logger.ok()) {
    driver::config::PrintStartupError(close_logger.error().Error());
    return 0;
  }

  std::cout << "driver: the HTTP and gRPC servers are not built yet; exiting" << std::endl;
  if (*close_logger) (*close_logger)();
  return 0;
}
