// Storage against the bare SQL layer on the same database, per dialect (SQLite always; MySQL and
// PostgreSQL when SVC_TEST_MYSQL_PORT / SVC_TEST_POSTGRES_PORT are set):
//  - BM_Save/<db>: Storage::Save of one instruct row; BM_RawInsert/<db>: the same row through a
//    prepared INSERT on one leased connection. scripts/bench-storage.sh prints Save / raw.
//  - BM_List/<db>: FindFilter with a filter, a sort, "limit" 100 and "withCount" over
//    SVC_BENCH_ROWS rows (100000 by default); BM_Translate/<db> and BM_Decode/<db> time the
//    translation of that option and the decoding of its 100 rows alone, so the script can print
//    their share of the whole list call.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/ids.h"

#include "service/sql/db.h"
#include "service/storage/storage.h"

namespace service::storage {
namespace {

// Row type mapped onto the driver instruct table. kColumns pairs each column name with its member,
// in the table's column order.
struct Instruct {
  std::string id;
  std::string user;
  std::optional<std::string> table;
  std::optional<std::string> table_data;
  std::optional<std::string> command;
  std::optional<std::string> tag;
  std::optional<TimePoint> time;

  static const TableSchema& Table() { return DriverInstructTable(); }
  static constexpr auto kColumns = std::make_tuple(
      Col("id", &Instruct::id), Col("user", &Instruct::user), Col("table", &Instruct::table),
      Col("tableData", &Instruct::table_data), Col("command", &Instruct::command),
      Col("tag", &Instruct::tag), Col("time", &Instruct::time));
};

// Builds one row with a fresh object id. The user cycles through user0 to user9 by i % 10, so
// user1, user3 and user7 make up 30% of populated rows. Table and command are constant, and tag
// stays empty.
Instruct SampleRow(int i, TimePoint t) {
  Instruct r;
  r.id = common::NewObjectId();
  r.user = "user" + std::to_string(i % 10);
  r.table = "table-1";
  r.table_data = R"(["64f0c0ffee0000000000a001","64f0c0ffee0000000000a002"])";
  r.command = R"({"id":"open","params":{"speed":3,"mode":"auto"},"table":"table-1"})";
  r.time = t;
  return r;
}

// One benchmarked database. It owns the pool, the Storage built on it, the two project names, the
// SQLite temp directory, and the list query parsed once in Open.
struct Database {
  std::string name;
  sql::DB db;
  std::unique_ptr<Storage> storage;
  std::string project;  // for the save benchmarks
  std::string list_project;
  std::filesystem::path dir;
  QueryOption list_option;
};

// Function-local static, so the registry exists before main registers benchmarks against raw
// pointers into it.
std::vector<std::unique_ptr<Database>>& Databases() {
  static std::vector<std::unique_ptr<Database>> all;
  return all;
}

common::Context& Ctx() {
  static common::Context ctx;
  return ctx;
}

// Nullopt when the variable is unset or empty; otherwise atoll's result, which is 0 for
// non-numeric text.
std::optional<int64_t> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atoll(v);
}

// Any set-up failure prints the step name and ends the process with status 1.
void Check(const common::Status& st, const std::string& what) {
  if (!st.ok()) {
    std::cerr << what << ": " << st.error().Error() << "\n";
    std::exit(1);
  }
}

// Fills the list project with `rows` instructs in multi-row inserts inside transactions.
void Populate(Database& d, int64_t rows) {
  // Saving the first row through Storage creates the list table. The bulk inserts below then start
  // at row 1.
  auto saved =
      d.storage->Save(Ctx(), d.list_project, SampleRow(0, std::chrono::system_clock::now()));
  Check(saved.ok() ? common::OkStatus() : common::Status(saved.error()), "create list table");
  auto lease = d.db.pool->Acquire(Ctx());
  Check(lease.ok() ? common::OkStatus() : common::Status(lease.error()), "lease");
  const StorageDialect& dialect = d.storage->dialect();
  // 200 rows per INSERT and 25 INSERTs per transaction, so each commit holds up to 5000 rows. The
  // default 100000 rows take 20 commits.
  constexpr int kBatch = 200;
  const TimePoint base = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  for (int64_t done = 1; done < rows;) {
    Check((*lease)->Begin(), "begin");
    for (int b = 0; b < 25 && done < rows; ++b) {
      // The last INSERT is shorter. For example, 1000 rows leave 999 after the saved one, giving
      // four INSERTs of 200 and one of 199.
      int n = static_cast<int>(std::min<int64_t>(kBatch, rows - done));
      std::string sql = "INSERT INTO " + dialect.TableRef(d.list_project, "driver_instruct") +
                        " (" + dialect.Quote("id") + "," + dialect.Quote("user") + "," +
                        dialect.Quote("table") + "," + dialect.Quote("tableData") + "," +
                        dialect.Quote("command") + "," + dialect.Quote("time") + ") VALUES ";
      std::vector<sql::Value> params;
      for (int i = 0; i < n; ++i) {
        Instruct r =
            SampleRow(static_cast<int>(done + i), base + std::chrono::seconds((done + i) * 20));
        // Six columns per row, with tag left out. The params are appended in the same order as the
        // quoted column list.
        sql += i == 0 ? "(?,?,?,?,?,?)" : ",(?,?,?,?,?,?)";
        params.insert(params.end(), {r.id, r.user, r.table, r.table_data, r.command, r.time});
      }
      auto r = (*lease)->Exec(sql, params);
      Check(r.ok() ? common::OkStatus() : common::Status(r.error()), "populate");
      done += n;
    }
    Check((*lease)->Commit(), "commit");
  }
}

// Caps both pools at 4 connections and lowers the log level before opening.
void Open(const std::string& name, service::config::DBConfig config, int64_t rows) {
  auto d = std::make_unique<Database>();
  d->name = name;
  config.LogLevel = 1;
  config.MaxOpenConns = 4;
  config.MaxIdleConns = 4;
  // The process id keeps concurrent runs apart in the SQLite path and both project names.
  std::string suffix = std::to_string(::getpid());
  if (config.DBType == "sqlite3") {
    d->dir = std::filesystem::temp_directory_path() / ("svc_storage_bench_" + suffix);
    config.Sqlite3.Path = (d->dir / "bench.db").string();
  }
  auto db = sql::NewDB(config);
  if (!db.ok()) {
    std::cerr << name << ": " << db.error().Error() << "\n";
    std::exit(1);
  }
  d->db = std::move(db).value();
  d->storage = std::make_unique<Storage>(d->db.pool);
  d->project = "bench_save_" + suffix;
  d->list_project = "bench_list_" + suffix;
  // The save table exists before the first measured insert.
  Check(d->storage->EnsureTable(Ctx(), d->project, DriverInstructTable()), "create save table");
  Populate(*d, rows);
  // With 100000 rows, about 30000 match the user, table and command filter, so the sort and limit
  // always leave 100 rows.
  auto opt = common::json::Unmarshal(R"({
      "filter": {"user": {"$in": ["user1", "user3", "user7"]}, "table": "table-1",
                 "command.id": "open"},
      "sort": {"time": -1},
      "limit": 100,
      "withCount": true})",
                                     d->list_option);
  Check(opt, "option");
  // Added after parsing because it is relative to now. Sixty days covers the whole populated span.
  d->list_option.Filter["time"] = {
      {"$gte", TimeValue(std::chrono::system_clock::now() - std::chrono::hours(24 * 60))}};
  Databases().push_back(std::move(d));
}

// Server databases drop both projects, and the results are ignored. Storage and connections are
// closed before the SQLite directory is removed.
void Drop(Database& d) {
  if (d.storage->dialect().kind() != sql::DbKind::kSQLite) {
    auto lease = d.db.pool->Acquire(Ctx());
    if (lease.ok()) {
      for (const std::string& p : {d.project, d.list_project}) {
        std::string drop =
            d.storage->dialect().kind() == sql::DbKind::kMySQL
                ? "DROP DATABASE IF EXISTS " + d.storage->dialect().Quote(p)
                : "DROP SCHEMA IF EXISTS " + d.storage->dialect().Quote(p) + " CASCADE";
        (void)(*lease)->Exec(drop);
      }
    }
  }
  d.storage.reset();
  d.db.cleanup();
  if (!d.dir.empty()) std::filesystem::remove_all(d.dir);
}

// The counter varies the user per row, and each iteration's time is taken inside the loop.
void BM_Save(benchmark::State& state, Database* d) {
  int i = 0;
  for (auto _ : state) {
    auto r = d->storage->Save(Ctx(), d->project, SampleRow(i++, std::chrono::system_clock::now()));
    if (!r.ok()) state.SkipWithError(r.error().Error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Builds the INSERT from the table's own column list, so the seven placeholders and the seven
// params below follow the order of kColumns. One lease is held for the whole run, so pool
// acquisition is not timed, unlike in Save.
void BM_RawInsert(benchmark::State& state, Database* d) {
  const StorageDialect& dialect = d->storage->dialect();
  std::string sql = "INSERT INTO " + dialect.TableRef(d->project, "driver_instruct") + " (";
  const auto& columns = DriverInstructTable().columns;
  for (size_t c = 0; c < columns.size(); ++c)
    sql += (c ? "," : "") + dialect.Quote(columns[c].name);
  sql += ") VALUES (?,?,?,?,?,?,?)";
  auto lease = d->db.pool->Acquire(Ctx());
  if (!lease.ok()) {
    state.SkipWithError(lease.error().Error().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    Instruct r = SampleRow(i++, std::chrono::system_clock::now());
    auto done =
        (*lease)->Exec(sql, {r.id, r.user, r.table, r.table_data, r.command, r.tag, r.time});
    if (!done.ok()) state.SkipWithError(done.error().Error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Stops at the first failed or short result rather than timing a broken query.
void BM_List(benchmark::State& state, Database* d) {
  for (auto _ : state) {
    std::vector<Instruct> rows;
    auto n = d->storage->FindFilter(Ctx(), d->list_project, &rows, d->list_option);
    if (!n.ok() || rows.size() != 100) {
      state.SkipWithError(n.ok() ? "expected 100 rows" : n.error().Error().c_str());
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

// Only builds the SQL and its params, with no database round trip.
void BM_Translate(benchmark::State& state, Database* d) {
  FindQueryInput in{d->list_project, &DriverInstructTable(), true,
                    std::chrono::system_clock::now()};
  for (auto _ : state) {
    auto q = BuildFindQuery(d->storage->dialect(), in, d->list_option);
    benchmark::DoNotOptimize(q);
  }
}

// Runs the list query once during set-up. Each iteration decodes the same 100 fetched rows into a
// fresh vector.
void BM_Decode(benchmark::State& state, Database* d) {
  FindQueryInput in{d->list_project, &DriverInstructTable(), true,
                    std::chrono::system_clock::now()};
  auto q = BuildFindQuery(d->storage->dialect(), in, d->list_option);
  auto lease = d->db.pool->Acquire(Ctx());
  if (!q.ok() || !lease.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto fetched = (*lease)->Query(q->list.sql, q->list.params);
  if (!fetched.ok() || fetched->size() != 100) {
    state.SkipWithError("expected 100 rows");
    return;
  }
  for (auto _ : state) {
    std::vector<Instruct> rows;
    auto st = DecodeRows(*fetched, &rows);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(rows);
  }
}

}  // namespace
}  // namespace service::storage

int main(int argc, char** argv) {
  using namespace service::storage;
  benchmark::Initialize(&argc, argv);
  // Initialize runs before Open, so benchmark flags are parsed before the slow populate step.
  const int64_t rows = EnvInt("SVC_BENCH_ROWS").value_or(100000);
  {
    service::config::DBConfig c;
    c.DBType = "sqlite3";
    // SQLite always runs; the two server databases run only when their port variables are set.
    Open("sqlite3", c, rows);
  }
  if (auto port = EnvInt("SVC_TEST_POSTGRES_PORT")) {
    service::config::DBConfig c;
    c.DBType = "postgres";
    c.Postgres = {"127.0.0.1", *port, "postgres", "", "postgres", "disable"};
    Open("postgres", c, rows);
  }
  if (auto port = EnvInt("SVC_TEST_MYSQL_PORT")) {
    service::config::DBConfig c;
    c.DBType = "mysql";
    c.MySQL = {"127.0.0.1", *port, "root", "", "", "charset=utf8mb4&parseTime=True"};
    Open("mysql", c, rows);
  }
  for (auto& d : Databases()) {
    Database* p = d.get();
    // The raw pointer stays valid because Databases() keeps ownership until Drop runs after every
    // benchmark.
    benchmark::RegisterBenchmark(("BM_Save/" + d->name).c_str(), BM_Save, p)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_RawInsert/" + d->name).c_str(), BM_RawInsert, p)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_List/" + d->name).c_str(), BM_List, p)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Translate/" + d->name).c_str(), BM_Translate, p)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Decode/" + d->name).c_str(), BM_Decode, p)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Cleanup runs only after all benchmarks finish, since each one reads its Database.
  for (auto& d : Databases()) Drop(*d);
  return 0;
}
