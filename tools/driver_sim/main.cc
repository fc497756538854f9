// driver_sim: a simulated driver. One driver service, or --drivers N of them (service ids
// "<service>-<i>"), each opening the chosen streams and answering requests as the script says.
//
//   driver_sim --target 127.0.0.1:9090 --project p1 --driver modbus --service s1
//       --script behaviour.json
//   driver_sim --target ... --drivers 2000 --ready-file /tmp/ready --health-seconds 10
//
// After every stream has been accepted it writes "ready <n>" to --ready-file (when given), then
// optionally measures health checks for --health-seconds, and stays connected until
// --hold-seconds pass (0: until SIGINT or SIGTERM).

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "tools/driver_sim/behaviour.h"

namespace {

// Set from the signal handler and polled by the waiting loops; an atomic flag is all the handler
// touches.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// Accepts "all" or names separated by commas, such as "run,debug". It throws a CLI error instead
// of returning one, so main can hand it to app.exit like a parse failure.
std::vector<driver_sdk::StreamKind> ParseStreams(const std::string& text) {
  if (text == "all")
    return {std::begin(driver_sdk::kAllStreams), std::end(driver_sdk::kAllStreams)};
  std::vector<driver_sdk::StreamKind> out;
  std::stringstream in(text);
  std::string name;
  while (std::getline(in, name, ',')) {
    auto kind = driver_sdk::StreamFromName(name);
    if (!kind) throw CLI::ValidationError("--streams", "unknown stream " + name);
    out.push_back(*kind);
  }
  return out;
}

// Health checks with `window` calls in flight across all drivers for `seconds`; prints the rate
// and whether every driver got a SERVING answer.
void MeasureHealth(std::vector<std::unique_ptr<driver_sdk::DriverClient>>& clients, int seconds,
                   int window) {
  // Atomic because the callbacks run on gRPC threads while this thread reads in_flight.
  std::atomic<int64_t> answered{0}, failed{0}, in_flight{0};
  std::vector<std::atomic<bool>> served(clients.size());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  size_t next = 0;
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until && !g_stop) {
    // Keeps at most `window` calls outstanding; with the default of 64, the 65th waits until an
    // answer brings in_flight back down.
    if (in_flight.load() >= window) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    // Round robin over the drivers: with 3 clients, calls go to 0, 1, 2, 0, 1, and so on.
    size_t i = next++ % clients.size();
    ++in_flight;
    // The callback captures the counters and `served` by reference; the drain loop below keeps
    // them alive until the last callback has run.
    clients[i]->HealthCheckAsync(std::chrono::seconds(10), [&, i](const auto& result) {
      if (result.ok() && result.response.status() == ::driver::HealthCheckResponse::SERVING) {
        ++answered;
        served[i] = true;
      } else {
        ++failed;
      }
      --in_flight;
    });
  }
  while (in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Measured after draining, so the time includes the calls still in flight when the window
  // closed.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  size_t every = 0;
  for (auto& s : served) every += s.load() ? 1 : 0;
  std::cout << "health_checks " << answered.load() << " failed " << failed.load() << " seconds "
            << took << " per_second " << static_cast<int64_t>(answered.load() / took)
            << " drivers_served " << every << "/" << clients.size() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"simulated driver of the driver management service"};
  std::string target = "127.0.0.1:9090", project = "default", driver = "simulator",
              name = "Simulated driver", service = "sim", streams = "all", script_file, ready_file;
  int drivers = 1, settle_seconds = 0, health_seconds = 0, health_window = 64, hold_seconds = 0,
      open_timeout = 60;
  app.add_option("--target", target, "service address host:port");
  app.add_option("--project", project, "project id");
  app.add_option("--driver", driver, "driver type id");
  app.add_option("--name", name, "driver display name");
  app.add_option("--service", service, "service id (the prefix of ids with --drivers)");
  app.add_option("--streams", streams, "streams to open: all, or names separated by commas");
  app.add_option("--script", script_file, "JSON file of behaviours per stream kind");
  app.add_option("--drivers", drivers, "number of simulated driver services");
  app.add_option("--ready-file", ready_file, "file written once every stream is accepted");
  app.add_option("--settle-seconds", settle_seconds, "pause after ready, before health checks");
  app.add_option("--health-seconds", health_seconds, "measure health checks for this long");
  app.add_option("--health-window", health_window, "health checks in flight while measuring");
  app.add_option("--hold-seconds", hold_seconds, "stay connected this long (0: until a signal)");
  app.add_option("--open-timeout", open_timeout, "seconds to wait for every stream");
  CLI11_PARSE(app, argc, argv);

  driver_sim::Script script;
  if (!script_file.empty()) {
    std::ifstream in(script_file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = driver_sim::ParseScript(text.str());
    if (!parsed.ok()) {
      std::cerr << parsed.error().Error() << std::endl;
      return 2;
    }
    script = std::move(parsed).value();
  }
  std::vector<driver_sdk::StreamKind> kinds;
  try {
    kinds = ParseStreams(streams);
  } catch (const CLI::Error& e) {
    return app.exit(e);
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // Declared before `clients`, so it is destroyed after them; the handlers hold a reference to it.
  driver_sim::DelayRunner delays;
  std::vector<std::unique_ptr<driver_sdk::DriverClient>> clients;
  for (int i = 0; i < drivers; ++i) {
    driver_sdk::ConnectOptions options;
    options.target = target;
    // With --drivers 3 and --service s1 the service ids are s1-0, s1-1 and s1-2; a single driver
    // keeps s1 as given.
    options.identity = {project, driver, name,
                        drivers == 1 ? service : service + "-" + std::to_string(i)};
    clients.push_back(std::make_unique<driver_sdk::DriverClient>(std::move(options)));
    // Handlers go in before StartOpen, since a stream opened without a handler never answers its
    // requests.
    driver_sim::Apply(script, *clients.back(), delays);
    for (auto kind : kinds) clients.back()->StartOpen(kind);
  }
  int refused = 0, late = 0;
  for (auto& client : clients) {
    for (auto kind : kinds) {
      // The streams all open in parallel, but the waits run one after another, each with its own
      // timeout.
      auto state = client->WaitSettled(kind, std::chrono::seconds(open_timeout));
      if (state.ended) {
        // Every refusal is counted, but only the first five are printed, so thousands of drivers
        // do not flood stderr.
        if (refused++ < 5) {
          std::cerr << client->identity().service_id << " " << driver_sdk::StreamName(kind)
                    << " refused: " << state.ended->error_message() << std::endl;
        }
      } else if (!state.accepted) {
        ++late;
      }
    }
  }
  // For example, 2000 drivers with all 6 streams give 12000; with 3 refused and 1 not settled it
  // prints 11996 accepted.
  std::cout << "streams accepted " << clients.size() * kinds.size() - refused - late << " refused "
            << refused << " not_settled " << late << std::endl;
  if (!ready_file.empty()) {
    std::ofstream(ready_file) << "ready " << clients.size() << "\n";
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  if (health_seconds > 0) MeasureHealth(clients, health_seconds, health_window);

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
  // Waits for a signal only when neither a hold time nor a health measurement was asked for; with
  // --health-seconds and no hold time it exits right after measuring.
  const bool until_signal = hold_seconds == 0 && health_seconds == 0;
  while (!g_stop && (until_signal || std::chrono::steady_clock::now() < until)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Every stream is dropped first, so the destructors, which run one client after another, find
  // nothing left open.
  for (auto& client : clients) {
    for (auto kind : kinds) client->Cancel(kind);
  }
  clients.clear();
  // Exit status 1 when any stream was refused or did not settle in time.
  return refused == 0 && late == 0 ? 0 : 1;
}
