#pragma once

// Child processes for tests that run a program for real: spawn with extra environment and
// captured output, send signals, wait with a bound.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildProcess {
  pid_t pid = -1;
  std::string stdout_path;
  std::string stderr_path;
};

// Starts `argv` in `cwd` with the process environment plus `env` (name=value pairs).
ChildProcess Spawn(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env);

// Waits for the child; the exit status (0-255), 128+signal when killed by a signal, or nullopt
// after `timeout` (the child is then killed).
std::optional<int> WaitExit(const ChildProcess& child, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
// Waits until `path` contains `text` (bounded).
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout);

}  // namespace testsupport
