// Runs the built `driver` program and checks what an operator sees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs `command` through the shell and collects what it writes to the captured stream.
ProgramRun RunCommand(const std::string& command) {
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), n);
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string Program() { return std::string("'") + DRIVER_PROGRAM + "'"; }

TEST(DriverProgramTest, PrintsItsVersion) {
  ProgramRun run = RunCommand(Program() + " --version 2>&1");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "v4.0.9\n");
}

TEST(DriverProgramTest, MissingConfigurationExitsWithStatus1AndADatedCause) {
  // Only standard error is captured: the cause must go there.
  ProgramRun run = RunCommand(Program() + " -c /nonexistent/driver/config.yaml 2>&1 >/dev/null");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_search(
      run.output, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config local load err, open )"
                             R"(/nonexistent/driver/config\.yaml: No such file or directory\n$)")))
      << run.output;
}

TEST(DriverProgramTest, StartsWithTheExampleConfiguration) {
  // The example reads configuration documents from etcd before anything else.
  const char* etcd = std::getenv("SVC_TEST_ETCD_ENDPOINT");
  if (etcd == nullptr) GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set";
  // Nothing listens on port 1: start-up stops at the Redis ping instead of serving for ever.
  ProgramRun run = RunCommand(std::string("env App.Redis.Addrs=127.0.0.1:1 App.Etcd.Endpoints=") +
                              etcd + " " + Program() + " --conf '" + SVC_EXAMPLE_CONFIG + "' 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              ::testing::HasSubstr("服务启动，运行模式：debug，版本号：v4.0.9，进程号："));
}

}  // namespace
