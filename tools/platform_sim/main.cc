// platform_sim: the platform simulator as a program, for the local run. Serves the fixture file
// and registers in etcd; SIGHUP reloads the fixture (with its "faults" section), SIGINT or
// SIGTERM deregisters and exits.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/platform_sim/simulator.h"

namespace {

// Reads the whole file and parses it with exceptions off, so text that is not JSON comes back as a
// discarded value and is turned into an error instead of throwing.
common::Result<nlohmann::json> ReadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) return common::PlainError("cannot open fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return common::PlainError("fixture " + path + " is not JSON");
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated platform services (core, spm, flow, flow-engine)", "platform_sim"};
  // The default path is relative to the working directory.
  std::string fixture_path = "tools/platform_sim/fixtures/factory.json";
  platform_sim::Options options;
  std::vector<std::string> metadata;
  app.add_option("-f,--fixture", fixture_path, "fixture JSON file");
  // Comma-separated. Leaving it empty skips registration, because Simulator::Start registers only
  // when endpoints are given.
  app.add_option("--etcd", options.etcd_endpoints,
                 "etcd endpoints (host:port); none: no registration")
      ->delimiter(',');
  app.add_option("--host", options.host, "address to listen on and to advertise");
  app.add_option("--port", options.port, "port (0 picks one)");
  app.add_option("--prefix", options.registry_prefix, "registry key prefix");
  app.add_option("--id", options.instance_id, "instance id (default: random)");
  app.add_option("--metadata", metadata, "instance metadata entries key=value")->delimiter(',');
  CLI11_PARSE(app, argc, argv);
  // Each entry is split at its first '=', so "a=b=c" sets key "a" to "b=c". A repeated key keeps
  // the later value, and an entry without '=' exits with code 2.
  for (const auto& entry : metadata) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      std::cerr << "metadata entry without '=': " << entry << "\n";
      return 2;
    }
    options.metadata[entry.substr(0, eq)] = entry.substr(eq + 1);
  }

  // Signals are taken by sigwait below, so they are blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // The mask is set before Simulator::Start, so the server and keep-alive threads inherit it and
  // these signals reach only sigwait. A thread without the mask could otherwise be killed by
  // SIGTERM without deregistering.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto fixture = ReadFixture(fixture_path);
  if (!fixture.ok()) {
    std::cerr << fixture.error().Error() << "\n";
    return 1;
  }
  auto sim = platform_sim::Simulator::Start(options, std::move(fixture).value());
  if (!sim.ok()) {
    std::cerr << sim.error().Error() << "\n";
    return 1;
  }
  std::cout << "platform_sim listening on " << (*sim)->address() << ", instance "
            << (*sim)->instance_id() << std::endl;

  // SIGHUP reloads the fixture and keeps serving. A failed read or load leaves the previous
  // fixture and scripts in place. Any other signal leaves the loop, and Stop then deregisters
  // before shutting the server down.
  while (true) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGHUP) break;
    auto reloaded = ReadFixture(fixture_path);
    auto status = reloaded.ok() ? (*sim)->LoadFixture(std::move(reloaded).value())
                                : common::Status(reloaded.error());
    std::cout << "fixture reload: " << (status.ok() ? "ok" : status.error().Error()) << std::endl;
  }
  (*sim)->Stop();
  return 0;
}
