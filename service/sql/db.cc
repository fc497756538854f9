/*
 * Turns the Database configuration section into a ready pool. MakeFactory picks the driver from
 * DBType and captures its settings in a ConnectionFactory closure. NewDB builds the one shared
 * StatementLogger, wraps the factory in a Pool with the configured limits and pings it before
 * handing it out. A failed ping closes the pool and returns the wrapped error, so a caller never
 * receives a pool that could not reach the database. The other helpers turn configuration text
 * into driver input: percent-decoding of the MySQL parameter string and the quoted libpq
 * connection string.
 */
#include "service/sql/db.h"

#include <filesystem>
#include <system_error>

#include "service/logger/logger.h"
#include "service/sql/internal/drivers.h"

namespace service::sql {

namespace {

// Value of one hex digit in either case; -1 for any other character, which makes PercentDecode
// copy the sequence unchanged.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two more characters to be an escape: "a%2" and "100%" are copied unchanged, and
    // so is "%zz", because HexValue rejects z.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%3D" becomes '=' (3*16+13 = 61), and the loop skips the two hex digits.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One conninfo value in single quotes; libpq reads \' and \\ inside them.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Only the directory part is created. A bare file name such as "app.db" has an empty parent and
// needs nothing, and directories that already exist are not an error.
common::Status CreateParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return common::OkStatus();
  std::error_code ec;
  // create_directories makes each missing level with mode 0777, less the process umask.
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return common::Errorf("create sqlite3 directory %s: %s", parent.string(), ec.message());
  }
  return common::OkStatus();
}

common::Result<ConnectionFactory> MakeFactory(const service::config::DBConfig& config,
                                              const DBOptions& options, StatementLoggerPtr logger,
                                              DbKind& kind) {
  // Each accepted branch sets `kind` first; NewDB uses it to choose the pool's Dialect.
  if (config.DBType == "mysql") {
    kind = DbKind::kMySQL;
    const auto& c = config.MySQL;
    internal::MySQLOptions o;
    o.host = c.Host.empty() ? "127.0.0.1" : c.Host;
    o.port = c.Port > 0 ? static_cast<int>(c.Port) : 3306;
    o.user = c.User;
    o.password = c.Password;
    o.database = c.DBName;
    o.connect_timeout = options.connect_timeout;
    // Of the connection parameters only the character set maps to a client option; parseTime
    // and loc=Local describe what this module always does (local datetime values).
    auto params = ParseMySQLParameters(c.Parameters);
    if (auto it = params.find("charset"); it != params.end() && !it->second.empty()) {
      // Only the first name of a comma list is used: "utf8mb4,utf8" sets utf8mb4. An absent or
      // empty charset keeps the MySQLOptions default.
      o.charset = it->second.substr(0, it->second.find(','));
    }
    // The closure holds its own copy of the options and the logger pointer. Every connection the
    // pool opens later therefore uses the same settings and shares one StatementLogger.
    return ConnectionFactory([o, logger] { return internal::OpenMySQL(o, logger); });
  }
  if (config.DBType == "postgres") {
    kind = DbKind::kPostgres;
    std::string conninfo = PostgresConnInfo(config.Postgres, options.connect_timeout);
    return ConnectionFactory(
        [conninfo, logger] { return internal::OpenPostgres(conninfo, logger); });
  }
  if (config.DBType == "sqlite3") {
    kind = DbKind::kSQLite;
    const std::string& path = config.Sqlite3.Path;
    // An empty name makes SQLite open a private temporary database per connection, so each
    // pooled connection would see different data.
    if (path.empty()) return common::Errorf("sqlite3 database path is empty");
    // The directory must exist before SQLite can create the file, so a failure here ends start-up
    // before any connection is tried.
    SVC_RETURN_IF_ERROR(CreateParentDirectory(path));
    internal::SqliteOptions o;
    o.path = path;
    o.busy_timeout = options.sqlite_busy_timeout;
    // One gate per factory: every connection this pool opens gets a copy of the same shared_ptr,
    // so all writes of the pool queue on one flag.
    o.gate = std::make_shared<internal::WriteGate>();
    return ConnectionFactory([o, logger] { return internal::OpenSqlite(o, logger); });
  }
  return common::Errorf(kUnknownDbText);
}

}  // namespace

// Splits on '&', then on the first '='. The loop runs while pos <= size, so the piece after the
// last '&' is read too. Empty pieces are skipped, a key without '=' gets an empty value, and a
// repeated key keeps its last value. For example, "charset=utf8mb4&&parseTime" gives {charset:
// utf8mb4, parseTime: ""}. Empty input gives an empty map.
std::map<std::string, std::string> ParseMySQLParameters(std::string_view parameters) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= parameters.size()) {
    size_t amp = parameters.find('&', pos);
    if (amp == std::string_view::npos) amp = parameters.size();
    std::string_view pair = parameters.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = PercentDecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
      out[key] = value;
    }
    pos = amp + 1;
  }
  return out;
}

std::string PostgresConnInfo(const service::config::PostgresConfig& config,
                             std::chrono::seconds connect_timeout) {
  std::string out;
  // Appends key='value' pairs separated by single spaces. Empty values are skipped, so unset
  // fields do not appear in the string at all.
  auto add = [&out](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += QuoteConnValue(value);
  };
  add("host", config.Host);
  // A port of zero or less is left out.
  add("port", config.Port > 0 ? std::to_string(config.Port) : "");
  add("user", config.User);
  add("dbname", config.DBName);
  add("password", config.Password);
  add("sslmode", config.SSLMode);
  // Always present, because to_string never yields an empty string; a 10 s timeout adds
  // connect_timeout='10'.
  add("connect_timeout", std::to_string(connect_timeout.count()));
  add("client_encoding", "UTF8");
  return out;
}

common::Result<DB> NewDB(const service::config::DBConfig& config, const DBOptions& options) {
  StatementLogOptions log;
  // A LogLevel of 0 means level 3: errors and slow statements.
  log.level = config.LogLevel == 0 ? 3 : static_cast<int>(config.LogLevel);
  log.debug = config.Debug;
  log.slow_threshold = options.slow_threshold;
  log.sink = options.log_sink;
  auto logger = std::make_shared<const StatementLogger>(std::move(log));

  DbKind kind = DbKind::kSQLite;
  // MakeFactory overwrites the initial kind on every accepted DBType; on an error the value is not
  // used.
  SVC_ASSIGN_OR_RETURN(ConnectionFactory factory, MakeFactory(config, options, logger, kind));

  PoolOptions pool_options;
  // Non-positive connection limits keep the PoolOptions defaults, and a non-positive MaxLifetime
  // becomes 0 seconds.
  if (config.MaxOpenConns > 0) pool_options.max_open = static_cast<int>(config.MaxOpenConns);
  if (config.MaxIdleConns > 0) pool_options.max_idle = static_cast<int>(config.MaxIdleConns);
  pool_options.max_lifetime = std::chrono::seconds(config.MaxLifetime > 0 ? config.MaxLifetime : 0);
  auto pool = std::make_shared<Pool>(Dialect::For(kind), std::move(factory), pool_options);

  // One deadline covers opening the first connection as well as the ping itself: starting at t
  // with the 30 s default, the attempt gives up at t + 30 s.
  common::Status ping = pool->Ping(std::chrono::system_clock::now() + options.ping_timeout);
  if (!ping.ok()) {
    (void)pool->Close();
    return common::WrapPlain(ping.error(), common::Sprintf("ping %s database", config.DBType));
  }

  DB db;
  db.pool = pool;
  // The cleanup holds its own shared_ptr, so the pool stays alive as long as the callable does,
  // even if db.pool is reset.
  db.cleanup = [pool] {
    common::Status st = pool->Close();
    if (!st.ok()) service::logger::Errorf("database close error: %s", st.error().Error());
  };
  return db;
}

}  // namespace service::sql
