/*
 * Test fixture helpers that open a storage over SQLite, PostgreSQL or MySQL for one test and tear
 * it down afterwards. Open picks a unique project name, builds a DBConfig for the kind, opens a
 * pool through sql::NewDB and wraps that pool in a Storage. Query and Exec borrow a pooled
 * connection for set-up and checks. Drop, which the destructor also runs, releases the Storage
 * first, drops the project's database or schema on the server kinds, runs the DB cleanup and
 * removes the SQLite folder. storage(), Query and Exec expect a successful Open, because they
 * reach the pool and storage directly.
 */
#pragma once

// A storage over one of the three databases for one test: SQLite in a fresh folder, PostgreSQL
// and MariaDB/MySQL from SVC_TEST_POSTGRES_PORT / SVC_TEST_MYSQL_PORT. Every test gets its own
// project (a database on MySQL, a schema on PostgreSQL, a file on SQLite), dropped at the end.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service/sql/db.h"
#include "service/storage/storage.h"

namespace service::storage::testing {

// Serves as the name generator for parameterised tests, so each case is suffixed with the
// dialect's name rather than an index.
inline std::string KindName(const ::testing::TestParamInfo<sql::DbKind>& info) {
  return std::string(sql::Dialect::For(info.param).Name());
}

// An unset or empty variable yields nullopt, which Open turns into a skip reason; any other text
// is parsed by atoll.
inline std::optional<int64_t> EnvPort(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atoll(v);
}

// The process id keeps names apart across concurrent test runs and the atomic counter keeps them
// apart within one process: pid 4242, third call, tag "rows" gives "t4242_3_rows".
inline std::string UniqueProject(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
         std::string(tag);
}

// Deadline for the pool acquisitions in Drop, Query and Exec, twenty seconds from now.
inline std::chrono::system_clock::time_point Soon() {
  return std::chrono::system_clock::now() + std::chrono::seconds(20);
}

class TestDatabase {
 public:
  // Empty when ready; otherwise the reason to skip.
  std::string Open(sql::DbKind kind, std::string_view tag, StorageOptions options = {},
                   int max_open = 8) {
    kind_ = kind;
    project_ = UniqueProject(tag);
    service::config::DBConfig config;
    config.MaxOpenConns = max_open;
    config.MaxIdleConns = max_open;
    config.LogLevel = 1;
    switch (kind) {
      case sql::DbKind::kSQLite:
        // Each project gets its own folder under the system temp directory, and Drop removes that
        // folder whole, database file included.
        dir_ = std::filesystem::temp_directory_path() / ("svc_storage_" + project_);
        config.DBType = "sqlite3";
        config.Sqlite3.Path = (dir_ / "test.db").string();
        break;
      case sql::DbKind::kMySQL: {
        auto port = EnvPort("SVC_TEST_MYSQL_PORT");
        // A missing port is a skip reason rather than a failure, so the server kinds do not fail
        // on machines without that server.
        if (!port) return "SVC_TEST_MYSQL_PORT not set: no MySQL/MariaDB server to test against";
        config.DBType = "mysql";
        config.MySQL = {"127.0.0.1", *port, "root", "", "", "charset=utf8mb4&parseTime=True"};
        break;
      }
      case sql::DbKind::kPostgres: {
        auto port = EnvPort("SVC_TEST_POSTGRES_PORT");
        if (!port) return "SVC_TEST_POSTGRES_PORT not set: no PostgreSQL server to test against";
        config.DBType = "postgres";
        config.Postgres = {"127.0.0.1", *port, "postgres", "", "postgres", "disable"};
        break;
      }
    }
    auto db = sql::NewDB(config);
    // An open failure is recorded as a test failure and also returned as a skip reason; db_ stays
    // empty, so Drop then does nothing.
    if (!db.ok()) {
      ADD_FAILURE() << db.error().Error();
      return "database did not open";
    }
    db_ = std::move(db).value();
    // The Storage shares the pool with db_, which Drop relies on when it resets the Storage before
    // cleaning up the pool.
    storage_ = std::make_unique<Storage>(db_.pool, std::move(options));
    return {};
  }

  ~TestDatabase() { Drop(); }

  void Drop() {
    // Nothing is cleaned if Open never produced a pool. A second call, such as an explicit Drop
    // followed by the destructor, is a no-op because db_ is reset below.
    if (!db_.pool) return;
    // The Storage is released before the pool it shares is cleaned up.
    storage_.reset();
    // SQLite needs no drop statement because its data lives in dir_, which is removed at the end.
    if (kind_ != sql::DbKind::kSQLite) {
      auto lease = db_.pool->Acquire(Soon());
      if (lease.ok()) {
        const auto& d = StorageDialect::For(kind_);
        // MySQL holds each project as a database and PostgreSQL as a schema, where CASCADE also
        // drops the objects inside it. Both a failed acquisition and the Exec result are ignored,
        // so teardown never fails the test.
        std::string drop = kind_ == sql::DbKind::kMySQL
                               ? "DROP DATABASE IF EXISTS " + d.Quote(project_)
                               : "DROP SCHEMA IF EXISTS " + d.Quote(project_) + " CASCADE";
        (void)(*lease)->Exec(drop);
      }
    }
    db_.cleanup();
    db_ = {};
    // dir_ is set only for SQLite, so the server kinds remove nothing here.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs a statement on a pooled connection (test set-up and inspection).
  common::Result<sql::Rows> Query(const std::string& text,
                                  const std::vector<sql::Value>& params = {}) {
    // Returns the acquisition error if no connection becomes free before the deadline.
    SVC_ASSIGN_OR_RETURN(auto lease, db_.pool->Acquire(Soon()));
    return lease->Query(text, params);
  }
  common::Status Exec(const std::string& text, const std::vector<sql::Value>& params = {}) {
    SVC_ASSIGN_OR_RETURN(auto lease, db_.pool->Acquire(Soon()));
    // Only the status is reported; the exec result itself is discarded.
    SVC_ASSIGN_OR_RETURN(auto r, lease->Exec(text, params));
    (void)r;
    return common::OkStatus();
  }

  sql::DbKind kind() const { return kind_; }
  const std::string& project() const { return project_; }
  Storage& storage() { return *storage_; }
  const std::shared_ptr<sql::Pool>& pool() const { return db_.pool; }
  const StorageDialect& dialect() const { return StorageDialect::For(kind_); }

 private:
  sql::DbKind kind_ = sql::DbKind::kSQLite;
  std::string project_;
  sql::DB db_;
  std::unique_ptr<Storage> storage_;
  std::filesystem::path dir_;
};

// The kinds a test table runs over; the server kinds skip when their variable is absent.
inline auto AllKinds() {
  // Parameter list for a parameterised suite; paired with KindName, it gives each case a readable
  // name.
  return ::testing::Values(sql::DbKind::kSQLite, sql::DbKind::kPostgres, sql::DbKind::kMySQL);
}

}  // namespace service::storage::testing
