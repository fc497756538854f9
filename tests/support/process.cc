/*
 * Process helpers for tests that run a real program. Spawn forks, redirects the child's stdout and
 * stderr to log files in its working folder, adds environment variables and execs. WaitExit polls
 * the child with WNOHANG until it exits or a deadline passes, then kills and reaps it. WaitForText
 * re-reads a log file through ReadFile until a string appears.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

ChildProcess Spawn(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  ChildProcess child;
  // The log paths are built in the parent, so tests can read the child's logs while it runs.
  child.stdout_path = cwd + "/stdout.log";
  child.stderr_path = cwd + "/stderr.log";
  pid_t pid = fork();
  if (pid == 0) {
    // Exit code 127 is how a failed chdir or exec shows up in WaitExit.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Truncating means each spawn starts with empty logs, even when the folder is reused.
    int out = open(child.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // The overwrite flag lets entries in env replace inherited values.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The test runner may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  child.pid = pid;
  return child;
}

std::optional<int> WaitExit(const ChildProcess& child, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Follows the shell convention: a child killed by SIGKILL (9) reports 128 + 9 = 137.
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // On timeout the child is killed and then reaped, so no zombie is left behind, and the
      // caller gets nullopt.
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  // A missing file yields an empty string, because the unopened buffer supplies no characters.
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole file is re-read every 20 ms, so text that arrives across several writes is still
    // found.
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
