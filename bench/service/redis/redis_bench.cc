// Throughput of RedisClient against a real server, shaped like redis-benchmark's default run so
// scripts/bench-redis.sh can put the two side by side: C callers (threads here, connections
// there) each doing single GET or SET in a loop, then the same in pipelined batches. Every run
// is a fixed number of operations and every call is bounded by the client's timeouts.
//
//   SVC_BENCH_REDIS_ADDR=127.0.0.1:6379 [SVC_BENCH_CLIENTS=50] [SVC_BENCH_REQUESTS=100000]
//   [SVC_BENCH_PIPELINE=16] redis_bench [--benchmark_format=json]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/redis/redis_client.h"

namespace {

using service::redis::ClientOptions;
using service::redis::RedisClient;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  int parsed = std::atoi(value);
  return parsed > 0 ? parsed : fallback;
}

std::unique_ptr<RedisClient> g_client;
const std::string kKey = "bench:redis:key";
const std::string kValue = "xxx";  // redis-benchmark's default 3-byte value

void BM_Set(benchmark::State& state) {
  const common::Context ctx;
  for (auto _ : state) {
    if (!g_client->Set(ctx, kKey, kValue).ok()) state.SkipWithError("SET failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  const common::Context ctx;
  for (auto _ : state) {
    auto value = g_client->Get(ctx, kKey);
    if (!value.ok()) state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SetPipelined(benchmark::State& state) {
  const common::Context ctx;
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto pipe = g_client->Pipeline();
    for (int i = 0; i < batch; ++i) pipe.Set(kKey, kValue);
    if (!pipe.Exec(ctx).ok()) state.SkipWithError("pipelined SET failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_GetPipelined(benchmark::State& state) {
  const common::Context ctx;
  const auto batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto pipe = g_client->Pipeline();
    for (int i = 0; i < batch; ++i) pipe.Get(kKey);
    auto replies = pipe.Exec(ctx);
    if (!replies.ok()) state.SkipWithError("pipelined GET failed");
    benchmark::DoNotOptimize(replies);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

int main(int argc, char** argv) {
  const char* addr = std::getenv("SVC_BENCH_REDIS_ADDR");
  if (addr == nullptr || *addr == '\0') {
    std::fprintf(stderr, "redis_bench: set SVC_BENCH_REDIS_ADDR (scripts/bench-redis.sh does)\n");
    return 2;
  }
  const int clients = EnvInt("SVC_BENCH_CLIENTS", 50);
  const int requests = EnvInt("SVC_BENCH_REQUESTS", 100000);
  const int pipeline = EnvInt("SVC_BENCH_PIPELINE", 16);

  ClientOptions options;
  options.pool_size = clients;
  g_client = std::make_unique<RedisClient>(addr, options);
  if (auto status = g_client->Set(common::Context(), kKey, kValue); !status.ok()) {
    std::fprintf(stderr, "redis_bench: %s\n", status.error().Error().c_str());
    return 1;
  }

  // Iterations are per thread: each of the C threads does its share of the N operations.
  const int per_thread = std::max(1, requests / clients);
  const int batches_per_thread = std::max(1, requests / (clients * pipeline));
  benchmark::RegisterBenchmark("BM_Set", BM_Set)
      ->Threads(clients)
      ->Iterations(per_thread)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_Get", BM_Get)
      ->Threads(clients)
      ->Iterations(per_thread)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_SetPipelined", BM_SetPipelined)
      ->Arg(pipeline)
      ->Threads(clients)
      ->Iterations(batches_per_thread)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GetPipelined", BM_GetPipelined)
      ->Arg(pipeline)
      ->Threads(clients)
      ->Iterations(batches_per_thread)
      ->UseRealTime();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)g_client->Close();
  g_client.reset();
  return 0;
}
