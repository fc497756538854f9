/*
 * Implements the three per-database StorageDialect classes and the shared defaults they fall back
 * on. StorageDialect::For hands out one function-local static instance per database kind, so
 * callers hold references to objects built on first use and never changed afterwards. Each dialect
 * turns schema declarations into DDL text, catalogue questions into SqlText with bound parameters,
 * and filter pieces (JSON equality, date buckets, time text) into SQL expressions. All three take
 * their date-bucket formats from one shared table, looked up by operator and format. Names pass
 * through Quote and the few spliced texts through Literal, and each dialect may override either.
 */
#include "service/storage/dialect.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "common/json.h"

namespace service::storage {

namespace {

// True when the key can stand bare in a JSON path: a letter or underscore first, then letters,
// digits or underscores, ASCII only. An empty key or a key like 1a or a-b returns false, so
// JsonPath quotes it.
bool IsPlainKey(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// The JSON scalar as the text that json_extract_path_text and JSON_UNQUOTE produce.
std::string ScalarText(const nlohmann::json& v) {
  // Strings come out without quotes, booleans as true or false, and null as the word null. Floats
  // use common::json::FormatDouble. Integers, arrays and objects fall through to dump(), so 42
  // yields "42".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return common::json::FormatDouble(v.get<double>());
  if (v.is_null()) return "null";
  return v.dump();
}

// Maps a JSON scalar to a bound parameter of the matching type. Unsigned values up to INT64_MAX
// become int64. Larger ones, such as 2^64-1, become a double, which cannot hold every such value
// exactly. Arrays, objects and JSON null all bind as SQL null.
sql::Value ScalarValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

// One date-bucket operator with its native pattern for each database. date_format is empty except
// on the $dateToString rows, where it is the requested format that picks the row.
struct Bucket {
  const char* op;
  const char* date_format;  // for "$dateToString" only
  const char* postgres;
  const char* mysql;
  const char* sqlite;
};

// The PostgreSQL column holds to_char patterns, the MySQL column DATE_FORMAT patterns and the
// SQLite column strftime patterns. For example, a $dateToString of "%Y-%m" buckets by YYYY-MM on
// PostgreSQL and by %Y-%m on the other two.
constexpr std::array<Bucket, 13> kBuckets{{
    {"$hour", "", "HH24", "%H", "%H"},
    {"$minute", "", "MI", "%i", "%M"},
    {"$week", "", "WW", "%U", "%W"},
    {"$month", "", "MM", "%m", "%m"},
    {"$dayOfWeek", "", "D", "%w", "%w"},
    {"$dayOfMonth", "", "DD", "%d", "%d"},
    {"$dayOfYear", "", "MM-DD", "%m-%d", "%m-%d"},
    {"$dateToString", "%Y", "YYYY", "%Y", "%Y"},
    {"$dateToString", "%Y-%V", "YYYY-WW", "%Y-%U", "%Y-%W"},
    {"$dateToString", "%Y-%m", "YYYY-MM", "%Y-%m", "%Y-%m"},
    {"$dateToString", "%Y-%m-%d", "YYYY-MM-DD", "%Y-%m-%d", "%Y-%m-%d"},
    {"$dateToString", "%Y-%m-%dT%H:%M:00", "YYYY-MM-DD HH24:MI:00", "%Y-%m-%d %H:%i:00",
     "%Y-%m-%d %H:%M:00"},
    {"$dateToString", "%Y-%m-%dT%H:00:00", "YYYY-MM-DD HH24:00:00", "%Y-%m-%d %H:00:00",
     "%Y-%m-%d %H:00:00"},
}};

// Linear scan that returns the first row whose op matches. date_format is compared only for
// $dateToString, so it is ignored for $hour and the other operators. It returns nullptr for an
// unknown operator or an unlisted format, and each dialect turns that into nullopt.
const Bucket* FindBucket(std::string_view op, std::string_view date_format) {
  for (const Bucket& b : kBuckets) {
    if (op != b.op) continue;
    if (op == "$dateToString" && date_format != b.date_format) continue;
    return &b;
  }
  return nullptr;
}

// Comma-separated quoted column names for index definitions. For example, {"a","b"} becomes
// Quote("a") + "," + Quote("b"), and an empty list gives an empty string. Quote is virtual, so
// SQLite's backquote override applies through d.
std::string JoinColumns(const StorageDialect& d, const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) {
    if (!out.empty()) out += ",";
    out += d.Quote(c);
  }
  return out;
}

// MySQL and PostgreSQL both answer these from the standard information schema, where a
// project's database (MySQL) or schema (PostgreSQL) is the table_schema.
SqlText InformationSchemaTableExists(std::string_view project, std::string_view table) {
  // Project and table are bound as parameters rather than spliced into the query text.
  return {
      "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND "
      "table_name = ?",
      {project, table}};
}
// Same filter as the table look-up; it yields one row per column name.
SqlText InformationSchemaColumns(std::string_view project, std::string_view table) {
  return {
      "SELECT column_name FROM information_schema.columns WHERE table_schema = ? AND "
      "table_name = ?",
      {project, table}};
}

// MySQL dialect. The project is a database created with utf8mb4. Keys and indexes go inline in
// CREATE TABLE, and each column carries its comment inline in its definition.
class MySQLDialect final : public StorageDialect {
 public:
  MySQLDialect() : StorageDialect(sql::DbKind::kMySQL) {}

  // kIndexedText gets a bounded varchar(191) rather than longtext, which MySQL cannot index
  // without a prefix length. The return after the switch covers a value outside the enumerators.
  std::string ColumnTypeName(ColumnType type) const override {
    switch (type) {
      case ColumnType::kIdentifier:
        return "varchar(30)";
      case ColumnType::kShortText:
        return "varchar(24)";
      case ColumnType::kIndexedText:
        return "varchar(191)";
      case ColumnType::kText:
        return "longtext";
      case ColumnType::kTime:
        return "datetime(3)";
      case ColumnType::kBool:
        return "boolean";
    }
    return "longtext";
  }

  std::optional<std::string> CreateContainer(std::string_view project) const override {
    return "CREATE DATABASE IF NOT EXISTS " + Quote(project) + " DEFAULT CHARACTER SET = `utf8mb4`";
  }

  // Nullability is a separate argument so that AddColumn can force NULL while CreateTable uses the
  // declared flag.
  std::string ColumnDef(const Column& c, bool nullable) const {
    return Quote(c.name) + " " + ColumnTypeName(c.type) + (nullable ? " NULL" : " NOT NULL") +
           " COMMENT " + Literal(c.comment);
  }

  // Columns come in declared order, then a primary key on the column named id, then each index.
  // The schema must therefore declare an id column. A trailing comma after each column is harmless
  // because the key clause always follows.
  std::vector<std::string> CreateTable(std::string_view project,
                                       const TableSchema& table) const override {
    // One statement: MySQL commits DDL one statement at a time, and CREATE INDEX has no
    // IF NOT EXISTS there, so keys are declared inline.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + TableRef(project, table.name) + " (";
    for (const Column& c : table.columns) sql += ColumnDef(c, c.nullable) + ",";
    sql += "PRIMARY KEY (" + Quote("id") + ")";
    for (const Index& i : table.indexes) {
      sql += std::string(",") + (i.unique ? "UNIQUE INDEX " : "INDEX ") +
             Quote(IndexName(table.name, i.name)) + " (" + JoinColumns(*this, i.columns) + ")";
    }
    sql += ")";
    return {sql};
  }

  // Always NULL through ColumnDef(column, true), whatever column.nullable says. The statement has
  // no IF NOT EXISTS, so a repeat fails with errno 1060, which IsAlreadyExists accepts.
  std::string AddColumn(std::string_view project, std::string_view table,
                        const Column& column) const override {
    return "ALTER TABLE " + TableRef(project, table) + " ADD COLUMN " + ColumnDef(column, true);
  }

  std::string AddIndex(std::string_view project, std::string_view table,
                       const Index& index) const override {
    return "ALTER TABLE " + TableRef(project, table) +
           (index.unique ? " ADD UNIQUE INDEX " : " ADD INDEX ") +
           Quote(IndexName(table, index.name)) + " (" + JoinColumns(*this, index.columns) + ")";
  }

  // The declared index name is kept unchanged and the table argument is ignored.
  std::string IndexName(std::string_view, std::string_view index) const override {
    return std::string(index);
  }

  SqlText TableExists(std::string_view project, std::string_view table) const override {
    return InformationSchemaTableExists(project, table);
  }
  SqlText ListColumns(std::string_view project, std::string_view table) const override {
    return InformationSchemaColumns(project, table);
  }
  // DISTINCT because information_schema.statistics holds one row per column of each index, so a
  // two-column index would otherwise be listed twice.
  SqlText ListIndexes(std::string_view project, std::string_view table) const override {
    return {
        "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = ? "
        "AND table_name = ?",
        {project, table}};
  }

  bool IsAlreadyExists(const sql::DbError& e) const override {
    // 1007 database, 1050 table, 1060 column, 1061 index name already exist.
    return e.mysql_errno == 1007 || e.mysql_errno == 1050 || e.mysql_errno == 1060 ||
           e.mysql_errno == 1061;
  }

  // Drops the milliseconds of datetime(3), so values compare as whole seconds in the header's text
  // form.
  std::string TimeText(std::string_view column) const override {
    return "DATE_FORMAT(" + std::string(column) + ",'%Y-%m-%d %H:%i:%s')";
  }

  SqlText JsonEquals(std::string_view column, const std::vector<std::string>& keys,
                     const nlohmann::json& value) const override {
    // JSON_UNQUOTE turns strings, numbers and true/false into plain text on MySQL and MariaDB
    // alike (MariaDB's JSON_EXTRACT keeps the quotes of a string).
    sql::Value v = value.is_boolean() ? sql::Value(ScalarText(value)) : ScalarValue(value);
    // Booleans bind as the text true or false to match what JSON_UNQUOTE yields. Other scalars
    // bind typed through ScalarValue, and the key path binds as the parameter built by JsonPath.
    return {"JSON_UNQUOTE(JSON_EXTRACT(" + std::string(column) + ",?)) = ?",
            {JsonPath(keys), std::move(v)}};
  }

  // The MySQL DATE_FORMAT pattern of the matching bucket row.
  std::optional<std::string> BucketFormat(std::string_view op,
                                          std::string_view date_format) const override {
    const Bucket* b = FindBucket(op, date_format);
    if (b == nullptr) return std::nullopt;
    return std::string(b->mysql);
  }
  // The pattern from BucketFormat is written in as a literal, so it is part of the statement text
  // rather than a bound parameter.
  std::string BucketExpr(std::string_view column, std::string_view format) const override {
    return "DATE_FORMAT(" + std::string(column) + "," + Literal(format) + ")";
  }

 protected:
  std::string Literal(std::string_view text) const override {
    // MySQL reads backslash escapes inside literals unless NO_BACKSLASH_ESCAPES is set.
    std::string out = "'";
    // Backslashes are doubled as well as quotes because MySQL reads them as escapes, so a\b keeps
    // its backslash. NUL bytes are dropped, as in the base Literal.
    for (char c : text) {
      if (c == '\'')
        out += "''";
      else if (c == '\\')
        out += "\\\\";
      else if (c != '\0')
        out += c;
    }
    return out + "'";
  }
};

// PostgreSQL dialect. The project is a schema and times are timestamptz. Time text and buckets are
// computed in the service's local zone, which is read once when the object is constructed.
class PostgresDialect final : public StorageDialect {
 public:
  // zone_ stays empty when LocalZoneName gives nullopt. InLocalZone then leaves the column
  // untouched, and the session's zone applies.
  PostgresDialect() : StorageDialect(sql::DbKind::kPostgres), zone_(LocalZoneName().value_or("")) {}

  // The column's time as local wall time of the service: a timestamptz is otherwise formatted
  // in the session's zone, and "today" or a day bucket would be the database server's day.
  std::string InLocalZone(std::string_view column) const {
    if (zone_.empty()) return std::string(column);
    // AT TIME ZONE on a timestamptz yields a zone-less timestamp that holds the wall time in that
    // zone.
    return "(" + std::string(column) + " AT TIME ZONE " + Literal(zone_) + ")";
  }

  // kIndexedText and kText both map to unbounded text.
  std::string ColumnTypeName(ColumnType type) const override {
    switch (type) {
      case ColumnType::kIdentifier:
        return "varchar(30)";
      case ColumnType::kShortText:
        return "varchar(24)";
      case ColumnType::kIndexedText:
      case ColumnType::kText:
        return "text";
      case ColumnType::kTime:
        return "timestamptz";
      case ColumnType::kBool:
        return "boolean";
    }
    return "text";
  }

  std::optional<std::string> CreateContainer(std::string_view project) const override {
    return "CREATE SCHEMA IF NOT EXISTS " + Quote(project);
  }

  // Returns the table statement, then one CREATE INDEX per index, then one COMMENT ON COLUMN per
  // column. The later statements refer to the table, so this order is required. Nullable columns
  // omit NULL and rely on the default.
  std::vector<std::string> CreateTable(std::string_view project,
                                       const TableSchema& table) const override {
    std::vector<std::string> out;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + TableRef(project, table.name) + " (";
    for (const Column& c : table.columns) {
      sql += Quote(c.name) + " " + ColumnTypeName(c.type) + (c.nullable ? "" : " NOT NULL") + ",";
    }
    sql += "PRIMARY KEY (" + Quote("id") + "))";
    out.push_back(std::move(sql));
    // Reusing AddIndex gives the table-prefixed index names and IF NOT EXISTS.
    for (const Index& i : table.indexes) out.push_back(AddIndex(project, table.name, i));
    for (const Column& c : table.columns) {
      out.push_back("COMMENT ON COLUMN " + TableRef(project, table.name) + "." + Quote(c.name) +
                    " IS " + Literal(c.comment));
    }
    return out;
  }

  // IF NOT EXISTS makes a repeat do nothing. The column gets neither NOT NULL nor a comment, so it
  // is nullable.
  std::string AddColumn(std::string_view project, std::string_view table,
                        const Column& column) const override {
    return "ALTER TABLE " + TableRef(project, table) + " ADD COLUMN IF NOT EXISTS " +
           Quote(column.name) + " " + ColumnTypeName(column.type);
  }

  // The name passes through the base IndexName, so index idx_time of table t is created as
  // t_idx_time.
  std::string AddIndex(std::string_view project, std::string_view table,
                       const Index& index) const override {
    return std::string(index.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
           Quote(IndexName(table, index.name)) + " ON " + TableRef(project, table) + " (" +
           JoinColumns(*this, index.columns) + ")";
  }

  SqlText TableExists(std::string_view project, std::string_view table) const override {
    return InformationSchemaTableExists(project, table);
  }
  SqlText ListColumns(std::string_view project, std::string_view table) const override {
    return InformationSchemaColumns(project, table);
  }
  // pg_indexes also lists the index behind the primary key created with the table.
  SqlText ListIndexes(std::string_view project, std::string_view table) const override {
    return {"SELECT indexname FROM pg_indexes WHERE schemaname = ? AND tablename = ?",
            {project, table}};
  }

  bool IsAlreadyExists(const sql::DbError& e) const override {
    // 42P06 schema, 42P07 table or index, 42701 column, 42710 object; 23505 is what two
    // concurrent creations of one name meet in the catalogue's own unique indexes.
    return e.sqlstate == "42P06" || e.sqlstate == "42P07" || e.sqlstate == "42701" ||
           e.sqlstate == "42710" || e.sqlstate == "23505";
  }

  // When zone_ is known, the text is the service's local wall time, in the same form as the
  // zone-less local texts of FormatLocalTime.
  std::string TimeText(std::string_view column) const override {
    return "to_char(" + InLocalZone(column) + ",'YYYY-MM-DD HH24:MI:SS')";
  }

  // json_extract_path_text takes each key as a separate text argument, so keys bind one by one and
  // need no path quoting. The column is cast to json so that text columns work too. The function
  // returns text, so the value binds as ScalarText: true as "true", 1.5 as FormatDouble's text.
  SqlText JsonEquals(std::string_view column, const std::vector<std::string>& keys,
                     const nlohmann::json& value) const override {
    SqlText out;
    out.sql = "json_extract_path_text(" + std::string(column) + "::json";
    for (const std::string& k : keys) {
      out.sql += ",?";
      out.params.emplace_back(k);
    }
    out.sql += ") = ?";
    out.params.emplace_back(ScalarText(value));
    return out;
  }

  std::optional<std::string> BucketFormat(std::string_view op,
                                          std::string_view date_format) const override {
    const Bucket* b = FindBucket(op, date_format);
    if (b == nullptr) return std::nullopt;
    return std::string(b->postgres);
  }
  // Buckets are cut on local wall time, so a day bucket follows the service's days rather than the
  // session's.
  std::string BucketExpr(std::string_view column, std::string_view format) const override {
    return "to_char(" + InLocalZone(column) + "," + Literal(format) + ")";
  }

 private:
  // IANA zone name, or empty; fixed for the object's lifetime.
  std::string zone_;
};

class SQLiteDialect final : public StorageDialect {
 public:
  SQLiteDialect() : StorageDialect(sql::DbKind::kSQLite) {}

  // Backquotes: SQLite reads a double-quoted name that matches no column as a text literal, so
  // a filter on a misspelled column would compare two texts instead of failing.
  std::string Quote(std::string_view name) const override {
    std::string out = "`";
    // Embedded backquotes are doubled and NUL bytes dropped, so a`b becomes `a``b` and the name
    // cannot end the quoting early.
    for (char c : name) {
      if (c == '`')
        out += "``";
      else if (c != '\0')
        out += c;
    }
    return out + "`";
  }

  // The project is ignored and is not part of the name.
  std::string TableRef(std::string_view, std::string_view table) const override {
    return Quote(table);
  }

  // Every kind other than time and bool is plain text; SQLite does not enforce varchar lengths, so
  // the length variants would add nothing.
  std::string ColumnTypeName(ColumnType type) const override {
    switch (type) {
      case ColumnType::kTime:
        return "datetime";
      case ColumnType::kBool:
        return "boolean";
      default:
        return "text";
    }
  }

  // Nothing needs creating before the tables, so the caller gets nullopt.
  std::optional<std::string> CreateContainer(std::string_view) const override {
    return std::nullopt;
  }

  // Same shape as PostgreSQL's, but without column comments, which SQLite has no statement for.
  // Indexes follow the table.
  std::vector<std::string> CreateTable(std::string_view project,
                                       const TableSchema& table) const override {
    std::vector<std::string> out;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + TableRef(project, table.name) + " (";
    for (const Column& c : table.columns) {
      sql += Quote(c.name) + " " + ColumnTypeName(c.type) + (c.nullable ? "" : " NOT NULL") + ",";
    }
    sql += "PRIMARY KEY (" + Quote("id") + "))";
    out.push_back(std::move(sql));
    for (const Index& i : table.indexes) out.push_back(AddIndex(project, table.name, i));
    return out;
  }

  // No IF NOT EXISTS here. A repeat fails with "duplicate column name", which IsAlreadyExists
  // accepts. The column stays nullable.
  std::string AddColumn(std::string_view project, std::string_view table,
                        const Column& column) const override {
    return "ALTER TABLE " + TableRef(project, table) + " ADD COLUMN " + Quote(column.name) + " " +
           ColumnTypeName(column.type);
  }

  std::string AddIndex(std::string_view project, std::string_view table,
                       const Index& index) const override {
    return std::string(index.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
           Quote(IndexName(table, index.name)) + " ON " + TableRef(project, table) + " (" +
           JoinColumns(*this, index.columns) + ")";
  }

  SqlText TableExists(std::string_view, std::string_view table) const override {
    return {"SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table}};
  }
  SqlText ListColumns(std::string_view, std::string_view table) const override {
    return {"SELECT name FROM pragma_table_info(?)", {table}};
  }
  SqlText ListIndexes(std::string_view, std::string_view table) const override {
    return {"SELECT name FROM pragma_index_list(?)", {table}};
  }

  bool IsAlreadyExists(const sql::DbError& e) const override {
    // SQLite reports these as plain SQLITE_ERROR; only the message tells them apart.
    return e.message.find("already exists") != std::string::npos ||
           e.message.find("duplicate column name") != std::string::npos;
  }

  // No modifier is applied, so strftime rewrites the stored value to whole seconds without
  // shifting its zone.
  std::string TimeText(std::string_view column) const override {
    return "strftime('%Y-%m-%d %H:%M:%S'," + std::string(column) + ")";
  }

  SqlText JsonEquals(std::string_view column, const std::vector<std::string>& keys,
                     const nlohmann::json& value) const override {
    // json_extract gives strings unquoted, numbers as numbers and true/false as 1/0, which is
    // how booleans bind.
    return {"json_extract(" + std::string(column) + ",?) = ?",
            {JsonPath(keys), ScalarValue(value)}};
  }

  std::optional<std::string> BucketFormat(std::string_view op,
                                          std::string_view date_format) const override {
    const Bucket* b = FindBucket(op, date_format);
    if (b == nullptr) return std::nullopt;
    return std::string(b->sqlite);
  }
  // strftime takes the format first, the reverse argument order of DATE_FORMAT and to_char.
  std::string BucketExpr(std::string_view column, std::string_view format) const override {
    return "strftime(" + Literal(format) + "," + std::string(column) + ")";
  }
};

}  // namespace

// The function-local statics are built once on the first call, which C++ makes thread-safe, and
// they live until exit. The PostgreSQL instance reads the local zone at that moment. The return
// after the switch only covers a kind outside the enum.
const StorageDialect& StorageDialect::For(sql::DbKind kind) {
  static const MySQLDialect mysql;
  static const PostgresDialect postgres;
  static const SQLiteDialect sqlite;
  switch (kind) {
    case sql::DbKind::kMySQL:
      return mysql;
    case sql::DbKind::kPostgres:
      return postgres;
    case sql::DbKind::kSQLite:
      return sqlite;
  }
  return sqlite;
}

// Only a matching pair is stripped. A lone '"' stays and is quoted as part of the name, since
// stripping needs at least two characters.
std::string StorageDialect::Field(std::string_view name) const {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    name = name.substr(1, name.size() - 2);
  }
  return Quote(name);
}

// Default project.table form, used by MySQL and PostgreSQL; SQLite overrides it.
std::string StorageDialect::TableRef(std::string_view project, std::string_view table) const {
  return Quote(project) + "." + Quote(table);
}

// Table t and index idx_time give t_idx_time; MySQL overrides this to keep the bare name.
std::string StorageDialect::IndexName(std::string_view table, std::string_view index) const {
  return std::string(table) + "_" + std::string(index);
}

std::string StorageDialect::Paging(bool with_offset) const {
  return with_offset ? " LIMIT ? OFFSET ?" : " LIMIT ?";
}

// Default literal: quotes doubled, NUL bytes dropped, backslashes kept as they are. MySQL
// overrides it to double them.
std::string StorageDialect::Literal(std::string_view text) const {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else if (c != '\0')
      out += c;
  }
  return out + "'";
}

// {"a","b"} gives $.a.b. A key such as a-b is wrapped in double quotes, with its quotes and
// backslashes escaped, giving $."a-b". An empty key gives $."", and an empty key list gives just
// $, the whole document.
std::string JsonPath(const std::vector<std::string>& keys) {
  std::string path = "$";
  for (const std::string& k : keys) {
    path += ".";
    if (IsPlainKey(k)) {
      path += k;
      continue;
    }
    path += '"';
    for (char c : k) {
      if (c == '"' || c == '\\') path += '\\';
      path += c;
    }
    path += '"';
  }
  return path;
}

}  // namespace service::storage
