// driver_link_bench_server: the service side of the connection benchmark, in a process of its
// own. --mode provider runs GrpcServer + DriverProvider (every service id is a driver instance);
// --mode bare runs GrpcServer + the bare service. Writes the port to --port-file and serves
// until SIGTERM or SIGINT.

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "service/executor/thread_pool.h"
#include "service/grpc/server.h"

#include "driver/bll/driver.h"
#include "driver/grpc/provider/driver_provider.h"

#include "bench/driver/bare_service.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

class AnyInstance : public driver::provider::InstanceLookup {
 public:
  common::Result<driver::provider::InstanceInfo> Get(const common::Context&, const std::string&,
                                                     const std::string& id) override {
    return driver::provider::InstanceInfo{id, "bench-group"};
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"driver link benchmark server"};
  std::string mode = "provider", port_file;
  int workers = 4;
  app.add_option("--mode", mode, "provider or bare")->check(CLI::IsMember({"provider", "bare"}));
  app.add_option("--port-file", port_file, "where to write the listening port")->required();
  app.add_option("--workers", workers, "worker threads of the provider");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  driver::bll::Driver driver;
  AnyInstance instances;
  service::executor::ThreadPool pool("bench-workers", static_cast<size_t>(workers));
  service::grpcserver::UnaryChain chain;
  driver::provider::DriverProvider provider(
      driver::provider::DriverProviderDeps{driver, pool, chain, nullptr, &instances});
  bench::BareDriverService bare;

  service::grpcserver::GrpcServer server({"127.0.0.1", 0, 0});
  if (mode == "provider") {
    server.AddService(&provider);
  } else {
    server.AddService(&bare);
  }
  auto started = server.Start();
  if (!started.ok()) {
    std::cerr << started.error().Error() << std::endl;
    return 1;
  }
  std::ofstream(port_file) << server.port() << "\n";
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop(std::chrono::milliseconds(0));
  pool.Stop();
  return 0;
}
