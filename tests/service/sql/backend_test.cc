// One table of behaviours run against every database kind. Built twice: with SQLite alone (a
// unit test, no server) and with MySQL and PostgreSQL (an integration test reading
// SVC_TEST_MYSQL_PORT and SVC_TEST_POSTGRES_PORT, skipping a kind whose variable is absent).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "service/sql/db.h"
#include "service/sql/db_error.h"

#ifndef SVC_SQL_TEST_SERVERS
// Unset means 0, which selects the SQLite instantiation at the end of the file.
#define SVC_SQL_TEST_SERVERS 0
#endif

namespace service::sql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Column type spellings for each engine, spliced into CREATE TABLE so the same test text runs
// everywhere.
struct Backend {
  DbKind kind;
  std::string key_type, text_type, double_type, time_type, blob_type;
};

// gtest calls PrintTo to show a parameter in failure messages; printing the dialect name avoids a
// raw byte dump of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << Dialect::For(b.kind).Name(); }

// Names each instantiated test after its dialect.
std::string PrintBackend(const ::testing::TestParamInfo<Backend>& info) {
  return std::string(Dialect::For(info.param.kind).Name());
}

// Acquire takes a wall-clock Pool::TimePoint, so deadlines are ten seconds from now on the system
// clock.
Pool::TimePoint Soon() { return std::chrono::system_clock::now() + 10s; }

// An unset or empty variable gives nullopt; any other text goes through atoll, so text that is not
// a number becomes 0.
std::optional<int64_t> EnvPort(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atoll(v);
}

class BackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Gives each test its own place to work: a SQLite file in a fresh temp directory, a freshly
  // created MySQL database, or for PostgreSQL the shared postgres database with per-test table
  // names from Table. It then opens the DB and keeps one leased connection in conn_ for the test
  // body.
  void SetUp() override {
    const Backend& b = GetParam();
    // The pid plus a process-wide counter makes unique_ distinct between tests in one run and
    // between runs going on at once.
    static std::atomic<int> counter{0};
    unique_ = "svc" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    service::config::DBConfig config;
    config.MaxOpenConns = 4;
    config.LogLevel = 1;
    switch (b.kind) {
      case DbKind::kSQLite:
        dir_ = fs::temp_directory_path() / ("svc_sql_backend_" + unique_);
        config.DBType = "sqlite3";
        config.Sqlite3.Path = (dir_ / "test.db").string();
        break;
      case DbKind::kMySQL: {
        auto port = EnvPort("SVC_TEST_MYSQL_PORT");
        // GTEST_SKIP returns from SetUp before db_ is set, so TearDown sees no pool and does
        // nothing.
        if (!port) GTEST_SKIP() << "SVC_TEST_MYSQL_PORT not set: no MySQL server to test against";
        config.DBType = "mysql";
        config.MySQL = {"127.0.0.1", *port, "root", "", "", "charset=utf8mb4&parseTime=True"};
        // Each test works in its own database.
        auto admin = NewDB(config);
        ASSERT_TRUE(admin.ok()) << admin.error().Error();
        // The admin connection has no database selected, so it can create the per-test database;
        // it is released and the admin DB is cleaned up before reconnecting with DBName set.
        auto lease = admin->pool->Acquire(Soon());
        ASSERT_TRUE(lease.ok());
        ASSERT_TRUE((*lease)
                        ->Exec("CREATE DATABASE " + Q(unique_) + " DEFAULT CHARACTER SET utf8mb4")
                        .ok());
        lease->Release();
        admin->cleanup();
        config.MySQL.DBName = unique_;
        break;
      }
      case DbKind::kPostgres: {
        auto port = EnvPort("SVC_TEST_POSTGRES_PORT");
        if (!port) GTEST_SKIP() << "SVC_TEST_POSTGRES_PORT not set: no PostgreSQL server";
        config.DBType = "postgres";
        // Every PostgreSQL test uses the same postgres database, which is why Table prefixes names
        // with unique_.
        config.Postgres = {"127.0.0.1", *port, "postgres", "", "postgres", "disable"};
        break;
      }
    }
    config_ = config;
    auto db = NewDB(config);
    ASSERT_TRUE(db.ok()) << db.error().Error();
    db_ = std::move(db).value();
    auto lease = db_.pool->Acquire(Soon());
    ASSERT_TRUE(lease.ok()) << lease.error().Error();
    // conn_ holds one of the four pool connections for the whole test.
    conn_ = std::move(lease).value();
  }

  // PostgreSQL tables are dropped one by one because the database is shared, MySQL drops the whole
  // per-test database, and the SQLite directory is removed only after the pool is closed.
  void TearDown() override {
    if (!db_.pool) return;
    if (conn_ && GetParam().kind == DbKind::kPostgres) {
      for (const std::string& t : tables_) (void)conn_->Exec("DROP TABLE IF EXISTS " + Q(t));
    }
    if (conn_ && GetParam().kind == DbKind::kMySQL) {
      (void)conn_->Exec("DROP DATABASE IF EXISTS " + Q(unique_));
    }
    // The lease goes back before cleanup closes the pool that owns it.
    conn_.Release();
    db_.cleanup();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Quotes a name with the current dialect's identifier quoting.
  std::string Q(std::string_view name) const {
    return Dialect::For(GetParam().kind).QuoteIdentifier(name);
  }
  // A table name of this test (PostgreSQL tests share one database).
  std::string Table(std::string_view base) {
    // The name is recorded for TearDown before the table exists; DROP TABLE IF EXISTS copes with a
    // table that was never made.
    tables_.push_back(unique_ + "_" + std::string(base));
    return tables_.back();
  }

  // The ASSERT inside a helper only returns from the helper, so the calling test goes on after a
  // failure.
  void MustExec(std::string_view sql, const std::vector<Value>& params = {}) {
    auto r = conn_->Exec(sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Error();
  }
  // Returns -1 when the query fails, returns no rows or yields a null, so a problem shows up as a
  // failed comparison instead of a crash.
  int64_t Count(const std::string& table) {
    auto rows = conn_->Query("SELECT COUNT(*) AS n FROM " + Q(table));
    EXPECT_TRUE(rows.ok()) << rows.error().Error();
    if (!rows.ok() || rows->empty()) return -1;
    return (*rows)[0].Int64("n")->value_or(-1);
  }

  service::config::DBConfig config_;
  DB db_;
  Lease conn_;
  std::string unique_;
  std::vector<std::string> tables_;
  fs::path dir_;
};

TEST_P(BackendTest, RoundTripsEveryParameterKind) {
  const Backend& b = GetParam();
  std::string t = Table("kinds");
  MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL, name " + b.text_type +
           " NULL, n BIGINT NULL, d " + b.double_type + " NULL, b BOOLEAN NULL, ts " + b.time_type +
           " NULL, data " + b.blob_type + " NULL, PRIMARY KEY (id))");
  // Millisecond precision: what MySQL's datetime(3) keeps.
  TimePoint when =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  // Non-ASCII text, a single quote and a ? mark make sure values are bound as parameters; the ?
  // inside the value must not be taken as a placeholder.
  const std::string name = "名字 with 'quote' and ? mark";
  // Zero bytes, 0xff and a quote check that blobs are stored byte for byte.
  const Bytes blob = {0, 1, 0xff, '\'', 0};
  std::string insert =
      "INSERT INTO " + Q(t) + " (id, name, n, d, b, ts, data) VALUES (?, ?, ?, ?, ?, ?, ?)";
  MustExec(insert, {"a", name, int64_t{-42}, 2.5, true, when, blob});
  // The second row uses each null form: nullptr, an empty optional and a default Value; false and
  // empty Bytes are values, not nulls.
  MustExec(insert, {"b", nullptr, std::optional<int64_t>(), Value(), false, Value(), Bytes{}});

  auto rows = conn_->Query("SELECT id, name, n, d, b, ts, data FROM " + Q(t) + " ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->Columns(), (ColumnNames{"id", "name", "n", "d", "b", "ts", "data"}));
  const Row& a = (*rows)[0];
  EXPECT_EQ(*a.Text("id"), "a");
  EXPECT_EQ(*a.Text("name"), name);
  EXPECT_EQ(*a.Int64("n"), -42);
  EXPECT_EQ(*a.Double("d"), 2.5);
  EXPECT_EQ(*a.Bool("b"), true);
  auto ts = a.Time("ts");
  ASSERT_TRUE(ts.ok()) << ts.error().Error();
  EXPECT_EQ(*ts, when);
  EXPECT_EQ(*a.Blob("data"), blob);

  const Row& r = (*rows)[1];
  EXPECT_EQ(*r.Text("name"), std::nullopt);
  EXPECT_EQ(*r.Int64("n"), std::nullopt);
  EXPECT_EQ(*r.Double("d"), std::nullopt);
  // A bool column written as false reads back as false, not as null.
  EXPECT_EQ(*r.Bool("b"), false);
  EXPECT_EQ(*r.Time("ts"), std::nullopt);
  EXPECT_EQ(*r.Blob("data"), Bytes{});  // empty, not null

  // A time parameter compares with the stored value.
  auto found = conn_->Query("SELECT id FROM " + Q(t) + " WHERE ts = ?", {when});
  ASSERT_TRUE(found.ok()) << found.error().Error();
  // Exactly one row matches, so a bound time compares equal to the time stored from the same
  // value.
  ASSERT_EQ(found->size(), 1u);
}

// Three inserts with the same SQL text must prepare only once, so the prepare count rises by
// exactly 1.
TEST_P(BackendTest, CountsAffectedRowsAndPreparesEachStatementOnce) {
  const Backend& b = GetParam();
  std::string t = Table("counts");
  MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL PRIMARY KEY, n BIGINT)");
  const std::string insert = "INSERT INTO " + Q(t) + " (id, n) VALUES (?, ?)";
  int64_t before = conn_->PrepareCountForTest();
  for (const char* id : {"a", "b", "c"}) {
    auto r = conn_->Exec(insert, {id, 1});
    ASSERT_TRUE(r.ok()) << r.error().Error();
    EXPECT_EQ(r->rows_affected, 1);
  }
  EXPECT_EQ(conn_->PrepareCountForTest() - before, 1);

  const std::string update = "UPDATE " + Q(t) + " SET n = ? WHERE n >= ?";
  auto changed = conn_->Exec(update, {7, 1});
  ASSERT_TRUE(changed.ok()) << changed.error().Error();
  EXPECT_EQ(changed->rows_affected, 3);
  // Rows matched but already holding the value still count.
  auto same = conn_->Exec(update, {7, 1});
  ASSERT_TRUE(same.ok());
  // Rows that already hold 7 still count as affected: all three match the WHERE clause again.
  EXPECT_EQ(same->rows_affected, 3);

  // A List parameter expands for IN: of a, c and zz two rows exist, so 2 are deleted; an empty
  // list matches nothing and must still be valid SQL.
  auto deleted =
      conn_->Exec("DELETE FROM " + Q(t) + " WHERE id IN ?", {Value::List({"a", "c", "zz"})});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Error();
  EXPECT_EQ(deleted->rows_affected, 2);
  auto none = conn_->Exec("DELETE FROM " + Q(t) + " WHERE id IN ?", {Value::List({})});
  ASSERT_TRUE(none.ok()) << none.error().Error();
  EXPECT_EQ(none->rows_affected, 0);
  // Only b is left after deleting a and c.
  EXPECT_EQ(Count(t), 1);
}

// Begin inside a transaction fails, Commit outside one fails, and a rollback leaves no rows.
TEST_P(BackendTest, CommitsAndRollsBackTransactions) {
  const Backend& b = GetParam();
  std::string t = Table("tx");
  MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL PRIMARY KEY)");
  const std::string insert = "INSERT INTO " + Q(t) + " (id) VALUES (?)";

  ASSERT_TRUE(conn_->Begin().ok());
  EXPECT_TRUE(conn_->InTransaction());
  EXPECT_FALSE(conn_->Begin().ok());
  MustExec(insert, {"rolled back"});
  ASSERT_TRUE(conn_->Rollback().ok());
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Count(t), 0);

  ASSERT_TRUE(conn_->Begin().ok());
  MustExec(insert, {"kept"});
  ASSERT_TRUE(conn_->Commit().ok());
  EXPECT_FALSE(conn_->Commit().ok());

  // Visible from another connection of the pool.
  auto other = db_.pool->Acquire(Soon());
  // A second lease is a different pool connection, so it sees only committed data.
  ASSERT_TRUE(other.ok());
  auto rows = (*other)->Query("SELECT id FROM " + Q(t));
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].Text(0), "kept");
}

// Each case causes one failure and checks both the portable Failure from Classify and the engine's
// own code: MySQL errno, PostgreSQL SQLSTATE, or the start of SQLite's message.
TEST_P(BackendTest, ReportsFailuresWithTheirNativeCodes) {
  const Backend& b = GetParam();
  std::string t = Table("fail");
  MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL PRIMARY KEY)");
  MustExec("INSERT INTO " + Q(t) + " (id) VALUES (?)", {"dup"});
  struct Case {
    std::string what;
    std::string sql;
    std::vector<Value> params;
    Failure want;
    int mysql_errno;
    std::string sqlstate;
    std::string sqlite_prefix;
  };
  const Case cases[] = {
      {"duplicate key",
       "INSERT INTO " + Q(t) + " (id) VALUES (?)",
       {"dup"},
       Failure::kDuplicateKey,
       1062,
       "23505",
       "UNIQUE constraint failed"},
      {"missing table",
       "SELECT * FROM " + Q(unique_ + "_nosuch"),
       {},
       Failure::kMissingTable,
       1146,
       "42P01",
       "no such table"},
      {"missing column",
       "SELECT nosuchcolumn FROM " + Q(t),
       {},
       Failure::kMissingColumn,
       1054,
       "42703",
       "no such column"},
      {"missing column on insert",
       "INSERT INTO " + Q(t) + " (id, nosuchcolumn) VALUES (?, ?)",
       {"x", 1},
       Failure::kMissingColumn,
       1054,
       "42703",
       "table"},
      {"unknown database",
       "CREATE TABLE " + Q(unique_ + "_nodb") + ".t (id INT)",
       {},
       Failure::kMissingDatabase,
       1049,
       "3F000",
       "unknown database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = conn_->Exec(c.sql, c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Classify(r.error()), c.want) << r.error().Error();
    auto native = NativeError(r.error());
    ASSERT_TRUE(native.has_value());
    switch (b.kind) {
      case DbKind::kMySQL:
        EXPECT_EQ(native->mysql_errno, c.mysql_errno);
        break;
      case DbKind::kPostgres:
        EXPECT_EQ(native->sqlstate, c.sqlstate);
        break;
      case DbKind::kSQLite:
        // rfind with a start position of 0 returns 0 only when the message begins with the prefix.
        EXPECT_EQ(native->message.rfind(c.sqlite_prefix, 0), 0u) << native->message;
        break;
    }
    // A statement error must not mark the connection broken, or the pool would discard a working
    // connection.
    EXPECT_FALSE(conn_->Broken());
  }
  // The connection is still usable after all of them.
  EXPECT_EQ(Count(t), 1);
}

// Names with backticks, double quotes, semicolons and quotes must each stay one identifier under
// Q, so the DROP TABLE text inside them is only part of a name and victim survives.
TEST_P(BackendTest, HostileNamesStayOneIdentifier) {
  const Backend& b = GetParam();
  std::string victim = Table("victim");
  MustExec("CREATE TABLE " + Q(victim) + " (id " + b.key_type + " NOT NULL PRIMARY KEY)");
  const std::string tails[] = {
      "bq`; DROP TABLE " + victim + "; --",
      "dq\"; DROP TABLE " + victim + "; --",
      "semi;colon 'x'",
  };
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    std::string t = Table(tail);
    // The column name holds both quote characters, so it must survive either dialect's escaping.
    std::string column = "c`\";" + std::string("x");
    MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL PRIMARY KEY, " + Q(column) +
             " BIGINT)");
    MustExec("INSERT INTO " + Q(t) + " (id, " + Q(column) + ") VALUES (?, ?)", {"k", 5});
    auto rows = conn_->Query("SELECT " + Q(column) + " FROM " + Q(t) + " WHERE id = ?", {"k"});
    ASSERT_TRUE(rows.ok()) << rows.error().Error();
    ASSERT_EQ(rows->size(), 1u);
    // The column name reads back exactly as written, quote characters included.
    EXPECT_EQ(rows->Columns()[0], column);
    EXPECT_EQ(*(*rows)[0].Int64(0), 5);
  }
  EXPECT_EQ(Count(victim), 0);  // still there
}

// After ALTER TABLE adds a column, SELECT * must show it. The servers first fail the cached
// statement as kStalePlan without breaking the connection, and running it again sees id and extra;
// with SQLite the first run already succeeds.
TEST_P(BackendTest, StatementsSeeColumnsAddedAfterTheyWerePrepared) {
  const Backend& b = GetParam();
  std::string t = Table("plan");
  MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL PRIMARY KEY)");
  MustExec("INSERT INTO " + Q(t) + " (id) VALUES (?)", {"a"});
  const std::string select = "SELECT * FROM " + Q(t);
  ASSERT_TRUE(conn_->Query(select).ok());
  MustExec("ALTER TABLE " + Q(t) + " ADD COLUMN extra BIGINT");

  auto rows = conn_->Query(select);
  if (b.kind != DbKind::kSQLite) {
    // The servers report the old plan as stale; the caller runs the statement once more.
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(Classify(rows.error()), Failure::kStalePlan) << rows.error().Error();
    EXPECT_FALSE(conn_->Broken());
    rows = conn_->Query(select);
  }
  ASSERT_TRUE(rows.ok()) << rows.error().Error();
  EXPECT_EQ(rows->Columns(), (ColumnNames{"id", "extra"}));
}

// Four threads insert 25 rows each, half of them inside a transaction that reads before it writes;
// all 100 rows must arrive and the pool must never open more than MaxOpenConns.
TEST_P(BackendTest, ConcurrentWritersAllSucceed) {
  const Backend& b = GetParam();
  std::string t = Table("concurrent");
  MustExec("CREATE TABLE " + Q(t) + " (id " + b.key_type + " NOT NULL PRIMARY KEY, n BIGINT)");
  conn_.Release();  // leave the pool's four connections to the writers
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto lease = db_.pool->Acquire(Soon());
        // A failed acquire counts as one failure, and the thread moves on to its next row.
        if (!lease.ok()) {
          ++failures;
          continue;
        }
        std::string id = std::to_string(w) + "-" + std::to_string(i);
        bool ok = true;
        // Every other write goes through a transaction that reads before it writes.
        if (i % 2 == 0) {
          // && stops at the first step that fails, and that round counts as a single failure.
          ok = (*lease)->Begin().ok() && (*lease)->Query("SELECT COUNT(*) FROM " + Q(t)).ok() &&
               (*lease)->Exec("INSERT INTO " + Q(t) + " (id, n) VALUES (?, ?)", {id, i}).ok() &&
               (*lease)->Commit().ok();
        } else {
          ok = (*lease)->Exec("INSERT INTO " + Q(t) + " (id, n) VALUES (?, ?)", {id, i}).ok();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto lease = db_.pool->Acquire(Soon());
  ASSERT_TRUE(lease.ok());
  // conn_ is leased again so that Count and TearDown have a connection.
  conn_ = std::move(lease).value();
  EXPECT_EQ(Count(t), 100);
  EXPECT_LE(db_.pool->Stats().open, 4);
}

#if SVC_SQL_TEST_SERVERS

// DATETIME(3) keeps the millisecond times that RoundTripsEveryParameterKind compares exactly.
INSTANTIATE_TEST_SUITE_P(Servers, BackendTest,
                         ::testing::Values(Backend{DbKind::kMySQL, "VARCHAR(30)", "LONGTEXT",
                                                   "DOUBLE", "DATETIME(3)", "LONGBLOB"},
                                           Backend{DbKind::kPostgres, "VARCHAR(30)", "TEXT",
                                                   "DOUBLE PRECISION", "TIMESTAMPTZ", "BYTEA"}),
                         PrintBackend);

// A missing database must fail inside NewDB's ping, with a message that starts with the 1049 text
// and that Classify maps to kMissingDatabase.
TEST(NewDBServerTest, MySQLUnknownDatabaseFailsThePingWithItsCode) {
  auto port = EnvPort("SVC_TEST_MYSQL_PORT");
  if (!port) GTEST_SKIP() << "SVC_TEST_MYSQL_PORT not set";
  service::config::DBConfig config;
  config.DBType = "mysql";
  config.MySQL = {"127.0.0.1", *port, "root", "", "svc_no_such_database", ""};
  auto db = NewDB(config);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Error().rfind("ping mysql database: Error 1049", 0), 0u)
      << db.error().Error();
  EXPECT_EQ(Classify(db.error()), Failure::kMissingDatabase);
}

// A server that takes the TCP connection and then never says a word: the connect timeout must
// still end the attempt.
TEST(NewDBServerTest, SilentServerFailsWithinTheConnectTimeout) {
  // A loopback listener that never accepts or writes; the kernel still completes the TCP handshake
  // for queued connections, so clients sit waiting for a server greeting that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof(addr);
  // The address was zeroed and so bound to port 0; getsockname reads back the port the kernel
  // chose.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int64_t port = ntohs(addr.sin_port);

  DBOptions options;
  // The 8 s bound below leaves slack over this 2 s connect timeout.
  options.connect_timeout = 2s;
  auto attempt = [&](service::config::DBConfig config) {
    auto start = std::chrono::steady_clock::now();
    auto db = NewDB(config, options);
    return std::make_pair(db.ok(), std::chrono::steady_clock::now() - start);
  };
  service::config::DBConfig my;
  my.DBType = "mysql";
  my.MySQL = {"127.0.0.1", port, "root", "", "", ""};
  service::config::DBConfig pg;
  pg.DBType = "postgres";
  pg.Postgres = {"127.0.0.1", port, "postgres", "", "postgres", "disable"};
  // Both attempts run at once, so the test waits for one timeout rather than two.
  auto mysql = std::async(std::launch::async, attempt, my);
  auto postgres = std::async(std::launch::async, attempt, pg);
  for (auto* f : {&mysql, &postgres}) {
    // The 30 s wait turns a hang into a failure instead of a stuck test.
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    auto [ok, took] = f->get();
    EXPECT_FALSE(ok);
    EXPECT_LT(took, 8s);
  }
  ::close(fd);
}

#else

// Uses SQLite's type names; this instantiation needs no server.
INSTANTIATE_TEST_SUITE_P(SQLite, BackendTest,
                         ::testing::Values(Backend{DbKind::kSQLite, "TEXT", "TEXT", "REAL",
                                                   "DATETIME", "BLOB"}),
                         PrintBackend);

#endif

}  // namespace
}  // namespace service::sql
