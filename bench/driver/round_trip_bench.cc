// driver_link_rtt_bench: round trips per second through Driver::GrpcRun on one driver stream,
// with 1 and with 64 requests outstanding, against a bare callback-API ping-pong on the same
// stream kind with messages of the same sizes, measured in the same run. Prints one line per
// measurement and the ratios (goal: at least 0.7).
//
//   driver_link_rtt_bench [seconds per measurement, default 5]

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// ---- through the driver link ----

Measurement MeasureLink(int outstanding, double seconds) {
  driver::bll::Driver driver;
  service::executor::ThreadPool pool("bench-workers", 2);
  service::grpcserver::UnaryChain chain;
  driver::provider::DriverProvider provider(
      driver::provider::DriverProviderDeps{driver, pool, chain});
  service::grpcserver::GrpcServer server({"127.0.0.1", 0, 0});
  server.AddService(&provider);
  if (!server.Start().ok()) std::abort();

  driver_sdk::ConnectOptions options;
  options.target = "127.0.0.1:" + std::to_string(server.port());
  options.identity = {"p1", "modbus", "Modbus", "s1"};
  auto client = std::make_unique<driver_sdk::DriverClient>(options);
  client->SetHandler(driver_sdk::StreamKind::kRun,
                     [](const driver_sdk::IncomingRequest& request, const driver_sdk::Replier& r) {
                       r.AnswerRaw(request.id, kAnswer);
                       return std::optional<driver_sdk::Envelope>();
                     });
  if (!client->Open(driver_sdk::StreamKind::kRun).ok()) std::abort();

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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  counting = true;
  auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  double took = std::chrono::duration<double>(Clock::now() - began).count();
  stop = true;
  for (auto& t : callers) t.join();
  if (failed > 0) std::cerr << "link: " << failed << " failed round trips" << std::endl;
  client.reset();
  server.Stop(std::chrono::milliseconds(0));
  pool.Stop();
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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ping->counting = true;
  auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ping->counting = false;
  double took = std::chrono::duration<double>(Clock::now() - began).count();
  double rate = static_cast<double>(ping->done.load()) / took;
  ping->Stop();
  server.Stop(std::chrono::milliseconds(0));
  return {rate};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  service::logger::SetOutputForTest([](std::string_view) {});
  for (int outstanding : {1, 64}) {
    auto bare = MeasureBare(outstanding, seconds);
    auto link = MeasureLink(outstanding, seconds);
    std::cout << "outstanding " << outstanding << ": bare " << static_cast<int64_t>(bare.per_second)
              << " rt/s, GrpcRun " << static_cast<int64_t>(link.per_second) << " rt/s, ratio "
              << link.per_second / bare.per_second << std::endl;
  }
  return 0;
}
