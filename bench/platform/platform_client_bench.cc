// GetTableSchema through the platform client (instance choice, token, project header, deadline,
// answer check and JSON decoding) against a bare unary call of the same size (same request,
// same headers, same answer) on one channel to the same in-process platform simulator, found
// through a real etcd. Prints each rate and the ratio client / bare.
//
//   SVC_TEST_ETCD_ENDPOINT=127.0.0.1:2379 platform_client_bench [--benchmark_min_time=2]
//
// The client logs two info lines per call (the node filter); the "/warn" runs set the log level
// to warning, the "/info" runs keep info and write the lines to a sink that drops them.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "service/logger/logger.h"

#include "platform/client/client.h"

#include "core/core.grpc.pb.h"
#include "tools/platform_sim/simulator.h"

namespace {

using nlohmann::json;

std::unique_ptr<platform_sim::Simulator> g_sim;
std::unique_ptr<platform::Client> g_client;
std::shared_ptr<grpc::Channel> g_channel;
std::string g_token;

json Fixture() {
  json table = {{"id", "t1"},
                {"title", "Temperature sensors"},
                {"device",
                 {{"driver", "modbus"},
                  {"groupId", "g1"},
                  {"settings", {{"interval", 5}, {"network", {{"ip", "127.0.0.1"}}}}},
                  {"tags", json::array({{{"id", "temp"}, {"address", 0}},
                                        {{"id", "setpoint"}, {"address", 2}}})},
                  {"commands", json::array({{{"name", "reset"}, {"form", json::array()}}})},
                  {"events", json::array()}}}};
  return {
      {"tokens",
       json::array(
           {{{"ak", "ak"}, {"sk", "sk"}, {"accessToken", "bench-token"}, {"expiresIn", 86400}}})},
      {"tables", json::array({table})}};
}

void SetLogLevel(bool info) {
  service::config::LogConfig config;
  config.Level = info ? 4 : 3;
  config.Output = "stderr";
  (void)service::logger::NewLogger(config);
  service::logger::SetOutputForTest([](std::string_view) {});
}

void BM_ClientGetTableSchema(benchmark::State& state) {
  if (state.thread_index() == 0) SetLogLevel(state.range(0) == 1);
  const common::Context ctx;
  for (auto _ : state) {
    json schema;
    auto raw = g_client->GetTableSchema(ctx, "p1", "t1", &schema);
    if (!raw.ok()) state.SkipWithError(raw.error().Error().c_str());
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareGetTableSchema(benchmark::State& state) {
  auto stub = core::TableSchemaService::NewStub(g_channel);
  api::GetOrDeleteRequest request;
  request.set_id("t1");
  for (auto _ : state) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    call.AddMetadata("x-request-project", "p1");
    call.AddMetadata("authorization", g_token);
    api::Response response;
    auto status = stub->Get(&call, request, &response);
    if (!status.ok() || !response.status()) state.SkipWithError("bare call failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareGetTableSchema)->UseRealTime();
BENCHMARK(BM_ClientGetTableSchema)->Arg(0)->ArgName("info")->UseRealTime();
BENCHMARK(BM_ClientGetTableSchema)->Arg(1)->ArgName("info")->UseRealTime();
BENCHMARK(BM_BareGetTableSchema)->Threads(4)->UseRealTime();
BENCHMARK(BM_ClientGetTableSchema)->Arg(0)->ArgName("info")->Threads(4)->UseRealTime();

// Keeps each run's rate so main can print the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  const char* endpoint = std::getenv("SVC_TEST_ETCD_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') {
    std::fprintf(stderr, "set SVC_TEST_ETCD_ENDPOINT to a running etcd\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  SetLogLevel(false);
  const std::string prefix =
      "/platform-client-bench/" + std::to_string(getpid()) + "/microservices";

  platform_sim::Options sim_options;
  sim_options.etcd_endpoints = {endpoint};
  sim_options.registry_prefix = prefix;
  auto sim = platform_sim::Simulator::Start(sim_options, Fixture());
  if (!sim.ok()) {
    std::fprintf(stderr, "simulator: %s\n", sim.error().Error().c_str());
    return 1;
  }
  g_sim = std::move(sim).value();

  service::etcd::ClientOptions etcd_options;
  etcd_options.endpoints = {endpoint};
  auto etcd = service::etcd::Client::Connect(etcd_options);
  if (!etcd.ok()) {
    std::fprintf(stderr, "etcd: %s\n", etcd.error().Error().c_str());
    return 1;
  }
  service::config::APIConfig config;
  config.Type = "tenant";
  config.AK = "ak";
  config.SK = "sk";
  platform::ClientOptions options;
  options.registry_prefix = prefix;
  auto handle = platform::NewClient(*etcd, config, options);
  if (!handle.ok()) {
    std::fprintf(stderr, "client: %s\n", handle.error().Error().c_str());
    return 1;
  }
  g_client = std::move(handle->client);
  // The bare calls send the token the client got, so both carry the same bytes.
  if (!g_client->GetTableSchema(common::Context(), "p1", "t1", nullptr).ok()) return 1;
  g_token = g_sim->CallsOf(platform_sim::kTableSchemaGet).back().authorization;
  g_sim->SetRecordCalls(false);
  g_channel = grpc::CreateChannel(g_sim->address(), grpc::InsecureChannelCredentials());

  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& client, const std::string& bare) {
    // With --benchmark_repetitions the medians are compared.
    auto find = [&](const std::string& name) {
      auto it = reporter.rates.find(name + "_median");
      return it != reporter.rates.end() ? it : reporter.rates.find(name);
    };
    auto c = find(client);
    auto b = find(bare);
    if (c == reporter.rates.end() || b == reporter.rates.end() || b->second == 0) return;
    std::printf("ratio %-50s %.3f\n", client.c_str(), c->second / b->second);
  };
  ratio("BM_ClientGetTableSchema/info:0/real_time", "BM_BareGetTableSchema/real_time");
  ratio("BM_ClientGetTableSchema/info:1/real_time", "BM_BareGetTableSchema/real_time");
  ratio("BM_ClientGetTableSchema/info:0/real_time/threads:4",
        "BM_BareGetTableSchema/real_time/threads:4");

  g_client->Close();
  g_client.reset();
  g_sim->Stop();
  (void)(*etcd)->Close();
  return 0;
}
