/*
 * Implements Connection over the MySQL client library's prepared-statement interface. Each native
 * statement text is prepared once and kept in the connection's StatementCache. Run looks the
 * statement up; Execute binds parameters from Values into MYSQL_BIND arrays, stores the whole
 * result on the client and converts each column back into Values by its ColumnKind. Driver
 * failures become DbError records through LinkError and StmtError, which also mark the connection
 * broken when the link is gone. Failures that invalidate a prepared statement evict it, and
 * DoControl tracks transaction state in in_tx_. OpenMySQL configures and connects the handle.
 */
#include <mysql.h>
#include <time.h>

#include <cstring>
#include <mutex>

#include "service/sql/db_error.h"
#include "service/sql/internal/drivers.h"
#include "service/sql/internal/statement_cache.h"

namespace service::sql::internal {

namespace {

// Character set number that marks a string or blob column as binary; KindOf reads such columns as
// bytes.
constexpr unsigned kBinaryCharset = 63;
constexpr unsigned kNeedReprepare = 1615;
// The server prepared the statement again and its result columns changed (the table gained
// columns): the cached statement's result binding no longer fits.
constexpr unsigned kNewStatementMetadata = 2057;

// Client-side error numbers (2000-2999) mean the link or the protocol state is gone, except
// the changed-metadata report, after which only the statement must be prepared again.
bool LinkLost(unsigned err) { return err >= 2000 && err < 3000 && err != kNewStatementMetadata; }

void InitLibraryOnce() {
  static std::once_flag once;
  // call_once runs the library set-up once per process, even when several pool threads open
  // connections at the same moment.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MYSQL_TIME ToMysqlTime(TimePoint t) {
  // Works in microseconds and floors to whole seconds, so a time before the epoch still gets a
  // second_part in 0..999999: -0.5 s gives second -1 and 500000 microseconds.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  time_t tt = static_cast<time_t>(secs.count());
  std::tm tm{};
  // The wall time is broken down in the process's local time zone; FromMysqlTime reverses it with
  // mktime in the same zone.
  localtime_r(&tt, &tm);
  MYSQL_TIME out;
  std::memset(&out, 0, sizeof(out));
  out.year = static_cast<unsigned>(tm.tm_year + 1900);
  out.month = static_cast<unsigned>(tm.tm_mon + 1);
  out.day = static_cast<unsigned>(tm.tm_mday);
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.second_part = static_cast<unsigned long>((micros - secs).count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

// datetime values are local wall times (the connection's loc=Local convention).
Value FromMysqlTime(const MYSQL_TIME& t) {
  // An all-zero date has no time point, so it comes back as its text instead of a Time value.
  if (t.year == 0 && t.month == 0 && t.day == 0) return Value(std::string("0000-00-00 00:00:00"));
  std::tm tm{};
  tm.tm_year = static_cast<int>(t.year) - 1900;
  tm.tm_mon = static_cast<int>(t.month) - 1;
  tm.tm_mday = static_cast<int>(t.day);
  tm.tm_hour = static_cast<int>(t.hour);
  tm.tm_min = static_cast<int>(t.minute);
  tm.tm_sec = static_cast<int>(t.second);
  // tm_isdst = -1 lets mktime decide whether daylight saving applies at that wall time.
  tm.tm_isdst = -1;
  time_t epoch = mktime(&tm);
  return Value(TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(epoch) + std::chrono::microseconds(t.second_part))));
}

enum class ColumnKind { kInt, kDouble, kDecimal, kTime, kText, kBytes };

// Chooses the buffer each column is fetched into. Integer types, YEAR included, are read as 64-bit
// integers. DECIMAL is read as text and parsed later. String and blob types split on the binary
// character set, and any type not listed is read as text.
ColumnKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::kTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColumnKind::kBytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == kBinaryCharset ? ColumnKind::kBytes : ColumnKind::kText;
    default:
      return ColumnKind::kText;
  }
}

class MySQLConnection final : public Connection {
 public:
  // Takes ownership of a handle that OpenMySQL has already connected; Close releases it.
  MySQLConnection(MYSQL* mysql, StatementLoggerPtr logger)
      : Connection(Dialect::For(DbKind::kMySQL), std::move(logger)),
        mysql_(mysql),
        // Freeing first drains a result the client stopped reading (after a metadata change),
        // which otherwise leaves the connection out of sync.
        cache_(kStatementCacheCapacity, [](MYSQL_STMT*& s) {
          mysql_stmt_free_result(s);
          mysql_stmt_close(s);
        }) {}

  // Close does nothing once the handle is null, so an explicit Close followed by destruction frees
  // the handle only once.
  ~MySQLConnection() override { (void)Close(); }

  // Connection
  bool InTransaction() const override { return in_tx_; }
  common::Status Ping() override {
    if (mysql_ == nullptr) return common::Errorf("sql: connection is closed");
    // A failed ping goes through LinkError, which marks the connection broken when the error
    // number is in the client range.
    if (mysql_ping(mysql_) != 0) return LinkError();
    return common::OkStatus();
  }
  // After Close the handle is null, so a closed connection also reports itself broken.
  bool Broken() const override { return broken_ || mysql_ == nullptr; }
  common::Status Close() override {
    if (mysql_ == nullptr) return common::OkStatus();
    // The cached statements are released first, while the handle they were prepared on still
    // exists.
    cache_.Clear();
    mysql_close(mysql_);
    mysql_ = nullptr;
    return common::OkStatus();
  }

 protected:
  common::Result<ExecResult> DoExec(const Statement& st) override {
    ExecResult out;
    // rows is null here, so any rows the statement returns are fetched and dropped while exec
    // receives the counts.
    SVC_RETURN_IF_ERROR(Run(st, nullptr, &out));
    return out;
  }

  common::Result<Rows> DoQuery(const Statement& st) override {
    Rows rows;
    SVC_RETURN_IF_ERROR(Run(st, &rows, nullptr));
    return rows;
  }

  common::Status DoControl(std::string_view sql) override {
    if (mysql_ == nullptr) return common::Errorf("sql: connection is closed");
    // Control statements go as plain text queries, never through the prepare cache, so they do not
    // count as prepares.
    if (mysql_real_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      common::Error err = LinkError();
      // A failed COMMIT or ROLLBACK leaves no usable transaction behind; a lost link none at all.
      if (sql != "BEGIN" || broken_) in_tx_ = false;
      return err;
    }
    // Reads and frees any result, so the next command does not find unread data on the connection.
    if (MYSQL_RES* res = mysql_store_result(mysql_)) mysql_free_result(res);
    // A successful BEGIN opens the transaction; a successful COMMIT or ROLLBACK closes it.
    in_tx_ = sql == "BEGIN";
    return common::OkStatus();
  }

 private:
  // Reads the error from the connection handle itself, for failures where no statement error
  // applies: init, ping and control queries.
  common::Error LinkError() {
    DbError info;
    info.kind = DbKind::kMySQL;
    info.mysql_errno = static_cast<int>(mysql_errno(mysql_));
    info.sqlstate = mysql_sqlstate(mysql_);
    info.message = mysql_error(mysql_);
    info.connection_lost = LinkLost(mysql_errno(mysql_));
    if (info.connection_lost) broken_ = true;
    return MakeDbError(std::move(info));
  }

  // Like LinkError, but reads the error reported on a statement handle.
  common::Error StmtError(MYSQL_STMT* stmt) {
    DbError info;
    info.kind = DbKind::kMySQL;
    info.mysql_errno = static_cast<int>(mysql_stmt_errno(stmt));
    info.sqlstate = mysql_stmt_sqlstate(stmt);
    info.message = mysql_stmt_error(stmt);
    info.connection_lost = LinkLost(mysql_stmt_errno(stmt));
    if (info.connection_lost) broken_ = true;
    return MakeDbError(std::move(info));
  }

  common::Result<MYSQL_STMT*> Prepare(const std::string& sql) {
    // A cache hit is reused with no round trip to the server and is not counted as a prepare.
    if (MYSQL_STMT** cached = cache_.Find(sql)) return *cached;
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) return LinkError();
    my_bool update_max = 1;
    // Makes mysql_stmt_store_result fill each field's max_length, which Execute uses to size text
    // and blob buffers.
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      common::Error err = StmtError(stmt);
      // A statement that fails to prepare is closed at once and never cached, so a retry prepares
      // it afresh.
      mysql_stmt_close(stmt);
      return err;
    }
    // Counted only after a successful prepare, so the count equals the cache's misses.
    CountPrepare();
    return cache_.Insert(sql, stmt);
  }

  common::Status Run(const Statement& st, Rows* rows, ExecResult* exec) {
    if (mysql_ == nullptr) return common::Errorf("sql: connection is closed");
    SVC_ASSIGN_OR_RETURN(MYSQL_STMT * stmt, Prepare(st.sql));
    common::Status status = Execute(stmt, st.params, rows, exec);
    if (!status.ok()) {
      auto info = NativeError(status.error());
      const auto code = info ? static_cast<unsigned>(info->mysql_errno) : 0u;
      // A lost link, 1615 or 2057 makes the prepared statement unusable, so it is evicted. After a
      // table gains a column, the first run fails with 2057 and Classify reports kStalePlan; a
      // retry then prepares the statement again against the new columns.
      if (info &&
          (info->connection_lost || code == kNeedReprepare || code == kNewStatementMetadata)) {
        cache_.Erase(st.sql);
      }
    }
    return status;
  }

  common::Status Execute(MYSQL_STMT* stmt, const std::vector<Value>& params, Rows* rows,
                         ExecResult* exec) {
    const size_t n = params.size();
    // Compared with the server's count for the prepared text, which is the text after Bind has
    // expanded any lists.
    if (mysql_stmt_param_count(stmt) != n) {
      return common::Errorf("sql: statement expects %d parameters, %d given",
                            mysql_stmt_param_count(stmt), n);
    }
    // Each parameter gets backing storage in vectors sized once here, so the pointers stored in
    // binds stay valid until execute. Text and blob buffers point into the caller's Values, which
    // outlive this call.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<long long> ints(n);
    std::vector<double> doubles(n);
    std::vector<signed char> bools(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    uint8_t empty_blob = 0;
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof(b));
      const Value& p = params[i];
      switch (p.type()) {
        case Value::Type::kNull:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
        case Value::Type::kText:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(p.text().data());
          lengths[i] = static_cast<unsigned long>(p.text().size());
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case Value::Type::kInt64:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          ints[i] = p.int64();
          b.buffer = &ints[i];
          break;
        case Value::Type::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          doubles[i] = p.float64();
          b.buffer = &doubles[i];
          break;
        case Value::Type::kBool:
          b.buffer_type = MYSQL_TYPE_TINY;
          // TINY is sent as a signed char holding 1 or 0.
          bools[i] = p.boolean() ? 1 : 0;
          b.buffer = &bools[i];
          break;
        case Value::Type::kTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          times[i] = ToMysqlTime(p.time());
          b.buffer = &times[i];
          break;
        case Value::Type::kBytes:
          b.buffer_type = MYSQL_TYPE_BLOB;
          // A null buffer would be sent as NULL; an empty blob needs some valid address.
          b.buffer = p.bytes().empty() ? static_cast<void*>(&empty_blob)
                                       : const_cast<uint8_t*>(p.bytes().data());
          lengths[i] = static_cast<unsigned long>(p.bytes().size());
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case Value::Type::kList:
          return common::Errorf("sql: list parameter was not expanded");
      }
    }
    // bind_param is skipped for a statement without parameters.
    if (n > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0) return StmtError(stmt);
    if (mysql_stmt_execute(stmt) != 0) return StmtError(stmt);

    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    // No result metadata means the statement has no result set. The counts come straight from the
    // statement, and Query gets an empty Rows.
    if (meta == nullptr) {
      if (exec != nullptr) {
        exec->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
        exec->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
      }
      if (rows != nullptr) *rows = Rows();
      return common::OkStatus();
    }
    // These guards free the metadata and the statement's stored result on every return below,
    // success or error, so the cached statement can run again.
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, &mysql_free_result);
    struct FreeResult {
      MYSQL_STMT* stmt;
      ~FreeResult() { mysql_stmt_free_result(stmt); }
    } free_result{stmt};
    // Buffers the whole result on the client; this is also the step that computes max_length.
    if (mysql_stmt_store_result(stmt) != 0) return StmtError(stmt);

    const unsigned ncols = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto names = std::make_shared<ColumnNames>();
    std::vector<ColumnKind> kinds(ncols);
    std::vector<MYSQL_BIND> out(ncols);
    std::vector<long long> out_ints(ncols);
    std::vector<double> out_doubles(ncols);
    std::vector<MYSQL_TIME> out_times(ncols);
    std::vector<std::string> out_text(ncols);
    std::vector<unsigned long> out_len(ncols);
    std::vector<my_bool> out_null(ncols);
    for (unsigned c = 0; c < ncols; ++c) {
      names->emplace_back(fields[c].name, fields[c].name_length);
      kinds[c] = KindOf(fields[c]);
      MYSQL_BIND& b = out[c];
      std::memset(&b, 0, sizeof(b));
      b.is_null = &out_null[c];
      b.length = &out_len[c];
      switch (kinds[c]) {
        case ColumnKind::kInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &out_ints[c];
          // Unsigned columns are fetched into the same 64-bit slot and reinterpreted when the row
          // is read below.
          b.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) != 0 ? 1 : 0;
          break;
        case ColumnKind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &out_doubles[c];
          break;
        case ColumnKind::kTime:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &out_times[c];
          break;
        case ColumnKind::kDecimal:
        case ColumnKind::kText:
        case ColumnKind::kBytes:
          // The text buffer gets one byte more than the longest value and at least 2 bytes: a
          // longest value of 40 bytes gives 41, an empty column gives 2.
          b.buffer_type = kinds[c] == ColumnKind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          // max_length is the longest value of this result (STMT_ATTR_UPDATE_MAX_LENGTH).
          out_text[c].resize(std::max<unsigned long>(fields[c].max_length, 1) + 1);
          b.buffer = out_text[c].data();
          b.buffer_length = static_cast<unsigned long>(out_text[c].size());
          break;
      }
    }
    if (ncols > 0 && mysql_stmt_bind_result(stmt, out.data()) != 0) return StmtError(stmt);

    Rows result(std::move(names));
    for (;;) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return StmtError(stmt);
      // With buffers sized from max_length no value should be cut, so truncation is returned as an
      // error instead of a shortened value.
      if (rc == MYSQL_DATA_TRUNCATED) {
        return common::Errorf("sql: a column value was longer than the result announced");
      }
      // For Exec every row is still fetched to drain the result, but none is converted.
      if (rows == nullptr) continue;
      std::vector<Value> values;
      values.reserve(ncols);
      for (unsigned c = 0; c < ncols; ++c) {
        // A NULL column yields a default Value, whatever the column's kind.
        if (out_null[c] != 0) {
          values.emplace_back();
          continue;
        }
        switch (kinds[c]) {
          case ColumnKind::kInt:
            // An unsigned value above the largest int64 (9223372036854775807) cannot be an int64
            // Value, so it comes back as decimal text; 18446744073709551615 is returned as that
            // string.
            if (out[c].is_unsigned != 0 &&
                static_cast<unsigned long long>(out_ints[c]) > 9223372036854775807ULL) {
              values.emplace_back(std::to_string(static_cast<unsigned long long>(out_ints[c])));
            } else {
              values.emplace_back(static_cast<int64_t>(out_ints[c]));
            }
            break;
          case ColumnKind::kDouble:
            values.emplace_back(out_doubles[c]);
            break;
          case ColumnKind::kTime:
            values.push_back(FromMysqlTime(out_times[c]));
            break;
          case ColumnKind::kDecimal: {
            std::string s(out_text[c].data(), out_len[c]);
            char* end = nullptr;
            // DECIMAL text becomes a double only when strtod consumes all of it: "12.50" gives
            // 12.5. Text it cannot fully parse is kept as a string.
            double d = std::strtod(s.c_str(), &end);
            values.push_back(end == s.c_str() + s.size() ? Value(d) : Value(std::move(s)));
            break;
          }
          case ColumnKind::kText:
            values.emplace_back(std::string(out_text[c].data(), out_len[c]));
            break;
          case ColumnKind::kBytes: {
            const auto* p = reinterpret_cast<const uint8_t*>(out_text[c].data());
            values.emplace_back(Bytes(p, p + out_len[c]));
            break;
          }
        }
      }
      result.Add(std::move(values));
    }
    if (rows != nullptr) *rows = std::move(result);
    // When Exec ran a statement that returned rows, the counts are read after the fetch loop has
    // drained the result.
    if (exec != nullptr) {
      exec->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
      exec->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    }
    return common::OkStatus();
  }

  MYSQL* mysql_;
  // Set by LinkError or StmtError on a client-range error and never cleared; the pool then
  // discards the connection.
  bool broken_ = false;
  // Tracked locally by DoControl from the control statements it runs; the server is not asked.
  bool in_tx_ = false;
  // Keyed by the native statement text. Its deleter drains any unread result and then closes the
  // statement.
  StatementCache<MYSQL_STMT*> cache_;
};

}  // namespace

common::Result<ConnectionPtr> OpenMySQL(const MySQLOptions& options, StatementLoggerPtr logger) {
  InitLibraryOnce();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return common::Errorf("sql: out of memory opening a MySQL connection");
  // Durations are passed to the library as whole seconds; io_timeout applies to both reads and
  // writes.
  unsigned connect_timeout = static_cast<unsigned>(options.connect_timeout.count());
  unsigned io_timeout = static_cast<unsigned>(options.io_timeout.count());
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  // The address names a TCP endpoint even when it says "localhost", which the client library
  // would otherwise take as its Unix socket.
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (!options.charset.empty()) {
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
  }
  // An empty database name connects without selecting a default database.
  const char* db = options.database.empty() ? nullptr : options.database.c_str();
  // CLIENT_FOUND_ROWS: UPDATE counts the rows it matched, as PostgreSQL and SQLite do, so an
  // update that writes equal values still reports the row as found.
  if (mysql_real_connect(mysql, options.host.c_str(), options.user.c_str(),
                         options.password.c_str(), db, static_cast<unsigned>(options.port), nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    // A failed connect is reported with connection_lost set. The handle is closed before
    // returning, because no connection will own it.
    DbError info;
    info.kind = DbKind::kMySQL;
    info.mysql_errno = static_cast<int>(mysql_errno(mysql));
    info.sqlstate = mysql_sqlstate(mysql);
    info.message = mysql_error(mysql);
    info.connection_lost = true;
    mysql_close(mysql);
    return MakeDbError(std::move(info));
  }
  // From here the MySQLConnection owns the handle.
  return ConnectionPtr(std::make_unique<MySQLConnection>(mysql, std::move(logger)));
}

}  // namespace service::sql::internal
