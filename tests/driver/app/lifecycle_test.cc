// The program's life from start-up to exit, run for real against Redis and etcd.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

// Returns an empty string for unset variables, so SetUp can test them with empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A listener that accepts Redis connections and answers every read with +PONG, the first one
// only after `delay`: start-up blocks on it for that long.
class SlowRedis {
 public:
  // Binds loopback with port 0 so the system picks a free port, then reads the port back with
  // getsockname.
  explicit SlowRedis(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    // Accepting runs on its own thread, so the constructor returns while clients connect.
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowRedis() {
    // Setting stop_ and shutting down the listening socket makes the blocked accept fail, so Serve
    // returns and thread_ joins. Client threads are joined only after that, because Serve may
    // still be adding to clients_.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : clients_) t.join();
  }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.emplace_back([this, c] {
        timeval tv{5, 0};
        // A five-second receive timeout lets each client thread see stop_ even when its peer stays
        // silent.
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        bool first = true;
        while (!stop_ && read(c, buf, sizeof buf) > 0) {
          // Only the first reply waits for delay_; later reads are answered at once.
          if (first) std::this_thread::sleep_for(delay_);
          first = false;
          const char pong[] = "+PONG\r\n";
          if (write(c, pong, sizeof pong - 1) < 0) break;
        }
        close(c);
      });
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> clients_;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = Env("SVC_TEST_REDIS_ADDR");
    etcd_ = Env("SVC_TEST_ETCD_ENDPOINT");
    if (redis_.empty() || etcd_.empty()) {
      GTEST_SKIP() << "SVC_TEST_REDIS_ADDR and SVC_TEST_ETCD_ENDPOINT are not set";
    }
    // The directory name holds the process id and the test name, so separate runs and tests never
    // share files; remove_all clears anything left from an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("lifecycle-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The database path points into nested directories that do not exist yet, and the first test
    // checks that the program creates them.
    config_ = common::json::Value::parse(R"({
      "App": {
        "ServerName": "driver", "RunMode": "test", "EtcdConfig": "/kelvra-test/lifecycle/",
        "Etcd": {"DialTimeout": 3},
        "Log": {"Level": 5, "Format": "text", "Output": "stdout"},
        "Database": {"DBType": "sqlite3", "Sqlite3": {"Path": "./nested/deeper/driver.db"}},
        "Redis": {"Type": "single"},
        "JWTAuth": {"SigningKey": "test-key"}
      }
    })");
    // The Redis address and etcd endpoint from the environment are added to the fixed config.
    config_["App"]["Redis"]["Addrs"] = {redis_};
    config_["App"]["Etcd"]["Endpoints"] = {etcd_};
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  testsupport::ChildProcess Start() {
    // The config is written again on every Start, so changes a test makes to config_ take effect.
    // The child runs in dir_, so the relative config and database paths resolve inside it.
    std::ofstream(dir_ / "config.json") << config_.dump();
    return testsupport::Spawn({DRIVER_BINARY, "-c", "config.json"}, dir_.string(), {});
  }

  std::string Out(const testsupport::ChildProcess& c) { return ReadFile(c.stdout_path); }
  std::string Err(const testsupport::ChildProcess& c) { return ReadFile(c.stderr_path); }

  std::string redis_;
  std::string etcd_;
  std::filesystem::path dir_;
  common::json::Value config_;
};

// The release lines of the clean-up, in the order they appear in `log`.
std::vector<std::string> Released(const std::string& log) {
  std::vector<std::string> names;
  const std::string marker = "释放资源: ";
  // Each name ends at the next space, double quote or newline; searching from pos + 1 moves past
  // the marker just found.
  for (size_t pos = log.find(marker); pos != std::string::npos; pos = log.find(marker, pos + 1)) {
    size_t start = pos + marker.size();
    size_t end = log.find_first_of(" \"\n", start);
    names.push_back(log.substr(start, end - start));
  }
  return names;
}

constexpr const char* kStartedLine = "服务已启动";

TEST_F(LifecycleTest, SigtermRunsTheCleanUpInReverseOrderAndExitsZero) {
  auto child = Start();
  ASSERT_TRUE(testsupport::WaitForText(child.stdout_path, kStartedLine, 20s)) << Err(child);
  // The hangup must be logged without ending the run, because the terminate signal sent next still
  // has to be received and logged.
  kill(child.pid, SIGHUP);
  ASSERT_TRUE(testsupport::WaitForText(child.stdout_path, "接收到信号[hangup]", 5s));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(testsupport::WaitExit(child, 10s), 0);
  std::string out = Out(child);
  EXPECT_NE(out.find("接收到信号[terminated]"), std::string::npos);
  EXPECT_NE(out.find("服务退出"), std::string::npos);
  // The resources are released in reverse build order, ending with the logger.
  EXPECT_EQ(Released(out), (std::vector<std::string>{"app", "injector", "database", "platform",
                                                     "cron", "etcd", "redis", "logger"}));
  EXPECT_NE(Err(child).find("服务启动，运行模式：test，版本号：v4.0.9，进程号："),
            std::string::npos);
  // The relative database directory was created under the working directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "nested" / "deeper"));
}

TEST_F(LifecycleTest, SignalDuringStartUpIsActedOnAfterIt) {
  // The slow server holds start-up for 1.5 s on its first reply.
  SlowRedis slow(1500ms);
  config_["App"]["Redis"]["Addrs"] = {"127.0.0.1:" + std::to_string(slow.port())};
  auto child = Start();
  ASSERT_TRUE(testsupport::WaitForText(child.stderr_path, "服务启动", 10s));
  kill(child.pid, SIGTERM);  // start-up is still waiting for the slow PING
  EXPECT_EQ(testsupport::WaitExit(child, 15s), 0);
  std::string out = Out(child);
  auto started = out.find(kStartedLine);
  auto signal = out.find("接收到信号[terminated]");
  ASSERT_NE(started, std::string::npos) << out << Err(child);
  ASSERT_NE(signal, std::string::npos) << out;
  // A signal sent during start-up is handled only once start-up has finished, so its log line
  // follows the started line.
  EXPECT_LT(started, signal);
}

TEST_F(LifecycleTest, FailedStartUpsReleaseWhatWasBuilt) {
  struct Case {
    const char* name;
    std::function<void(common::json::Value&)> change;
    const char* error;
    std::vector<std::string> released;
  };
  // Each case breaks one start-up step. Only what was built before that step is released, e.g. the
  // database failure releases the four resources built before it.
  const Case cases[] = {
      {"redis down",
       [](auto& c) { c["App"]["Redis"]["Addrs"] = {"127.0.0.1:1"}; },
       "Redis客户端Ping错误",
       {}},
      {"etcd without endpoints",
       [](auto& c) { c["App"]["Etcd"]["Endpoints"] = common::json::Value::array(); },
       "etcdclient: no available endpoints",
       {"redis"}},
      {"database type spelled in upper case",
       [](auto& c) { c["App"]["Database"]["DBType"] = "MySQL"; },
       "unknown db",
       {"platform", "cron", "etcd", "redis"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is saved and restored around each case, so every case changes only one setting.
    auto saved = config_;
    c.change(config_);
    auto child = Start();
    // A failed start-up still exits with status zero; the cause appears on stderr.
    EXPECT_EQ(testsupport::WaitExit(child, 30s), 0);
    std::string err = Err(child);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(Released(Out(child)), c.released);
    config_ = saved;
  }
}

}  // namespace
