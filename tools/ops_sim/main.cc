// ops_sim: the simulated operations backend as a program, for the local run. Verifies request
// signatures with the given public key and serves the package, install and service-state calls
// from an optional state file ({"drivers": [...], "serviceInfo": {...}}). SIGINT or SIGTERM
// stops it.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "tools/ops_sim/ops_server.h"

namespace {

// False only when the file cannot be opened; the whole content is read into `out`.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated operations backend", "ops_sim"};
  ops_sim::Options options;
  // Default port; --port 0 lets the system pick one, printed below.
  options.port = 10088;
  std::string key_path;
  std::string state_path;
  app.add_option("--host", options.host, "address to listen on");
  app.add_option("--port", options.port, "port (0 picks one)");
  app.add_option("--public-key", key_path, "PEM file of the RSA public key")->required();
  app.add_option("--plain-text", options.plain_text, "the agreed plain text");
  app.add_option("--state", state_path, "JSON file with drivers and serviceInfo");
  CLI11_PARSE(app, argc, argv);

  if (!ReadFile(key_path, &options.public_key_pem)) {
    std::cerr << "cannot read " << key_path << "\n";
    return 1;
  }
  nlohmann::json state = nlohmann::json::object();
  if (!state_path.empty()) {
    std::string text;
    if (!ReadFile(state_path, &text)) {
      std::cerr << "cannot read " << state_path << "\n";
      return 1;
    }
    // Parsed without exceptions, so bad JSON gives a value that is not an object and is reported
    // by the check below.
    state = nlohmann::json::parse(text, nullptr, false);
    if (!state.is_object()) {
      std::cerr << state_path << " is not a JSON object\n";
      return 1;
    }
  }

  // The signals are blocked before Start creates any thread, so every server thread inherits the
  // mask and sigwait below is the only place they are received.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = ops_sim::OpsServer::Start(options);
  if (!server.ok()) {
    std::cerr << server.error().Error() << "\n";
    return 1;
  }
  // Only the keys that are present replace the server's defaults.
  if (state.contains("drivers")) (*server)->SetDrivers(state["drivers"]);
  if (state.contains("serviceInfo")) (*server)->SetServiceInfo(state["serviceInfo"]);
  std::cout << "ops_sim listening on " << (*server)->host_port() << std::endl;
  int signal = 0;
  // Blocks until SIGINT or SIGTERM, then stops the server and joins its threads.
  sigwait(&signals, &signal);
  (*server)->Stop();
  return 0;
}
