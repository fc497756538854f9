/*
 * Tests NewDB and its helpers against real drivers: only exact type names are accepted, a SQLite
 * path gets its missing folders and opens in WAL journal mode, cleanup can run twice, Postgres
 * connection strings keep awkward values intact, MySQL parameter strings are decoded, and
 * statement logging follows the configured level. Each test builds its own scratch folder through
 * TempDir and SqliteConfig. Where a test takes a lease from db->pool, it does so inside a block so
 * the connection is back in the pool before cleanup runs.
 */
#include "service/sql/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <libpq-fe.h>

namespace service::sql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Names the scratch folder after the process id and the running test's name, so separate test
// processes and different tests never share a path; any leftover from an earlier run is removed,
// but the folder itself is not created here.
fs::path TempDir() {
  fs::path dir =
      fs::temp_directory_path() / ("svc_sql_db_test_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  return dir;
}

// Selects the sqlite3 driver and sets only its path; every other field keeps its default.
service::config::DBConfig SqliteConfig(const fs::path& file) {
  service::config::DBConfig c;
  c.DBType = "sqlite3";
  c.Sqlite3.Path = file.string();
  return c;
}

TEST(NewDBTest, AcceptsOnlyTheThreeExactTypeNames) {
  // Near misses in case and spelling, and the empty string, must all be rejected with the same
  // "unknown db" text.
  for (const char* type : {"MySQL", "Postgres", "SQLITE3", "sqlite", "postgresql", ""}) {
    SCOPED_TRACE(type);
    service::config::DBConfig c;
    c.DBType = type;
    auto db = NewDB(c);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Error(), "unknown db");
  }
}

TEST(NewDBTest, CreatesMissingFoldersOfTheSqlitePath) {
  fs::path dir = TempDir();
  // Two folder levels are missing, so NewDB must create parents recursively, not just one
  // directory.
  fs::path file = dir / "a" / "b" / "driver.db";
  auto db = NewDB(SqliteConfig(file));
  ASSERT_TRUE(db.ok()) << db.error().Error();
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  {
    auto lease = db->pool->Acquire(std::chrono::system_clock::now() + 5s);
    ASSERT_TRUE(lease.ok());
    auto mode = (*lease)->Query("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok());
    // Reads the first column of the first row, dereferenced twice to reach the string.
    EXPECT_EQ(**(*mode)[0].Text(0), "wal");
  }
  db->cleanup();
  db->cleanup();  // a second call does nothing
  // Cleanup closes connections but leaves the database file on disk.
  EXPECT_TRUE(fs::exists(file));
  fs::remove_all(dir);
}

TEST(NewDBTest, FailsWhenTheSqliteFolderCannotBeCreated) {
  fs::path dir = TempDir();
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / "plainfile").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A regular file sits where a folder is needed, so creating "plainfile/sub" fails and NewDB must
  // report that instead of opening anything.
  auto db = NewDB(SqliteConfig(dir / "plainfile" / "sub" / "x.db"));
  EXPECT_FALSE(db.ok());
  // An empty path is refused as well.
  auto empty = NewDB(SqliteConfig(""));
  EXPECT_FALSE(empty.ok());
  fs::remove_all(dir);
}

TEST(NewDBTest, PostgresConnInfoKeepsHostileValuesIntact) {
  service::config::PostgresConfig c;
  c.Host = "db.example";
  c.Port = 5433;
  c.User = "kelvra";
  c.DBName = "my db";
  c.Password = "p a's\\s host=evil";
  c.SSLMode = "disable";
  // Parsing the result with libpq itself checks the quoting: the password's spaces, apostrophe,
  // backslash and embedded "host=" text must come back as one password value and leave the host
  // unchanged.
  std::string conninfo = PostgresConnInfo(c, 10s);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  ASSERT_NE(opts, nullptr) << (err != nullptr ? err : "");
  std::map<std::string, std::string> got;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) got[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  EXPECT_EQ(got["host"], "db.example");
  EXPECT_EQ(got["port"], "5433");
  EXPECT_EQ(got["user"], "kelvra");
  EXPECT_EQ(got["dbname"], "my db");
  EXPECT_EQ(got["password"], "p a's\\s host=evil");
  EXPECT_EQ(got["sslmode"], "disable");
  // The 10s timeout is written as whole seconds.
  EXPECT_EQ(got["connect_timeout"], "10");

  // Unset values are left to libpq's defaults instead of being sent empty.
  EXPECT_EQ(PostgresConnInfo({}, 10s).find("host="), std::string::npos);
}

TEST(NewDBTest, ParsesMySQLParameters) {
  // Pairs are split on & and =, %2F is decoded to a slash, and a key with no = is still present.
  auto p = ParseMySQLParameters("charset=utf8mb4&parseTime=True&loc=Asia%2FShanghai&flag");
  EXPECT_EQ(p["charset"], "utf8mb4");
  EXPECT_EQ(p["parseTime"], "True");
  EXPECT_EQ(p["loc"], "Asia/Shanghai");
  EXPECT_EQ(p.count("flag"), 1u);
  EXPECT_TRUE(ParseMySQLParameters("").empty());
}

// Statement lines: the level decides which appear, and no line ever carries a parameter value.
TEST(NewDBTest, LogsStatementsByLevelWithoutParameterValues) {
  // level and debug are the config inputs; want_error_line expects a kError line for the failed
  // duplicate insert, want_every_line expects the successful insert's SQL to be logged too.
  struct Case {
    int64_t level;
    bool debug;
    bool want_error_line;
    bool want_every_line;
  };
  // Level 1 logs nothing unless Debug is set, levels 0, 2 and 3 log only failures, level 4 logs
  // every statement, and Debug turns on every line even at level 1.
  const Case cases[] = {
      {1, false, false, false}, {2, false, true, false}, {0, false, true, false},
      {3, false, true, false},  {4, false, true, true},  {1, true, true, true},
  };
  const std::string secret = "s3cret-token-value";
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + (c.debug ? " debug" : ""));
    fs::path dir = TempDir();
    std::mutex mu;
    std::vector<std::pair<service::logger::Level, std::string>> lines;
    DBOptions options;
    options.log_sink = [&](service::logger::Level level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(level, line);
    };
    auto config = SqliteConfig(dir / "log.db");
    config.LogLevel = c.level;
    config.Debug = c.debug;
    auto db = NewDB(config, options);
    ASSERT_TRUE(db.ok()) << db.error().Error();
    {
      auto lease = db->pool->Acquire(std::chrono::system_clock::now() + 5s);
      ASSERT_TRUE(lease.ok());
      ASSERT_TRUE((*lease)->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, token TEXT)").ok());
      ASSERT_TRUE((*lease)->Exec("INSERT INTO t VALUES (?, ?)", {"k", secret}).ok());
      // Reusing key "k" breaks the primary key, giving the one failure the error-line checks look
      // for.
      EXPECT_FALSE((*lease)->Exec("INSERT INTO t VALUES (?, ?)", {"k", secret}).ok());
    }
    db->cleanup();
    bool error_line = false, insert_line = false;
    for (const auto& [level, line] : lines) {
      // The secret is only ever a bound parameter, so no line at any level may contain it; error
      // lines show just the parameter count as "[params:2]".
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      if (level == service::logger::Level::kError) {
        error_line = true;
        EXPECT_NE(line.find("UNIQUE constraint failed"), std::string::npos) << line;
        EXPECT_NE(line.find("[params:2]"), std::string::npos) << line;
      } else if (line.find("INSERT INTO t VALUES (?, ?)") != std::string::npos) {
        insert_line = true;
      }
    }
    EXPECT_EQ(error_line, c.want_error_line);
    // Lines that are not errors are recognised by the insert's SQL text.
    EXPECT_EQ(insert_line, c.want_every_line);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace service::sql
