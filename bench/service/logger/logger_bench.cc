// Cost of a log call: filtered out by level versus written (into a sink that drops the line),
// with a bare loop and a bare atomic load in the same run as the yardsticks.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string_view>

#include "service/logger/logger.h"

namespace service::logger {
namespace {

// Installs a fresh logger at the given level and format and aborts the run if NewLogger fails. It
// then swaps the output for a sink that only passes the line's data to DoNotOptimize, so a written
// line is still formatted but never reaches a terminal or file. At level 4, Debugf calls are
// filtered and Infof calls are written.
void Configure(int64_t level, const char* format) {
  LogConfig config;
  config.Level = level;
  config.Format = format;
  if (!NewLogger(config).ok()) std::abort();
  SetOutputForTest([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
}

void BM_EmptyLoop(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++i);
}
BENCHMARK(BM_EmptyLoop);

// A namespace-scope atomic, so each iteration does a real load rather than one folded into a
// constant.
std::atomic<int> g_probe{4};

void BM_AtomicLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_probe.load());
}
BENCHMARK(BM_AtomicLoad);

// Times a Debugf that the level rejects, for comparison with the empty loop and the atomic load
// above.
void BM_FilteredOutDebugf(benchmark::State& state) {
  Configure(4, "");
  std::string service_id = "64f1c0a2e4b0a1b2c3d4e5f6";
  for (auto _ : state) Debugf("push config to %s: attempt %d", service_id, 3);
}
BENCHMARK(BM_FilteredOutDebugf);

void BM_FilteredOutEntryDebugf(benchmark::State& state) {
  Configure(4, "");
  // The entry and its two fields are built once outside the loop, so only the filtered call is
  // timed.
  Entry entry(Fields{{"version", "v4.0.9"}, {"trace_id", "trace-id-1-2024.05.06.15.30.45-1"}});
  for (auto _ : state) entry.Debugf("push config to %s: attempt %d", "svc", 3);
}
BENCHMARK(BM_FilteredOutEntryDebugf);

// Shared body for the text and JSON variants. The empty format gives the text output, and "json"
// gives JSON; everything else is the same, including three fields and one written line per
// iteration.
void WrittenInfoThreeFields(benchmark::State& state, const char* format) {
  Configure(4, format);
  Entry entry(Fields{{"version", "v4.0.9"},
                     {"trace_id", "trace-id-4242-2024.05.06.15.30.45.12-17"},
                     {"tag", "__main__"}});
  for (auto _ : state) entry.Infof("push config to %s: attempt %d", "64f1c0a2e4b0a1b2c3d4e5f6", 3);
}
void BM_WrittenInfoThreeFieldsText(benchmark::State& state) { WrittenInfoThreeFields(state, ""); }
void BM_WrittenInfoThreeFieldsJson(benchmark::State& state) {
  WrittenInfoThreeFields(state, "json");
}
BENCHMARK(BM_WrittenInfoThreeFieldsText);
BENCHMARK(BM_WrittenInfoThreeFieldsJson);

void BM_NewTraceID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewTraceID());
}
BENCHMARK(BM_NewTraceID);

}  // namespace
}  // namespace service::logger

BENCHMARK_MAIN();
