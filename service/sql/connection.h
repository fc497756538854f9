#pragma once

// Connection: one open link to MySQL, PostgreSQL or SQLite. Statements are written with "?"
// placeholders and bound parameters (values never go into the text); each distinct statement is
// prepared once per connection and kept in a small cache keyed by its native text. A connection
// is used by one thread at a time: the pool hands it out through a Lease. Every statement is
// timed and logged by the StatementLogger (SQL text, parameter count and duration; never the
// parameter values, which may hold secrets).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "service/logger/logger.h"
#include "service/sql/dialect.h"
#include "service/sql/rows.h"
#include "service/sql/value.h"

namespace service::sql {

struct ExecResult {
  int64_t rows_affected = 0;   // rows matched by UPDATE/DELETE, inserted by INSERT
  int64_t last_insert_id = 0;  // MySQL auto-increment / SQLite rowid; 0 for PostgreSQL
};

struct StatementLogOptions {
  int level = 3;       // 1 silent, 2 errors, 3 also slow statements, 4 every statement
  bool debug = false;  // log every statement whatever the level
  std::chrono::milliseconds slow_threshold{200};
  // Receives each line; empty means the service logger.
  std::function<void(service::logger::Level, const std::string&)> sink;
};

// Writes statement lines as StatementLogOptions say. Immutable, shared by all connections of a
// pool, called from any thread.
class StatementLogger {
 public:
  explicit StatementLogger(StatementLogOptions options);
  // `error` is null for a statement that succeeded.
  void Log(std::string_view sql, size_t param_count, std::chrono::nanoseconds elapsed,
           const common::Error* error) const;

 private:
  void Write(service::logger::Level level, const std::string& line) const;
  StatementLogOptions options_;
};
using StatementLoggerPtr = std::shared_ptr<const StatementLogger>;

class Connection {
 public:
  Connection(const Dialect& dialect, StatementLoggerPtr logger);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Dialect& dialect() const { return dialect_; }

  // Runs a statement that returns no rows (rows it does return are read and dropped).
  common::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& params = {});
  // Runs a statement and reads all its rows.
  common::Result<Rows> Query(std::string_view sql, const std::vector<Value>& params = {});

  // Transactions. Begin fails when one is already open on this connection.
  common::Status Begin();
  common::Status Commit();
  common::Status Rollback();
  // True while the database has a transaction open on this connection.
  virtual bool InTransaction() const = 0;

  virtual common::Status Ping() = 0;
  // True once a failure showed that the link is gone; the pool then discards the connection.
  virtual bool Broken() const = 0;
  // Releases prepared statements and the link. Called once, last.
  virtual common::Status Close() = 0;

  // How many statements this connection has prepared natively (the cache's misses).
  int64_t PrepareCountForTest() const { return prepares_; }

 protected:
  virtual common::Result<ExecResult> DoExec(const Statement& st) = 0;
  virtual common::Result<Rows> DoQuery(const Statement& st) = 0;
  // Runs a transaction-control statement ("BEGIN", "COMMIT", "ROLLBACK") without preparing it.
  virtual common::Status DoControl(std::string_view sql) = 0;
  // The text that opens a transaction ("BEGIN IMMEDIATE" for SQLite).
  virtual std::string_view BeginText() const { return "BEGIN"; }

  void CountPrepare() { ++prepares_; }

 private:
  common::Result<Statement> Build(std::string_view sql, const std::vector<Value>& params) const;
  common::Status Control(std::string_view sql);

  const Dialect& dialect_;
  StatementLoggerPtr logger_;
  int64_t prepares_ = 0;
};

using ConnectionPtr = std::unique_ptr<Connection>;

}  // namespace service::sql
