#pragma once

// Start-up of the driver management service: configuration, logging, the object graph and the
// servers, in that order, returning one clean-up that releases everything in reverse order.
// Runs on the main thread, once.

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace driver::app {

struct Options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(Options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Loads the configuration (a failure ends the process with status 1), writes the start line,
// configures the logger and builds the object graph. An error is returned at once; the caller
// ends the process.
common::Result<std::function<void()>> Init(const common::Context& ctx,
                                           const std::vector<Option>& options);

// "服务启动，运行模式：%s，版本号：%s，进程号：%d"
inline constexpr const char* kStartLine = "服务启动，运行模式：%s，版本号：%s，进程号：%d";

}  // namespace driver::app
