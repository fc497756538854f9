/*
 * Exercises the etcd client against a real server: reads, deletes, leases, keep-alives, watches,
 * closing, cancellation, dial timeouts, authentication and restarts. EtcdClientTest connects to
 * the shared server named by SVC_TEST_ETCD_ENDPOINT and gives each test its own key prefix, which
 * TearDown deletes again; when that variable is unset or empty the tests skip. PrivateEtcdTest
 * instead spawns its own etcd process on fresh loopback ports with a temporary data directory and
 * drives it with etcdctl, so enabling authentication or restarting the server leaves the shared
 * one alone. EventLog gathers watch batches so a test can wait, with a bound, for a number of
 * events.
 */
#include "service/etcd/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service/logger/internal/mutex.h"

// Passed to posix_spawnp so the spawned etcd and etcdctl processes inherit this test's
// environment.
extern char** environ;

namespace service::etcd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each call gets a fresh ten-second deadline, so a server that stops answering fails the call
// instead of hanging the test.
common::Context Ctx() { return common::Context::Background().WithTimeout(seconds(10)); }

// Builds a key prefix from the test name, the process id and the steady clock's tick count, so
// repeated or parallel runs on the shared server use different keys.
std::string UniquePrefix(const std::string& name) {
  // The trailing "/" matters: several tests make neighbouring keys by dropping it, and the range
  // end of the prefix is the same text with "/" replaced by "0".
  return "/etcd-client-test/" + name + "/" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/";
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 makes the kernel choose a free port; getsockname then reads which one it
  // chose.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Once the socket is closed nothing listens on that port, so a connection to it is refused.
  close(fd);
  return ntohs(addr.sin_port);
}

// Collects watch batches; waits are bounded.
class EventLog {
 public:
  // Appends each batch in arrival order under the lock, since the watch callback and the waiting
  // test run on different threads.
  void Add(const std::vector<Event>& events) {
    service::logger::internal::CondMutexLock lock(&mu_);
    events_.insert(events_.end(), events.begin(), events.end());
  }
  // Waits until at least n events have arrived or the timeout passes, then returns a copy of
  // everything so far; the result may hold fewer than n events, so callers check its size.
  std::vector<Event> WaitFor(size_t n, milliseconds timeout) {
    service::logger::internal::CondMutexLock lock(&mu_);
    auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return events_.size() >= n; };
    // The return value is not needed: the size of the returned vector tells whether enough events
    // came in time.
    mu_.AwaitWithTimeout(enough, timeout);
    return events_;
  }

 private:
  service::logger::internal::CondMutex mu_;
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
};

class EtcdClientTest : public ::testing::Test {
 protected:
  // Skips the test when no endpoint is configured; otherwise it must connect, or the test fails
  // before its body runs.
  void SetUp() override {
    const char* endpoint = std::getenv("SVC_TEST_ETCD_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
      GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set; start etcd with scripts/test-servers.sh";
    }
    endpoint_ = endpoint;
    auto conn = New(Settings());
    ASSERT_TRUE(conn.ok()) << conn.error().Error();
    conn_ = std::move(conn).value();
    // Keys are named after the running test, so every test works under its own prefix.
    prefix_ = UniquePrefix(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Only a fixture that connected has a client; it removes every key under the prefix, ignoring
  // the result, before the connection's cleanup runs, because Delete needs the connection still
  // open.
  void TearDown() override {
    if (conn_.client) {
      (void)conn_.client->Delete(Ctx(), prefix_, true);
      conn_.cleanup();
    }
  }
  service::config::EtcdSettings Settings() const {
    service::config::EtcdSettings s;
    s.Endpoints = {endpoint_};
    // One second per unit, as the dial-timeout test below shows by timing a setting of 1.
    s.DialTimeout = 3;
    return s;
  }
  Client& client() { return *conn_.client; }

  std::string endpoint_;
  Connection conn_;
  std::string prefix_;
};

// Keys are written out of order and two keys just outside the prefix are added, so the read must
// both filter and sort.
TEST_F(EtcdClientTest, PrefixGetReturnsOnlyThePrefixInAscendingKeyOrder) {
  for (const char* k : {"c", "a", "b/x", "b"}) {
    ASSERT_TRUE(client().Put(Ctx(), prefix_ + k, std::string("v-") + k).ok());
  }
  // Neighbours of the prefix: the same text without the final "/" and the next byte up.
  std::string outside1 = prefix_.substr(0, prefix_.size() - 1);
  // "0" is the byte right after "/", so this key equals the exclusive end of the prefix range and
  // must not be returned.
  std::string outside2 = outside1 + "0";
  ASSERT_TRUE(client().Put(Ctx(), outside1, "out").ok());
  ASSERT_TRUE(client().Put(Ctx(), outside2, "out").ok());

  // The outside keys are deleted before any assertion can stop the test, since TearDown only
  // clears keys under the prefix.
  auto got = client().Get(Ctx(), prefix_, true);
  (void)client().Delete(Ctx(), outside1);
  (void)client().Delete(Ctx(), outside2);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  std::vector<std::string> keys;
  // Keys come back in byte order: "b" sorts before "b/x", which sorts before "c".
  for (const auto& kv : got->kvs) keys.push_back(kv.key.substr(prefix_.size()) + "=" + kv.value);
  EXPECT_EQ(keys, (std::vector<std::string>{"a=v-a", "b=v-b", "b/x=v-b/x", "c=v-c"}));
  EXPECT_GT(got->revision, 0);

  auto one = client().Get(Ctx(), prefix_ + "b");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->kvs.size(), 1u);
  EXPECT_EQ(one->kvs[0].value, "v-b");
  // Version counts writes to this key since its creation, so one Put gives 1; lease 0 means the
  // key has no lease.
  EXPECT_EQ(one->kvs[0].version, 1);
  EXPECT_EQ(one->kvs[0].lease, 0);

  // A missing key is not an error: the read succeeds with no key-values.
  auto none = client().Get(Ctx(), prefix_ + "missing");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->kvs.empty());
}

TEST_F(EtcdClientTest, DeleteRemovesTheKeyOrTheWholePrefix) {
  for (const char* k : {"a", "b", "c/d"}) ASSERT_TRUE(client().Put(Ctx(), prefix_ + k, "v").ok());
  // The sibling differs from the prefix where the prefix has "/", and "-" sorts before "/", so it
  // lies outside the prefix range.
  std::string sibling = prefix_.substr(0, prefix_.size() - 1) + "-sibling";
  ASSERT_TRUE(client().Put(Ctx(), sibling, "keep").ok());

  auto one = client().Delete(Ctx(), prefix_ + "a");
  ASSERT_TRUE(one.ok());
  // Delete returns how many keys it removed.
  EXPECT_EQ(*one, 1);
  auto rest = client().Delete(Ctx(), prefix_, true);
  ASSERT_TRUE(rest.ok());
  // Only "b" and "c/d" are left under the prefix after "a" went.
  EXPECT_EQ(*rest, 2);

  EXPECT_TRUE(client().Get(Ctx(), prefix_, true)->kvs.empty());
  auto kept = client().Get(Ctx(), sibling);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->kvs.size(), 1u);
  (void)client().Delete(Ctx(), sibling);
}

TEST_F(EtcdClientTest, RevokingALeaseDeletesItsKeys) {
  // Grants a 30-second lease; the key written with it should live exactly as long as the lease.
  auto lease = client().Grant(Ctx(), 30);
  ASSERT_TRUE(lease.ok()) << lease.error().Error();
  ASSERT_TRUE(client().Put(Ctx(), prefix_ + "leased", "v", *lease).ok());
  auto got = client().Get(Ctx(), prefix_ + "leased");
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].lease, *lease);
  auto ttl = client().TimeToLive(Ctx(), *lease);
  ASSERT_TRUE(ttl.ok());
  // Above 20 rather than 30 leaves room for the time spent since the grant.
  EXPECT_GT(*ttl, 20);

  ASSERT_TRUE(client().Revoke(Ctx(), *lease).ok());
  EXPECT_TRUE(client().Get(Ctx(), prefix_ + "leased")->kvs.empty());
  // A revoked lease reports a time-to-live of -1.
  EXPECT_EQ(*client().TimeToLive(Ctx(), *lease), -1);
  // A revoked lease can no longer carry a new key.
  EXPECT_FALSE(client().Put(Ctx(), prefix_ + "late", "v", *lease).ok());
}

TEST_F(EtcdClientTest, KeepAliveHoldsAShortLeaseUntilTheHandleGoes) {
  // A 2-second lease, then a 5-second sleep: the key survives only if KeepAlive keeps refreshing
  // it.
  auto lease = client().Grant(Ctx(), 2);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(client().Put(Ctx(), prefix_ + "alive", "v", *lease).ok());
  std::atomic<int> stops{0};
  auto handle = client().KeepAlive(Ctx(), *lease, [&](const common::Error&) { ++stops; });
  ASSERT_TRUE(handle.ok()) << handle.error().Error();

  std::this_thread::sleep_for(seconds(5));
  EXPECT_FALSE((*handle)->Stopped());
  EXPECT_EQ(client().Get(Ctx(), prefix_ + "alive")->kvs.size(), 1u);
  EXPECT_GT(*client().TimeToLive(Ctx(), *lease), 0);

  handle->reset();  // no more refreshes: the lease lapses within its TTL
  // Six seconds is three times the TTL, enough for the unrefreshed lease to lapse; the loop polls
  // every 200 ms.
  auto deadline = std::chrono::steady_clock::now() + seconds(6);
  while (!client().Get(Ctx(), prefix_ + "alive")->kvs.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_TRUE(client().Get(Ctx(), prefix_ + "alive")->kvs.empty());
  EXPECT_EQ(stops, 0) << "a stop the owner asked for is not reported";
}

TEST_F(EtcdClientTest, KeepAliveReportsALeaseRevokedFromOutside) {
  // The revoke comes from a second connection, so the keep-alive learns of it only from the
  // server.
  auto other = NewConn(Settings());
  ASSERT_TRUE(other.ok());
  auto lease = client().Grant(Ctx(), 3);
  ASSERT_TRUE(lease.ok());
  std::promise<std::string> stopped;
  auto handle = client().KeepAlive(Ctx(), *lease,
                                   [&](const common::Error& e) { stopped.set_value(e.Error()); });
  ASSERT_TRUE(handle.ok()) << handle.error().Error();

  ASSERT_TRUE((*other)->Revoke(Ctx(), *lease).ok());
  auto reported = stopped.get_future();
  // Four seconds exceeds the 3-second TTL, so the report must come while refreshing, not only when
  // the lease would lapse anyway.
  ASSERT_EQ(reported.wait_for(seconds(4)), std::future_status::ready);
  EXPECT_NE(reported.get().find("expired or was revoked"), std::string::npos);
  // A zero wait returns the stop reason at once because the handle has already stopped; requested
  // false marks a stop the owner did not ask for.
  auto reason = (*handle)->WaitStopped(milliseconds(0));
  ASSERT_TRUE(reason.has_value());
  EXPECT_FALSE(reason->requested);
}

TEST_F(EtcdClientTest, KeepAliveOfAnUnknownLeaseFails) {
  // This lease id was never granted in this test, so starting the keep-alive must fail at once and
  // the stop callback must never run.
  auto handle = client().KeepAlive(Ctx(), 0x7e57c0de, [](const common::Error&) {
    ADD_FAILURE() << "no stop callback for a keep-alive that never started";
  });
  ASSERT_FALSE(handle.ok());
  EXPECT_NE(handle.error().Error().find("expired or was revoked"), std::string::npos);
}

TEST_F(EtcdClientTest, WatchReportsPutsAndDeletesOfThePrefixUntilCancelled) {
  EventLog log;
  std::atomic<int> stops{0};
  // Empty options watch the whole prefix; the stop callback counts unexpected ends of the stream.
  auto watch = client().Watch(
      Ctx(), prefix_, {}, [&](const std::vector<Event>& events) { log.Add(events); },
      [&](const common::Error&) { ++stops; });
  ASSERT_TRUE(watch.ok()) << watch.error().Error();

  ASSERT_TRUE(client().Put(Ctx(), prefix_ + "a", "1").ok());
  // A key that shares the prefix text without its "/" must not produce an event, so exactly three
  // events are expected.
  ASSERT_TRUE(client().Put(Ctx(), prefix_.substr(0, prefix_.size() - 1) + "x", "no").ok());
  ASSERT_TRUE(client().Put(Ctx(), prefix_ + "b", "2").ok());
  ASSERT_TRUE(client().Delete(Ctx(), prefix_ + "a").ok());

  auto events = log.WaitFor(3, seconds(5));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, Event::Type::kPut);
  EXPECT_EQ(events[0].kv.key, prefix_ + "a");
  EXPECT_EQ(events[0].kv.value, "1");
  EXPECT_EQ(events[1].type, Event::Type::kPut);
  EXPECT_EQ(events[1].kv.key, prefix_ + "b");
  EXPECT_EQ(events[2].type, Event::Type::kDelete);
  EXPECT_EQ(events[2].kv.key, prefix_ + "a");
  // The delete carries a later revision than the first put of the same key.
  EXPECT_LT(events[0].kv.mod_revision, events[2].kv.mod_revision);
  (void)client().Delete(Ctx(), prefix_.substr(0, prefix_.size() - 1) + "x");

  (*watch)->Cancel();
  // Cancel has finished by the time it returns, so the watch already reports itself stopped.
  EXPECT_TRUE((*watch)->Stopped());
  ASSERT_TRUE(client().Put(Ctx(), prefix_ + "c", "3").ok());
  // The pause gives a stray event for "c" time to arrive; WaitFor with no wait then returns only
  // what is already logged.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(log.WaitFor(4, milliseconds(0)).size(), 3u);
  // A cancel the owner asked for is not reported through the stop callback.
  EXPECT_EQ(stops, 0);
}

TEST_F(EtcdClientTest, WatchFromARevisionReplaysHistory) {
  // Put returns the revision of its write, used below as the watch's starting point.
  auto first = client().Put(Ctx(), prefix_ + "k", "1");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(client().Put(Ctx(), prefix_ + "k", "2").ok());
  EventLog log;
  // Starting at the first write's revision replays both earlier writes of the key, although both
  // happened before the watch existed.
  auto watch = client().Watch(Ctx(), prefix_ + "k", {.prefix = false, .start_revision = *first},
                              [&](const std::vector<Event>& events) { log.Add(events); });
  ASSERT_TRUE(watch.ok()) << watch.error().Error();
  auto events = log.WaitFor(2, seconds(5));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kv.value, "1");
  EXPECT_EQ(events[1].kv.value, "2");
}

TEST_F(EtcdClientTest, CloseEndsStreamsQuietlyAndLaterCallsFail) {
  // A separate connection, so closing it leaves the fixture's connection usable for TearDown.
  auto own = NewConn(Settings());
  ASSERT_TRUE(own.ok());
  auto& c = **own;
  std::atomic<int> stops{0};
  auto on_stop = [&](const common::Error&) { ++stops; };
  auto watch = c.Watch(
      Ctx(), prefix_, {}, [](const std::vector<Event>&) {}, on_stop);
  ASSERT_TRUE(watch.ok());
  auto lease = c.Grant(Ctx(), 5);
  ASSERT_TRUE(lease.ok());
  auto keep = c.KeepAlive(Ctx(), *lease, on_stop);
  ASSERT_TRUE(keep.ok());

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Close().ok());
  // Close must end the open watch and keep-alive streams promptly, within two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  EXPECT_TRUE((*watch)->Stopped());
  EXPECT_TRUE((*keep)->Stopped());
  // Closing twice is allowed and succeeds.
  EXPECT_TRUE(c.Close().ok());

  auto get = c.Get(Ctx(), prefix_);
  ASSERT_FALSE(get.ok());
  // After Close, calls fail with the client's closed error rather than reaching the server.
  EXPECT_EQ(get.error().Error(), kErrClientClosed);
  EXPECT_FALSE(c.Watch(Ctx(), prefix_, {}, [](const std::vector<Event>&) {}).ok());
  // The handles are released only after Close, and stops stays 0: a stop caused by closing is not
  // reported as a failure.
  watch->reset();
  keep->reset();
  EXPECT_EQ(stops, 0);
}

TEST_F(EtcdClientTest, CallsEndWithTheCallersContext) {
  auto [ctx, cancel] = common::Context::Background().WithCancel();
  // The context is cancelled before the call, so Get must fail with the caller's cancellation.
  cancel();
  auto got = client().Get(ctx, prefix_);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Error().find("context canceled"), std::string::npos);
}

// Needs no etcd: nothing listens on the port.
TEST(EtcdConnectTest, AnUnreachableEndpointFailsWithinTheDialTimeout) {
  service::config::EtcdSettings settings;
  // The endpoint points at a port where nothing listens, so every dial is refused.
  settings.Endpoints = {"127.0.0.1:" + std::to_string(ClosedPort())};
  settings.DialTimeout = 1;
  auto start = std::chrono::steady_clock::now();
  auto conn = New(settings);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Error().find(settings.Endpoints[0]), std::string::npos)
      << conn.error().Error();
  // At least 0.9 s shows the client keeps trying for the whole 1-second dial timeout instead of
  // giving up on the first refusal; under 2.5 s shows it stops soon after.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(2500));
}

// A private etcd, for cases that change the server: authentication on, or a restart. The shared
// test server stays untouched for the other tests.
class PrivateEtcdTest : public ::testing::Test {
 protected:
  // Only an unset variable skips here; these tests start their own etcd and never use the shared
  // endpoint.
  void SetUp() override {
    if (std::getenv("SVC_TEST_ETCD_ENDPOINT") == nullptr) {
      GTEST_SKIP() << "SVC_TEST_ETCD_ENDPOINT is not set; integration tests are off";
    }
    // A per-process directory under the system temporary path holds etcd's data, which a restart
    // reuses.
    dir_ =
        std::filesystem::temp_directory_path() / ("etcd-client-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The client and peer ports are two separate free loopback ports.
    endpoint_ = "127.0.0.1:" + std::to_string(ClosedPort());
    peer_url_ = "http://127.0.0.1:" + std::to_string(ClosedPort());
  }
  // Safe after a skip: StopEtcd does nothing without a process, and dir_ is empty when SetUp
  // skipped early.
  void TearDown() override {
    StopEtcd();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts (or restarts, on the same data and ports) etcd and waits until it answers.
  void StartEtcd(std::vector<std::string> extra = {}) {
    std::string client_url = "http://" + endpoint_;
    std::vector<std::string> args = {"etcd",
                                     "--name=t",
                                     "--data-dir=" + (dir_ / "data").string(),
                                     "--listen-client-urls=" + client_url,
                                     "--advertise-client-urls=" + client_url,
                                     "--listen-peer-urls=" + peer_url_,
                                     "--initial-advertise-peer-urls=" + peer_url_,
                                     "--initial-cluster=t=" + peer_url_};
    // Extra flags go after the fixed ones, such as the token settings of the authentication test.
    args.insert(args.end(), extra.begin(), extra.end());
    etcd_pid_ = Spawn(args);
    ASSERT_GT(etcd_pid_, 0) << "cannot start etcd";
    bool up = false;
    auto give_up = std::chrono::steady_clock::now() + seconds(10);
    while (!up && std::chrono::steady_clock::now() < give_up) {
      // WNOHANG returns 0 while etcd is still running; anything else means the process is gone and
      // waiting longer is pointless.
      ASSERT_EQ(waitpid(etcd_pid_, nullptr, WNOHANG), 0) << "etcd exited at start";
      // A health check with short timeouts, retried every 100 ms for up to ten seconds.
      up = Etcdctl({"--dial-timeout=300ms", "--command-timeout=1s", "endpoint", "health"}) == 0;
      if (!up) std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_TRUE(up) << "etcd did not come up";
  }
  // Stops etcd with SIGTERM and reaps it; setting the pid to -1 makes a second call, as from
  // TearDown, do nothing.
  void StopEtcd() {
    if (etcd_pid_ <= 0) return;
    kill(etcd_pid_, SIGTERM);
    waitpid(etcd_pid_, nullptr, 0);
    etcd_pid_ = -1;
  }
  // Runs etcdctl against this server's client endpoint and returns its exit status.
  int Etcdctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"etcdctl", "--endpoints=" + endpoint_});
    return Run(args);
  }
  // argv points into the strings of args, which stay alive for the whole spawn call.
  static pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output and error go to /dev/null, keeping server logs out of the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program; a spawn failure returns -1.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  // Waits for the child and returns its exit code, or -1 when it could not start or did not exit
  // normally.
  static int Run(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Connection settings for the private server, with an optional user and password.
  service::config::EtcdSettings Settings(std::string user = "", std::string password = "") const {
    service::config::EtcdSettings s;
    s.Endpoints = {endpoint_};
    s.DialTimeout = 3;
    s.Username = std::move(user);
    s.Password = std::move(password);
    return s;
  }

  std::filesystem::path dir_;
  std::string endpoint_;
  std::string peer_url_;
  pid_t etcd_pid_ = -1;
};

using EtcdAuthTest = PrivateEtcdTest;
using EtcdRestartTest = PrivateEtcdTest;

TEST_F(EtcdRestartTest, WatchResumesWithoutLossAndKeepAliveReportsTheOutage) {
  ASSERT_NO_FATAL_FAILURE(StartEtcd());
  auto conn = NewConn(Settings());
  ASSERT_TRUE(conn.ok()) << conn.error().Error();
  auto& c = **conn;
  EventLog log;
  // Watches the "/r/" prefix from the start, so the write before the outage is its first event.
  auto watch = c.Watch(Ctx(), "/r/", {}, [&](const std::vector<Event>& e) { log.Add(e); });
  ASSERT_TRUE(watch.ok()) << watch.error().Error();
  auto lease = c.Grant(Ctx(), 2);
  ASSERT_TRUE(lease.ok());
  std::promise<void> lost;
  // The lease's keep-alive must report losing the server: the promise is set by its stop callback.
  auto keep = c.KeepAlive(Ctx(), *lease, [&](const common::Error&) { lost.set_value(); });
  ASSERT_TRUE(keep.ok());
  ASSERT_TRUE(c.Put(Ctx(), "/r/before", "1").ok());
  ASSERT_EQ(log.WaitFor(1, seconds(5)).size(), 1u);

  StopEtcd();
  // Four seconds is twice the 2-second TTL, enough for the stopped server to be noticed.
  EXPECT_EQ(lost.get_future().wait_for(seconds(4)), std::future_status::ready);
  // The restart reuses the same data directory and ports, so the client finds the same server
  // again.
  ASSERT_NO_FATAL_FAILURE(StartEtcd());
  // Written by another client, possibly before the watch is back: it must still arrive.
  ASSERT_EQ(Etcdctl({"put", "/r/after", "2"}), 0);

  // Exactly two events with "/r/after" second: nothing from before the outage is repeated and
  // nothing written during the reconnect is lost.
  auto events = log.WaitFor(2, seconds(10));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kv.key, "/r/after");
  EXPECT_FALSE((*watch)->Stopped());
}

TEST_F(EtcdAuthTest, TokenIsSentAndRefreshedAndBadCredentialsFail) {
  // Simple tokens that expire after one second make token refresh testable within a short sleep.
  ASSERT_NO_FATAL_FAILURE(StartEtcd({"--auth-token=simple", "--auth-token-ttl=1"}));
  // Creates the root user without a prompt; auth enable then requires credentials for every
  // request.
  ASSERT_EQ(Etcdctl({"user", "add", "root:s3cret-pw", "--interactive=false"}), 0);
  ASSERT_EQ(Etcdctl({"auth", "enable"}), 0);
  auto conn = NewConn(Settings("root", "s3cret-pw"));
  ASSERT_TRUE(conn.ok()) << conn.error().Error();
  auto& c = **conn;
  ASSERT_TRUE(c.Put(Ctx(), "/auth/a", "1").ok());

  EventLog log;
  auto watch = c.Watch(Ctx(), "/auth/", {}, [&](const std::vector<Event>& e) { log.Add(e); });
  ASSERT_TRUE(watch.ok()) << watch.error().Error();

  // A one-second token life: the token has expired by now: the next call must refresh it and
  // succeed.
  std::this_thread::sleep_for(milliseconds(2500));
  auto got = c.Get(Ctx(), "/auth/a");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].value, "1");
  ASSERT_TRUE(c.Put(Ctx(), "/auth/b", "2").ok());
  // The watch started after "/auth/a" was written, so "/auth/b" is its first and only event.
  EXPECT_EQ(log.WaitFor(1, seconds(5)).size(), 1u);

  auto wrong = NewConn(Settings("root", "wrong-pw"));
  ASSERT_FALSE(wrong.ok());
  // The error names the user and must not contain the password.
  EXPECT_NE(wrong.error().Error().find("authenticate as root"), std::string::npos);
  EXPECT_EQ(wrong.error().Error().find("wrong-pw"), std::string::npos) << "password leaked";

  auto anonymous = NewConn(Settings("", ""));
  ASSERT_TRUE(anonymous.ok());
  // Without credentials the connection opens, but writing is refused once authentication is on.
  EXPECT_FALSE((*anonymous)->Put(Ctx(), "/auth/c", "3").ok());
}

}  // namespace
}  // namespace service::etcd
