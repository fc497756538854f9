// The driver management service's program: command line, start-up, signals.

#include <string>

#include <CLI/CLI.hpp>

#include "common/context.h"

#include "service/lifecycle/run.h"
#include "service/logger/logger.h"

#include "driver/app/app.h"
#include "driver/config/config.h"

namespace {
constexpr const char* kVersion = SVC_VERSION;
}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: termination signals queue up until start-up has finished.
  service::lifecycle::BlockTerminationSignals();
  service::logger::SetVersion(kVersion);
  const common::Context root = common::Context().WithTag("__main__");

  CLI::App app{"Kelvra平台驱动管理服务", "driver"};
  std::string config_file = "./configs/config.yaml";
  app.add_option("-c,--conf", config_file, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  app.set_version_flag("--version", kVersion);
  CLI11_PARSE(app, argc, argv);

  // Run returns only when start-up fails; otherwise the process exits inside it.
  auto status = service::lifecycle::Run(root, [&] {
    return driver::app::Init(
        root, {driver::app::SetConfigFile(config_file), driver::app::SetVersion(kVersion)});
  });
  driver::config::PrintStartupError(status.error().Error());
  service::logger::WithContext(root).Errorf("%s", status.error().Error());
  return 0;
}
