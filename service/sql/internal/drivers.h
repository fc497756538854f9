#pragma once

// Openers of the three connection kinds, used by NewDB's connection factories.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

#include "service/sql/connection.h"

namespace service::sql::internal {

// One writer at a time for all connections of an SQLite pool. SQLite allows a single writer
// per file; letting two connections race for it ends in SQLITE_BUSY (or a deadlock between a
// reader upgrading and a writer), so writes queue here instead, for at most the busy timeout.
// Held from Begin to Commit/Rollback, which may happen on different threads, so it is a flag
// under a mutex rather than a mutex held across calls.
class WriteGate {
 public:
  bool Acquire(std::chrono::milliseconds timeout);
  void Release();

 private:
  std::mutex mu_;  // std::mutex: seen by ThreadSanitizer, unlike the packaged absl::Mutex
  std::condition_variable released_;
  bool held_ = false;  // guarded by mu_
};

struct SqliteOptions {
  std::string path;
  std::chrono::milliseconds busy_timeout{5000};
  std::shared_ptr<WriteGate> gate;  // shared by the pool's connections
};
common::Result<ConnectionPtr> OpenSqlite(const SqliteOptions& options, StatementLoggerPtr logger);

struct MySQLOptions {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: connect without selecting one
  std::string charset = "utf8mb4";
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds io_timeout{60};
};
common::Result<ConnectionPtr> OpenMySQL(const MySQLOptions& options, StatementLoggerPtr logger);

// `conninfo` is a libpq connection string (see PostgresConnInfo in db.h).
common::Result<ConnectionPtr> OpenPostgres(const std::string& conninfo, StatementLoggerPtr logger);

}  // namespace service::sql::internal
