// driver_link_rtt_bench: round trips per second on one driver stream, with 1 and with 64
// requests outstanding, against a bare callback-API ping-pong on the same stream kind with
// messages of the same sizes, measured in the same run (goal: at least 0.7). Two ways through the
// link: GrpcRun blocking its caller's thread (one caller thread per outstanding request), and
// GrpcRunAsync whose completion starts the next request. The three are measured in turn, `rounds`
// times, and each ratio is the median of the rounds' ratios, since one round on a shared machine
// swings widely.
//
//   driver_link_rtt_bench [seconds per measurement, default 5] [rounds, default 3] [only]
//   only: "bare", "link" or "async" runs that one alone, for profiling.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ids.h"

#include "service/executor/thread_pool.h"
#include "service/grpc/server.h"
#include "service/logger/logger.h"

#include "driver/bll/driver.h"
#include "driver/grpc/provider/driver_provider.h"

#include "bench/driver/bare_service.h"
#include "tools/driver_sdk/driver_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTable = "table-000000000001";
const std::string kRecord = "record-00000000001";
const std::string kCommand = R"({"name":"open","params":{"valve":1,"level":42}})";
const std::string kAnswer = R"({"code":200,"error":"","result":{"ok":true,"value":42}})";

struct Measurement {
  double per_second;
};

// Lets the traffic warm up, then counts for `seconds` by raising `counting`; returns the
// seconds the window really lasted.
double CountingWindow(std::atomic<bool>& counting, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  counting = true;
  auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  return std::chrono::duration<double>(Clock::now() - began).count();
}

// ---- through the driver link ----

// The service side (Driver, provider, gRPC server) and one simulated driver whose run stream
// answers every request at once with the same envelope.
struct LinkRig {
  LinkRig() {
    provider = std::make_unique<driver::provider::DriverProvider>(
        driver::provider::DriverProviderDeps{driver, pool, chain});
    server.AddService(provider.get());
    if (!server.Start().ok()) std::abort();
    driver_sdk::ConnectOptions options;
    options.target = "127.0.0.1:" + std::to_string(server.port());
    options.identity = {"p1", "modbus", "Modbus", "s1"};
    client = std::make_unique<driver_sdk::DriverClient>(options);
    client->SetHandler(driver_sdk::StreamKind::kRun, [](const driver_sdk::IncomingRequest& request,
                                                        const driver_sdk::Replier& r) {
      r.AnswerRaw(request.id, kAnswer);
      return std::optional<driver_sdk::Envelope>();
    });
    if (!client->Open(driver_sdk::StreamKind::kRun).ok()) std::abort();
  }
  ~LinkRig() {
    client.reset();
    server.Stop(std::chrono::milliseconds(0));
    pool.Stop();
  }

  driver::bll::Driver driver;
  service::executor::ThreadPool pool{"bench-workers", 2};
  service::grpcserver::UnaryChain chain;
  std::unique_ptr<driver::provider::DriverProvider> provider;
  service::grpcserver::GrpcServer server{{"127.0.0.1", 0, 0}};
  std::unique_ptr<driver_sdk::DriverClient> client;
};

Measurement MeasureLink(int outstanding, double seconds) {
  LinkRig rig;
  auto& driver = rig.driver;

  std::atomic<bool> counting{false}, stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> callers;
  const std::string serial = common::NewUUIDv4();
  for (int i = 0; i < outstanding; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        auto ctx = common::Context().WithTimeout(std::chrono::seconds(10));
        auto result = driver.GrpcRun(ctx, "s1", kTable, kRecord, serial, kCommand);
        if (!result.ok()) {
          ++failed;
        } else if (counting) {
          ++done;
        }
      }
    });
  }
  const double took = CountingWindow(counting, seconds);
  stop = true;
  for (auto& t : callers) t.join();
  if (failed > 0) std::cerr << "link: " << failed << " failed round trips" << std::endl;
  return {static_cast<double>(done.load()) / took};
}

// ---- through the driver link, asynchronously: each completion starts the next round trip ----

Measurement MeasureLinkAsync(int outstanding, double seconds) {
  LinkRig rig;
  auto& driver = rig.driver;

  std::atomic<bool> counting{false}, stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<int> running{outstanding};
  const std::string serial = common::NewUUIDv4();
  std::function<void(common::Result<common::json::Value>)> next =
      [&](common::Result<common::json::Value> result) {
        if (!result.ok()) {
          ++failed;
        } else if (counting) {
          ++done;
        }
        // A failure ends its chain: a failing send completes inline and must not recurse.
        if (stop || !result.ok()) {
          --running;
          return;
        }
        auto ctx = common::Context().WithTimeout(std::chrono::seconds(10));
        driver.GrpcRunAsync(ctx, "s1", kTable, kRecord, serial, kCommand, next);
      };
  for (int i = 0; i < outstanding; ++i) {
    auto ctx = common::Context().WithTimeout(std::chrono::seconds(10));
    driver.GrpcRunAsync(ctx, "s1", kTable, kRecord, serial, kCommand, next);
  }
  const double took = CountingWindow(counting, seconds);
  stop = true;
  for (int i = 0; i < 1000 && running > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (failed > 0) std::cerr << "link async: " << failed << " failed round trips" << std::endl;
  return {static_cast<double>(done.load()) / took};
}

// ---- bare ping-pong ----

class PingPong final : public grpc::ClientBidiReactor<::driver::RunResult, ::driver::RunRequest> {
 public:
  PingPong(::driver::DriverService::Stub& stub, int window) {
    message_.set_request(common::NewUUIDv4());
    message_.set_message(kAnswer);
    stub.async()->RunStream(&context_, this);
    owed_ = window - 1;
    writing_ = true;
    StartWrite(&message_);
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (counting) ++done;
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (!writing_) {
        writing_ = true;
        start = true;
      } else {
        ++owed_;
      }
    }
    if (start) StartWrite(&message_);
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    bool next = false;
    {
      std::lock_guard lock(mu_);
      if (ok && owed_ > 0) {
        --owed_;
        next = true;
      } else {
        writing_ = false;
      }
    }
    if (next) StartWrite(&message_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(done_mu_);
    finished_ = true;
    done_cv_.notify_all();
  }
  void Stop() {
    context_.TryCancel();
    std::unique_lock lock(done_mu_);
    done_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_; });
  }

  std::atomic<bool> counting{false};
  std::atomic<int64_t> done{0};

 private:
  grpc::ClientContext context_;
  ::driver::RunResult message_;
  ::driver::RunRequest in_;
  std::mutex mu_;
  int owed_ = 0;
  bool writing_ = false;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool finished_ = false;
};

Measurement MeasureBare(int window, double seconds) {
  ::driver::RunRequest reply;  // what GrpcRun sends, field for field
  reply.set_request(common::NewUUIDv4());
  reply.set_tableid(kTable);
  reply.set_id(kRecord);
  reply.set_serialno(common::NewUUIDv4());
  reply.set_command(kCommand);
  bench::BareDriverService bare(&reply);
  service::grpcserver::GrpcServer server({"127.0.0.1", 0, 0});
  server.AddService(&bare);
  if (!server.Start().ok()) std::abort();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = ::driver::DriverService::NewStub(channel);
  auto ping = std::make_unique<PingPong>(*stub, window);
  const double took = CountingWindow(ping->counting, seconds);
  double rate = static_cast<double>(ping->done.load()) / took;
  ping->Stop();
  server.Stop(std::chrono::milliseconds(0));
  return {rate};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  auto wanted = [&](const char* side) { return only.empty() || only == side; };
  service::logger::SetOutputForTest([](std::string_view) {});
  for (int outstanding : {1, 64}) {
    std::vector<double> blocking_ratios, async_ratios;
    for (int round = 0; round < rounds; ++round) {
      double bare = wanted("bare") ? MeasureBare(outstanding, seconds).per_second : 0;
      double link = wanted("link") ? MeasureLink(outstanding, seconds).per_second : 0;
      double async = wanted("async") ? MeasureLinkAsync(outstanding, seconds).per_second : 0;
      std::cout << "outstanding " << outstanding << " round " << round + 1 << ": bare "
                << static_cast<int64_t>(bare) << " rt/s, GrpcRun " << static_cast<int64_t>(link)
                << " rt/s, GrpcRunAsync " << static_cast<int64_t>(async) << " rt/s" << std::endl;
      if (bare > 0) {
        blocking_ratios.push_back(link / bare);
        async_ratios.push_back(async / bare);
      }
    }
    if (!blocking_ratios.empty()) {
      std::cout << "outstanding " << outstanding << ": median ratio GrpcRun/bare "
                << Median(blocking_ratios) << ", GrpcRunAsync/bare " << Median(async_ratios)
                << std::endl;
    }
  }
  return 0;
}
