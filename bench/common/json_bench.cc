// Cost of the project's JSON codec against nlohmann's own conversion on the same data: an
// instruct-like record of about 1 KB (texts, numbers, a nested object, small arrays). The codec
// writes records through ordered_json with its own escaping and number rules, so the ratio of
// each pair (Codec/Nlohmann) is the price of those rules.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace {

using common::json::Field;
using common::json::kOmitEmpty;

// kJsonFields pairs each JSON key with a member pointer for the codec; the keys match the member
// names that the plain:: macros use, so both sides read and write the same text.
struct User {
  std::string id;
  std::string name;
  std::string email;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("id", &User::id), Field("name", &User::name), Field("email", &User::email));
};

struct Table {
  std::string id;
  std::string name;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &Table::id), Field("name", &Table::name));
};

struct Param {
  std::string name;
  double value = 0;
  std::string unit;
  static constexpr auto kJsonFields = std::make_tuple(
      Field("name", &Param::name), Field("value", &Param::value), Field("unit", &Param::unit));
};

struct Command {
  std::string id;
  std::string name;
  // retry is an int64_t and timeout a double, so the record carries both an integer number and a
  // floating number.
  int64_t retry = 0;
  double timeout = 0;
  std::vector<Param> params;
  std::string script;
  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &Command::id), Field("name", &Command::name),
                      Field("retry", &Command::retry), Field("timeout", &Command::timeout),
                      Field("params", &Command::params), Field("script", &Command::script));
};

struct Instruct {
  std::string id;
  User user;
  Table table;
  std::vector<std::string> tableData;
  Command command;
  std::string time;
  int64_t status = 0;
  bool done = false;
  std::string remark;
  // Only remark carries kOmitEmpty. Sample keeps it non-empty, so the codec still writes the key.
  // NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE's from_json reads every listed key and throws on a missing
  // one, so the decode baseline depends on remark being present.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("id", &Instruct::id), Field("user", &Instruct::user), Field("table", &Instruct::table),
      Field("tableData", &Instruct::tableData), Field("command", &Instruct::command),
      Field("time", &Instruct::time), Field("status", &Instruct::status),
      Field("done", &Instruct::done), Field("remark", &Instruct::remark, kOmitEmpty));
};

// The same shapes without kJsonFields, converted by nlohmann's own macros.
namespace plain {
struct User {
  std::string id, name, email;
};
struct Table {
  std::string id, name;
};
struct Param {
  std::string name;
  double value = 0;
  std::string unit;
};
struct Command {
  std::string id, name;
  int64_t retry = 0;
  double timeout = 0;
  std::vector<Param> params;
  std::string script;
};
struct Instruct {
  std::string id;
  User user;
  Table table;
  std::vector<std::string> tableData;
  Command command;
  std::string time;
  int64_t status = 0;
  bool done = false;
  std::string remark;
};
// Each macro generates to_json and from_json, with one key per listed member under the member's
// own name.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(User, id, name, email)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Table, id, name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Param, name, value, unit)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Command, id, name, retry, timeout, params, script)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Instruct, id, user, table, tableData, command, time, status,
                                   done, remark)
}  // namespace plain

// Builds the one record that every benchmark uses. It puts non-ASCII text in several fields and <,
// > and & in script and remark, so differences in escaping show in the timings.
Instruct Sample() {
  Instruct in;
  in.id = "6523c1f4a1b2c3d4e5f60718";
  in.user = {"64f0a1b2c3d4e5f607182930", "运维值班员", "duty@example.com"};
  in.table = {"64f0a1b2c3d4e5f6071829ab", "一号泵站设备表"};
  // This gives six ids whose suffixes run from 0 to 5.
  for (int i = 0; i < 6; ++i) in.tableData.push_back("64f0a1b2c3d4e5f6071829c" + std::to_string(i));
  in.command.id = "start_pump";
  in.command.name = "启动水泵";
  in.command.retry = 3;
  in.command.timeout = 30.5;
  // The values cover a fraction, a whole number held as a double (5), a very small value (1e-7)
  // and an empty unit, so the number rules and empty strings get exercised.
  in.command.params = {{"frequency", 49.75, "Hz"},
                       {"pressure", 0.62, "MPa"},
                       {"delay", 5, "s"},
                       {"threshold", 1e-7, ""}};
  in.command.script =
      "function handler(params) { if (params.pressure > 1 && params.delay < 10) { return "
      "{ ok: false }; } return { ok: true, value: params.frequency * 2 }; }";
  in.time = "2023-05-01T10:20:30+08:00";
  in.status = 2;
  in.done = true;
  in.remark = "人工下发 <紧急> & 已确认";
  return in;
}

// Copies Sample member by member, so both codecs work on equal values. A new field must be added
// here, to both structs and to both field lists.
plain::Instruct PlainSample() {
  const Instruct s = Sample();
  plain::Instruct p;
  p.id = s.id;
  p.user = {s.user.id, s.user.name, s.user.email};
  p.table = {s.table.id, s.table.name};
  p.tableData = s.tableData;
  // params is left empty here and filled in the loop below, because Param and plain::Param are
  // distinct types.
  p.command = {s.command.id, s.command.name,  s.command.retry, s.command.timeout,
               {},           s.command.script};
  for (const auto& q : s.command.params) p.command.params.push_back({q.name, q.value, q.unit});
  p.time = s.time;
  p.status = s.status;
  p.done = s.done;
  p.remark = s.remark;
  return p;
}

void BM_CodecEncode(benchmark::State& state) {
  const Instruct in = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    // The summed sizes feed SetBytesProcessed, so the benchmark reports throughput as well as time
    // per call.
    auto text = common::json::Marshal(in);
    bytes += text->size();
    // DoNotOptimize keeps each result observable, so the encoding is not optimised away.
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CodecEncode);

void BM_NlohmannEncode(benchmark::State& state) {
  const plain::Instruct in = PlainSample();
  size_t bytes = 0;
  for (auto _ : state) {
    // The baseline builds a whole nlohmann::json tree and then dumps it. That tree keeps keys
    // sorted, so its text can order keys differently from the codec's ordered_json while its size
    // stays close.
    nlohmann::json j = in;
    std::string text = j.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannEncode);

void BM_CodecDecode(benchmark::State& state) {
  // Both decode benchmarks parse the codec's own output, so both sides read the same bytes.
  const std::string text = *common::json::Marshal(Sample());
  state.counters["record_bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    // out is built inside the loop, so each decode starts from a fresh record and the construction
    // cost is counted.
    Instruct out;
    auto status = common::json::Unmarshal(text, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out);
  }
  // For example, 1000 iterations of a 1 KB record report about 1 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodecDecode);

void BM_NlohmannDecode(benchmark::State& state) {
  const std::string text = *common::json::Marshal(Sample());
  for (auto _ : state) {
    auto out = nlohmann::json::parse(text).get<plain::Instruct>();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDecode);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs all four benchmarks registered above.
BENCHMARK_MAIN();
