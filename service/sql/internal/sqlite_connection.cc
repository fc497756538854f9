/*
 * Implements a database connection over sqlite3 and uses a WriteGate so that only one writer among
 * the connections sharing a gate runs at a time. A transaction, begun with BEGIN IMMEDIATE, holds
 * the gate until SQLite is back in autocommit, while a write outside a transaction holds it for
 * that one statement. Statements are prepared once, cached by their SQL text, and reset after each
 * Run. Run binds parameters, steps through results, and collects rows or change counts.
 * Corruption, I/O and open errors mark the connection broken. OpenSqlite opens the file, turns on
 * extended result codes, sets the busy timeout, supplies a gate when none is given, and switches
 * the journal to WAL.
 */
#include <cctype>

#include <sqlite3.h>

#include "service/sql/db_error.h"
#include "service/sql/internal/drivers.h"
#include "service/sql/internal/statement_cache.h"

namespace service::sql::internal {

// The predicate form of wait_for copes with spurious wakeups. On timeout it returns false and
// leaves held_ as it was, so at most one caller holds the gate.
bool WriteGate::Acquire(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!released_.wait_for(lock, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void WriteGate::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  // Notifies after unlocking; notify_one is enough because only one waiter can take the gate.
  released_.notify_one();
}

namespace {

constexpr int kBusyCode = SQLITE_BUSY;

bool LostCode(int rc) {
  // Masking keeps only the primary code, so an extended I/O error such as a read failure still
  // counts as SQLITE_IOERR.
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
         primary == SQLITE_CANTOPEN;
}

// True when `tail` holds only blanks, semicolons and comments.
bool OnlyBlanks(const char* tail) {
  // A null tail counts as empty. An unterminated block comment uses up the rest of the text, and a
  // "--" comment runs to the end of its line.
  std::string_view s(tail == nullptr ? "" : tail);
  size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i])) != 0 || s[i] == ';') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

class SqliteConnection final : public Connection {
 public:
  // OpenSqlite always passes a gate, so gate_ is never null here.
  SqliteConnection(sqlite3* db, const SqliteOptions& options, StatementLoggerPtr logger)
      : Connection(Dialect::For(DbKind::kSQLite), std::move(logger)),
        db_(db),
        busy_timeout_(options.busy_timeout),
        gate_(options.gate),
        cache_(kStatementCacheCapacity, [](sqlite3_stmt*& s) { sqlite3_finalize(s); }) {}

  ~SqliteConnection() override { (void)Close(); }

  // Connection
  bool InTransaction() const override { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
  common::Status Ping() override {
    if (db_ == nullptr) return common::Errorf("sql: connection is closed");
    return DoControl("SELECT 1");
  }
  bool Broken() const override { return broken_; }
  // Cached statements are finalized before the database closes. The gate is released even with a
  // transaction still open, because ReleaseGateIfDone releases it only in autocommit.
  common::Status Close() override {
    if (db_ == nullptr) return common::OkStatus();
    cache_.Clear();
    ReleaseGateIfDone();
    if (holds_gate_) {
      gate_->Release();
      holds_gate_ = false;
    }
    int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return common::Errorf("sql: closing sqlite3 database failed (%d)", rc);
    return common::OkStatus();
  }

 protected:
  common::Result<ExecResult> DoExec(const Statement& st) override {
    ExecResult out;
    SVC_RETURN_IF_ERROR(Run(st, nullptr, &out));
    return out;
  }

  common::Result<Rows> DoQuery(const Statement& st) override {
    Rows rows;
    SVC_RETURN_IF_ERROR(Run(st, &rows, nullptr));
    return rows;
  }

  // IMMEDIATE takes SQLite's write lock at BEGIN rather than at the first write, matching when the
  // gate is taken.
  std::string_view BeginText() const override { return "BEGIN IMMEDIATE"; }

  common::Status DoControl(std::string_view sql) override {
    if (db_ == nullptr) return common::Errorf("sql: connection is closed");
    // Any control text starting with "BEGIN" waits up to busy_timeout_ for the gate. If the BEGIN
    // fails, autocommit is still on, so ReleaseGateIfDone gives the gate back.
    const bool begin = sql.substr(0, 5) == "BEGIN";
    if (begin && !holds_gate_) {
      if (!gate_->Acquire(busy_timeout_)) return Busy();
      holds_gate_ = true;
    }
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    common::Status status = rc == SQLITE_OK ? common::OkStatus() : LastError(rc);
    ReleaseGateIfDone();
    return status;
  }

 private:
  // The extended code is used only when its primary part matches rc; otherwise the connection's
  // last error belongs to some other call, and rc itself is kept.
  common::Error LastError(int rc) {
    DbError info;
    info.kind = DbKind::kSQLite;
    info.sqlite_code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    if ((info.sqlite_code & 0xff) != (rc & 0xff)) info.sqlite_code = rc;
    info.message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    info.connection_lost = LostCode(info.sqlite_code);
    if (info.connection_lost) broken_ = true;
    return MakeDbError(std::move(info));
  }

  // Reports a gate timeout with SQLITE_BUSY, as a lock wait would, and does not mark the
  // connection lost.
  common::Error Busy() {
    DbError info;
    info.kind = DbKind::kSQLite;
    info.sqlite_code = kBusyCode;
    info.message = "database is locked (waited for the writer)";
    return MakeDbError(std::move(info));
  }

  // The gate is kept for as long as a transaction is open on this connection.
  void ReleaseGateIfDone() {
    if (holds_gate_ && (db_ == nullptr || sqlite3_get_autocommit(db_) != 0)) {
      gate_->Release();
      holds_gate_ = false;
    }
  }

  // A cache hit skips parsing entirely; the cache owns each statement and finalizes it on
  // eviction.
  common::Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    if (sqlite3_stmt** cached = cache_.Find(sql)) return *cached;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return LastError(rc);
    // Text after the first statement is rejected, so "SELECT 1; SELECT 2" fails while "SELECT 1;
    // -- note" passes.
    if (!OnlyBlanks(tail)) {
      sqlite3_finalize(stmt);
      return common::Errorf("sql: one statement per call; text follows the first statement");
    }
    // SQLite gives no statement for text that is only blanks or comments.
    if (stmt == nullptr) return common::Errorf("sql: empty statement");
    CountPrepare();
    return cache_.Insert(sql, stmt);
  }

  common::Status Bind(sqlite3_stmt* stmt, const std::vector<Value>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite parameter indexes start at 1.
      const int at = static_cast<int>(i) + 1;
      const Value& p = params[i];
      int rc = SQLITE_OK;
      switch (p.type()) {
        case Value::Type::kNull:
          rc = sqlite3_bind_null(stmt, at);
          break;
        case Value::Type::kText:
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Value or temporary need not
          // outlive the call.
          rc = sqlite3_bind_text64(stmt, at, p.text().data(), p.text().size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        case Value::Type::kInt64:
          rc = sqlite3_bind_int64(stmt, at, p.int64());
          break;
        case Value::Type::kDouble:
          rc = sqlite3_bind_double(stmt, at, p.float64());
          break;
        case Value::Type::kBool:
          // Booleans are stored as the integers 0 and 1.
          rc = sqlite3_bind_int64(stmt, at, p.boolean() ? 1 : 0);
          break;
        case Value::Type::kTime: {
          // Local wall time, so SQLite's date functions group and compare in the service's
          // zone, as the other databases' datetime columns do.
          std::string t = FormatLocalTime(p.time());
          rc = sqlite3_bind_text64(stmt, at, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case Value::Type::kBytes:
          // An empty blob must stay a blob: a null pointer would bind NULL.
          rc = p.bytes().empty() ? sqlite3_bind_zeroblob(stmt, at, 0)
                                 : sqlite3_bind_blob64(stmt, at, p.bytes().data(), p.bytes().size(),
                                                       SQLITE_TRANSIENT);
          break;
        case Value::Type::kList:
          return common::Errorf("sql: list parameter was not expanded");
      }
      if (rc != SQLITE_OK) return LastError(rc);
    }
    return common::OkStatus();
  }

  // Maps by each cell's storage class, not the declared column type, so one column can give
  // different Value types on different rows; NULL becomes a default Value.
  static Value Column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt, i));
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
        // SQLite returns a null pointer for a zero-length blob; that becomes empty Bytes.
        return Value(p == nullptr ? Bytes() : Bytes(p, p + n));
      }
      default:
        return Value();
    }
  }

  // Callers pass exactly one of rows and exec; exec mode steps through any rows without keeping
  // them.
  common::Status Run(const Statement& st, Rows* rows, ExecResult* exec) {
    if (db_ == nullptr) return common::Errorf("sql: connection is closed");
    SVC_ASSIGN_OR_RETURN(sqlite3_stmt * stmt, Prepare(st.sql));
    // Writes outside a transaction take the gate for this one statement.
    bool gated = false;
    // Inside a transaction holds_gate_ is already set, so no second acquire happens; read-only
    // statements never wait for the gate.
    if (!holds_gate_ && sqlite3_stmt_readonly(stmt) == 0) {
      if (!gate_->Acquire(busy_timeout_)) return Busy();
      gated = true;
    }
    // Runs on every return, including bind and step errors. It leaves the cached statement reset
    // and unbound for its next use, and gives back a gate taken for this statement alone.
    struct Cleanup {
      sqlite3_stmt* stmt;
      WriteGate* gate;
      ~Cleanup() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (gate != nullptr) gate->Release();
      }
    } cleanup{stmt, gated ? gate_.get() : nullptr};

    SVC_RETURN_IF_ERROR(Bind(stmt, st.params));
    int ncols = 0;
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(stmt);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return LastError(rc);
      // The columns are known only after the first step: a schema change since the statement
      // was prepared makes step prepare it again, and "SELECT *" may then have more columns.
      if (first) {
        ncols = sqlite3_column_count(stmt);
        if (rows != nullptr) {
          auto names = std::make_shared<ColumnNames>();
          for (int i = 0; i < ncols; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
          *rows = Rows(std::move(names));
        }
      }
      if (rc == SQLITE_DONE) break;
      if (rows == nullptr) continue;
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(ncols));
      for (int i = 0; i < ncols; ++i) values.push_back(Column(stmt, i));
      rows->Add(std::move(values));
    }
    if (exec != nullptr) {
      // The change count is read only after a write, because sqlite3_changes64 reports the most
      // recent write on the connection and would be stale after a read.
      if (sqlite3_stmt_readonly(stmt) == 0) exec->rows_affected = sqlite3_changes64(db_);
      exec->last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    return common::OkStatus();
  }

  sqlite3* db_;
  std::chrono::milliseconds busy_timeout_;
  std::shared_ptr<WriteGate> gate_;
  // True from a gated BEGIN until autocommit returns or Close runs.
  bool holds_gate_ = false;
  bool broken_ = false;
  StatementCache<sqlite3_stmt*> cache_;
};

}  // namespace

// NOMUTEX turns off SQLite's per-connection locking, so each connection must be used by one thread
// at a time.
common::Result<ConnectionPtr> OpenSqlite(const SqliteOptions& options, StatementLoggerPtr logger) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(options.path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    DbError info;
    info.kind = DbKind::kSQLite;
    info.sqlite_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    info.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    info.connection_lost = true;
    // Even a failed open may return a handle, which must be closed; closing a null handle does
    // nothing.
    sqlite3_close_v2(db);
    return MakeDbError(std::move(info));
  }
  // Extended codes make LastError's comparison and LostCode see the detailed codes.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  auto conn = std::make_unique<SqliteConnection>(
      db,
      SqliteOptions{options.path, options.busy_timeout,
                    options.gate ? options.gate : std::make_shared<WriteGate>()},
      std::move(logger));
  // WAL lets readers run beside the one writer; the setting stays in the file.
  char* err = nullptr;
  rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) {
    DbError info;
    info.kind = DbKind::kSQLite;
    info.sqlite_code = sqlite3_extended_errcode(db);
    info.message = sqlite3_errmsg(db);
    return MakeDbError(std::move(info));
  }
  return ConnectionPtr(std::move(conn));
}

}  // namespace service::sql::internal
