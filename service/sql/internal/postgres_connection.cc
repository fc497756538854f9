/*
 * Implements a database connection over libpq. Run turns a Statement's parameters into text, or
 * raw bytes for blobs, and gives each one a type oid. It prepares the SQL once for each
 * SQL-plus-types signature, keeps the server-side name in the statement cache, and executes that
 * name. DoExec reads the affected-row count from the result, while DoQuery decodes every cell by
 * its column's type oid through Decode. When the cache evicts an entry it sends DEALLOCATE for
 * that name, except while Close is clearing it. OpenPostgres connects and sets the session's time
 * zone to the service's local zone.
 */
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

#include "service/logger/logger.h"
#include "service/sql/db_error.h"
#include "service/sql/internal/drivers.h"
#include "service/sql/internal/statement_cache.h"
#include "service/sql/value.h"

namespace service::sql::internal {

namespace {

// Type oids of the values this module reads and binds.
enum Oid : unsigned {
  // These are the server's built-in type oids as PQftype reports them and PQprepare accepts them;
  // any other oid reaches Decode's default branch and comes back as text.
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
};

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Returns 0 to 15 for a hex digit and -1 otherwise; DecodeBytea treats -1 as the signal to give up
// on hex decoding.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in the hex output form ("\x0aff"); other forms are kept as their raw text bytes.
Bytes DecodeBytea(std::string_view s) {
  // Hex form needs an even length: two prefix characters plus two digits per byte. For example
  // "\x0aff" has length 6 and gives bytes 0x0a and 0xff, while a 5-character text is returned as
  // its raw bytes.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) {
    return Bytes(s.begin(), s.end());
  }
  Bytes out;
  out.reserve((s.size() - 2) / 2);
  for (size_t i = 2; i + 1 < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    // One bad digit returns the whole text as raw bytes, never a partly decoded prefix.
    if (hi < 0 || lo < 0) return Bytes(s.begin(), s.end());
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Every parse failure falls back to the text itself, so no value is lost. For example, int8 text
// "12a" fails the full-length check and comes back as the text "12a".
Value Decode(unsigned oid, std::string_view text) {
  switch (oid) {
    case kBool:
      // The server prints booleans as "t" or "f", so any text other than "t" decodes as false.
      return Value(text == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      // from_chars must consume the whole text and fit in int64; text out of range gives
      // result_out_of_range and stays text.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc() && end == text.data() + text.size()) return Value(v);
      return Value(std::string(text));
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      std::string s(text);
      char* end = nullptr;
      // strtod needs a NUL-terminated string, hence the copy. Numeric values become doubles, so
      // digits beyond double precision are lost.
      double d = std::strtod(s.c_str(), &end);
      // The emptiness test is needed because on "" strtod leaves end at the start, which also
      // equals the string's end.
      if (end == s.c_str() + s.size() && !s.empty()) return Value(d);
      return Value(std::move(s));
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      // "infinity" and BC dates have no time point; they stay text.
      auto t = ParseTimeText(text);
      if (t.ok()) return Value(*t);
      return Value(std::string(text));
    }
    case kBytea:
      return Value(DecodeBytea(text));
    default:
      return Value(std::string(text));
  }
}

// Holds the server-side statement name; the cache passes it to Deallocate on eviction.
struct Prepared {
  std::string name;
};

class PostgresConnection final : public Connection {
 public:
  // The cache's eviction callback calls Deallocate on this connection.
  PostgresConnection(PGconn* conn, StatementLoggerPtr logger)
      : Connection(Dialect::For(DbKind::kPostgres), std::move(logger)),
        conn_(conn),
        cache_(kStatementCacheCapacity, [this](Prepared& p) { Deallocate(p); }) {}

  // Close does nothing once conn_ is null, so destroying after an explicit Close is fine.
  ~PostgresConnection() override { (void)Close(); }

  // Connection
  bool InTransaction() const override {
    if (conn_ == nullptr) return false;
    PGTransactionStatusType s = PQtransactionStatus(conn_);
    // PQTRANS_INERROR also counts as inside a transaction, since the caller still has to roll it
    // back.
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
  }
  common::Status Ping() override { return DoControl("SELECT 1"); }
  bool Broken() const override { return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD; }
  common::Status Close() override {
    if (conn_ == nullptr) return common::OkStatus();
    // Makes Deallocate skip the DEALLOCATE round trip for every entry that Clear evicts.
    closing_ = true;  // the server forgets prepared statements with the session
    cache_.Clear();
    PQfinish(conn_);
    conn_ = nullptr;
    return common::OkStatus();
  }

 protected:
  common::Result<ExecResult> DoExec(const Statement& st) override {
    SVC_ASSIGN_OR_RETURN(ResultPtr res, Run(st));
    ExecResult out;
    const char* tuples = PQcmdTuples(res.get());
    // PQcmdTuples gives an empty string for commands without a row count; rows_affected then keeps
    // its default.
    if (tuples != nullptr && *tuples != '\0') out.rows_affected = std::atoll(tuples);
    return out;
  }

  // Names and type oids are read once per result; NULL cells become a default Value and all other
  // cells go through Decode with their column's oid.
  common::Result<Rows> DoQuery(const Statement& st) override {
    SVC_ASSIGN_OR_RETURN(ResultPtr res, Run(st));
    PGresult* r = res.get();
    const int ncols = PQnfields(r);
    auto names = std::make_shared<ColumnNames>();
    std::vector<unsigned> types;
    for (int c = 0; c < ncols; ++c) {
      names->emplace_back(PQfname(r, c));
      types.push_back(PQftype(r, c));
    }
    Rows rows(std::move(names));
    const int nrows = PQntuples(r);
    for (int i = 0; i < nrows; ++i) {
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(ncols));
      for (int c = 0; c < ncols; ++c) {
        if (PQgetisnull(r, i, c) != 0) {
          values.emplace_back();
          continue;
        }
        std::string_view text(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
        values.push_back(Decode(types[static_cast<size_t>(c)], text));
      }
      rows.Add(std::move(values));
    }
    return rows;
  }

  common::Status DoControl(std::string_view sql) override {
    if (conn_ == nullptr) return common::Errorf("sql: connection is closed");
    // PQexec needs a NUL-terminated string, which a string_view does not promise.
    std::string text(sql);
    ResultPtr res(PQexec(conn_, text.c_str()), &PQclear);
    return Check(res.get());
  }

 private:
  // Prefers the SQLSTATE and primary message from the result. With no result or no message, it
  // uses the connection's message with trailing newlines removed; connection_lost follows the
  // connection status.
  common::Error ResultError(PGresult* res) {
    DbError info;
    info.kind = DbKind::kPostgres;
    if (res != nullptr) {
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
      if (state != nullptr) info.sqlstate = state;
      if (primary != nullptr) info.message = primary;
    }
    if (info.message.empty()) {
      info.message = PQerrorMessage(conn_);
      while (!info.message.empty() && info.message.back() == '\n') info.message.pop_back();
    }
    info.connection_lost = PQstatus(conn_) == CONNECTION_BAD;
    return MakeDbError(std::move(info));
  }

  common::Status Check(PGresult* res) {
    // A null result, as from PQexec failing outright, counts as a fatal error.
    ExecStatusType s = res == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(res);
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY) {
      return common::OkStatus();
    }
    return ResultError(res);
  }

  void Deallocate(Prepared& p) {
    if (closing_ || conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
    // Inside a failed transaction the server refuses this too; the name then lives until the
    // session ends, which costs memory on the server but nothing else.
    std::string sql = "DEALLOCATE " + p.name;
    // The result and any error are thrown away; nothing reports back to the caller.
    PQclear(PQexec(conn_, sql.c_str()));
  }

  // texts owns each parameter's bytes and is sized once, so the pointers taken into values stay
  // valid until PQexecPrepared returns.
  common::Result<ResultPtr> Run(const Statement& st) {
    if (conn_ == nullptr) return common::Errorf("sql: connection is closed");
    const size_t n = st.params.size();
    // Type 0 leaves the parameter untyped for the server to infer, and values[i] left null sends
    // SQL NULL.
    std::vector<unsigned> types(n, 0);
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0);
    std::vector<int> formats(n, 0);
    // Text and times go untyped so the server reads them as the column's type (text, json,
    // timestamp or timestamptz); the rest carry their type, so "$1 IS NULL"-style contexts and
    // comparisons resolve without casts.
    std::string signature;
    for (size_t i = 0; i < n; ++i) {
      const Value& p = st.params[i];
      switch (p.type()) {
        case Value::Type::kNull:
          break;
        case Value::Type::kText:
          texts[i] = p.text();
          break;
        case Value::Type::kInt64:
          types[i] = kInt8;
          texts[i] = std::to_string(p.int64());
          break;
        case Value::Type::kDouble: {
          types[i] = kFloat8;
          char buf[64];
          auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), p.float64());
          // to_chars writes the shortest text that round-trips, e.g. 0.1 becomes "0.1"; the lines
          // below rename C's infinity and NaN spellings to the ones the server accepts.
          texts[i] = ec == std::errc() ? std::string(buf, end) : std::string("NaN");
          if (texts[i] == "inf") texts[i] = "Infinity";
          if (texts[i] == "-inf") texts[i] = "-Infinity";
          if (texts[i] == "nan" || texts[i] == "-nan") texts[i] = "NaN";
          break;
        }
        case Value::Type::kBool:
          types[i] = kBool;
          texts[i] = p.boolean() ? "true" : "false";
          break;
        case Value::Type::kTime:
          texts[i] = FormatLocalTimeWithOffset(p.time());
          break;
        case Value::Type::kBytes:
          types[i] = kBytea;
          texts[i].assign(p.bytes().begin(), p.bytes().end());
          // Format 1 sends the bytes raw, with lengths[i] giving their size, so there is no
          // escaping.
          formats[i] = 1;
          break;
        case Value::Type::kList:
          return common::Errorf("sql: list parameter was not expanded");
      }
      if (!p.is_null()) {
        values[i] = texts[i].data();
        lengths[i] = static_cast<int>(texts[i].size());
      }
      // For example, parameters (int64, null, text) give the signature "20,0,0,".
      signature += std::to_string(types[i]) + ",";
    }

    // A statement is prepared per parameter-type signature: the server fixes the types then.
    const std::string key = st.sql + '\x1f' + signature;
    Prepared* prepared = cache_.Find(key);
    if (prepared == nullptr) {
      // The counter only grows, so names are unique within this session: svc_1, svc_2, and so on.
      std::string name = "svc_" + std::to_string(++next_name_);
      ResultPtr res(PQprepare(conn_, name.c_str(), st.sql.c_str(), static_cast<int>(n),
                              n == 0 ? nullptr : types.data()),
                    &PQclear);
      // A failed prepare returns before Insert, so nothing is cached for it.
      SVC_RETURN_IF_ERROR(Check(res.get()));
      CountPrepare();
      prepared = &cache_.Insert(key, Prepared{std::move(name)});
    }
    // The final 0 asks for text results, the form Decode parses.
    ResultPtr res(
        PQexecPrepared(conn_, prepared->name.c_str(), static_cast<int>(n),
                       n == 0 ? nullptr : values.data(), n == 0 ? nullptr : lengths.data(),
                       n == 0 ? nullptr : formats.data(), 0),
        &PQclear);
    common::Status status = Check(res.get());
    if (!status.ok()) {
      auto info = NativeError(status.error());
      // A plan whose result type changed (the table gained columns) or a statement the server
      // no longer knows must be prepared again on the next call.
      if (info && (info->sqlstate == "0A000" || info->sqlstate == "26000")) cache_.Erase(key);
      return std::move(status).error();
    }
    return res;
  }

  // Null after Close; every entry point checks it first.
  PGconn* conn_;
  bool closing_ = false;
  uint64_t next_name_ = 0;
  StatementCache<Prepared> cache_;
};

}  // namespace

// PQconnectdb returns null only when it cannot allocate. A connection that failed otherwise must
// still be passed to PQfinish, and its message loses trailing newlines and spaces.
common::Result<ConnectionPtr> OpenPostgres(const std::string& conninfo, StatementLoggerPtr logger) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr) return common::Errorf("sql: out of memory opening a PostgreSQL connection");
  if (PQstatus(conn) != CONNECTION_OK) {
    DbError info;
    info.kind = DbKind::kPostgres;
    info.message = PQerrorMessage(conn);
    while (!info.message.empty() && (info.message.back() == '\n' || info.message.back() == ' ')) {
      info.message.pop_back();
    }
    info.connection_lost = true;
    PQfinish(conn);
    return MakeDbError(std::move(info));
  }
  // Time texts without a zone (in filters, in casts to timestamptz) mean the service's local
  // wall time, as they do on MySQL and SQLite; the server's own zone need not be ours.
  if (auto zone = LocalZoneName()) {
    const std::string set = "SET TIME ZONE '" + *zone + "'";  // the name has no quote
    PGresult* res = PQexec(conn, set.c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string error = ok ? "" : PQresultErrorMessage(res);
    PQclear(res);
    // An unknown zone only logs a warning; the connection is still returned, using the server's
    // zone.
    if (!ok) {
      while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
      service::logger::Warnf("sql: PostgreSQL does not know the time zone %s: %s", *zone, error);
    }
  }
  return ConnectionPtr(std::make_unique<PostgresConnection>(conn, std::move(logger)));
}

}  // namespace service::sql::internal
