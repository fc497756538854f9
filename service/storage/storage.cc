/*
 * Implements Storage: each call validates the project id, leases a connection from the pool,
 * builds SQL text through the dialect with ? placeholders and runs it. When a statement fails,
 * Recover classifies the error and may create the missing database or schema and the table, or add
 * missing columns and indexes, before the statement runs exactly once more. Table creation treats
 * "already exists" as success and retries, so concurrent creators do not fail each other. Database
 * errors leave wrapped by StorageError; a missing table becomes a 404 for reads by id, updates and
 * replaces, and an empty answer for lists.
 */
#include "service/storage/storage.h"

#include <set>
#include <utility>

#include "common/ids.h"
#include "common/timetext.h"

#include "service/sql/db_error.h"
#include "service/storage/project.h"

namespace service::storage {

namespace {

using sql::Failure;

// A 404 response with an empty object as data, the given code and the shared not-found text.
common::Error NotFound(int code) {
  return common::NewResponse(404, code, common::EmptyObject(), kNotFoundText);
}

// True only when the error carries a native database error that the dialect recognises as an
// existing object; errors without a native part never count.
bool AlreadyExists(const StorageDialect& d, const common::Error& err) {
  auto native = sql::NativeError(err);
  return native && d.IsAlreadyExists(*native);
}

// Runs DDL where "already exists" counts as success, so a column, index or container that another
// process added between the check and this statement is no failure.
common::Status ExecTolerant(sql::Connection& conn, const StorageDialect& d,
                            const std::string& sql) {
  auto r = conn.Exec(sql);
  if (r.ok() || AlreadyExists(d, r.error())) return common::OkStatus();
  return r.error();
}

// Collects the text in column 0 of each row; rows whose first value is NULL or unreadable as text
// are skipped rather than failing the migration.
std::set<std::string> FirstColumn(const sql::Rows& rows) {
  std::set<std::string> out;
  for (const sql::Row& row : rows) {
    auto v = row.Text(size_t{0});
    if (v.ok() && v->has_value()) out.insert(**v);
  }
  return out;
}

// A dialect that returns no container statement needs nothing created, so this succeeds without
// running SQL.
common::Status CreateContainer(sql::Connection& conn, const StorageDialect& d,
                               std::string_view project) {
  auto sql = d.CreateContainer(project);
  if (!sql) return common::OkStatus();
  return ExecTolerant(conn, d, *sql);
}

// Adds every declared column and index that the table lacks.
common::Status Migrate(sql::Connection& conn, const StorageDialect& d, std::string_view project,
                       const TableSchema& table) {
  // Compares by name only: columns already present are never altered, so a changed type or
  // nullability in the declaration is not applied to an existing table.
  SqlText list = d.ListColumns(project, table.name);
  SVC_ASSIGN_OR_RETURN(sql::Rows columns, conn.Query(list.sql, list.params));
  std::set<std::string> have = FirstColumn(columns);
  for (const Column& c : table.columns) {
    if (have.count(c.name) == 0) {
      SVC_RETURN_IF_ERROR(ExecTolerant(conn, d, d.AddColumn(project, table.name, c)));
    }
  }
  list = d.ListIndexes(project, table.name);
  SVC_ASSIGN_OR_RETURN(sql::Rows indexes, conn.Query(list.sql, list.params));
  have = FirstColumn(indexes);
  for (const Index& i : table.indexes) {
    // The catalogue lists physical index names, so each logical name goes through the dialect's
    // IndexName before the lookup; comparing the logical name would issue AddIndex for indexes
    // that already exist.
    if (have.count(d.IndexName(table.name, i.name)) == 0) {
      SVC_RETURN_IF_ERROR(ExecTolerant(conn, d, d.AddIndex(project, table.name, i)));
    }
  }
  return common::OkStatus();
}

common::Status CreateTableOnce(sql::Connection& conn, const StorageDialect& d,
                               std::string_view project, const TableSchema& table) {
  SqlText exists = d.TableExists(project, table.name);
  SVC_ASSIGN_OR_RETURN(sql::Rows found, conn.Query(exists.sql, exists.params));
  // An existing table is migrated instead of created.
  if (!found.empty()) return Migrate(conn, d, project, table);

  std::vector<std::string> statements = d.CreateTable(project, table);
  // A single statement needs no transaction.
  if (statements.size() == 1) return ExecTolerant(conn, d, statements.front());
  // Table, indexes and comments together, so a concurrent creator sees all of them or none.
  SVC_RETURN_IF_ERROR(conn.Begin());
  for (const std::string& s : statements) {
    auto r = conn.Exec(s);
    if (!r.ok()) {
      (void)conn.Rollback();
      return r.error();
    }
  }
  return conn.Commit();
}

// Creates the table; when that fails because the project's database or schema is missing, that
// is created first. A concurrent creator can make an attempt fail with "already exists" (on
// PostgreSQL also as a unique violation in its catalogue) or as the victim of a deadlock between
// the two creating transactions; the next attempt finds the table there and only adds missing
// columns.
common::Status CreateTable(sql::Connection& conn, const StorageDialect& d, std::string_view project,
                           const TableSchema& table) {
  // Example: attempt 0 fails with a missing database, the container is created, and attempt 1
  // creates the table. A deadlock or already-exists error also loops, while any other failure
  // breaks out at once; after three failed attempts the last error is returned wrapped.
  constexpr int kAttempts = 3;
  common::Status st = common::OkStatus();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    st = CreateTableOnce(conn, d, project, table);
    if (st.ok()) return st;
    const Failure failure = sql::Classify(st.error());
    if (failure == Failure::kMissingDatabase) {
      auto created = CreateContainer(conn, d, project);
      if (!created.ok()) return Storage::StorageError(created.error());
    } else if (failure != Failure::kDeadlock && !AlreadyExists(d, st.error())) {
      break;
    }
  }
  return Storage::StorageError(st.error());
}

// kRetry runs the statement once more, kMissing means the database or table is absent and was not
// created, and kFail means the error is not repaired here.
enum class Next { kRetry, kMissing, kFail };

// After a failed first attempt: repairs what can be repaired and says what to do next.
// `create` decides whether a missing database or table is created or reported as missing.
common::Result<Next> Recover(sql::Connection& conn, const StorageDialect& d,
                             std::string_view project, const TableSchema& table,
                             const common::Error& err, bool create) {
  // The error class picks the repair. A missing column runs Migrate even when create is false,
  // since the table itself exists; kStalePlan needs no repair, only a rerun. CreateTable errors
  // are already wrapped and pass up unchanged.
  switch (sql::Classify(err)) {
    case Failure::kMissingDatabase:
      if (!create) return Next::kMissing;
      if (auto st = CreateContainer(conn, d, project); !st.ok()) {
        return Storage::StorageError(st.error());
      }
      // A fresh container holds no tables, so the table is created right after it.
      SVC_RETURN_IF_ERROR(CreateTable(conn, d, project, table));
      return Next::kRetry;
    case Failure::kMissingTable:
      if (!create) return Next::kMissing;
      SVC_RETURN_IF_ERROR(CreateTable(conn, d, project, table));
      return Next::kRetry;
    case Failure::kMissingColumn:
      if (auto st = Migrate(conn, d, project, table); !st.ok()) {
        return Storage::StorageError(st.error());
      }
      return Next::kRetry;
    case Failure::kStalePlan:
      return Next::kRetry;
    default:
      return Next::kFail;
  }
}

// Quoted column names, comma-separated, in the order of values; this matches the placeholder and
// parameter order in InsertText.
std::string ColumnList(const StorageDialect& d, const ColumnValues& values) {
  std::string out;
  for (const ColumnValue& v : values) {
    if (!out.empty()) out += ",";
    out += d.Quote(v.column);
  }
  return out;
}

// Takes values by rvalue so each sql value moves into params, leaving the argument's values
// moved-from. Example: columns id and time give INSERT INTO <table ref> (<id>,<time>) VALUES (?,?)
// with two params in that order.
SqlText InsertText(const StorageDialect& d, std::string_view project, const TableSchema& table,
                   ColumnValues&& values) {
  SqlText t;
  t.sql.reserve(64 + 16 * values.size());
  t.sql += "INSERT INTO ";
  t.sql += d.TableRef(project, table.name);
  t.sql += " (";
  t.sql += ColumnList(d, values);
  t.sql += ") VALUES (";
  t.params.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    t.sql += i == 0 ? "?" : ",?";
    t.params.push_back(std::move(values[i].value));
  }
  t.sql += ")";
  return t;
}

// Params follow the SET order and end with the id for the WHERE clause, so their count is
// values.size() + 1; callers pass at least one value (UpdateRowByID returns 0 before reaching here
// when values is empty).
SqlText UpdateText(const StorageDialect& d, std::string_view project, const TableSchema& table,
                   std::string_view id, const ColumnValues& values) {
  SqlText t;
  t.sql = "UPDATE " + d.TableRef(project, table.name) + " SET ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) t.sql += ",";
    t.sql += d.Quote(values[i].column) + " = ?";
    t.params.push_back(values[i].value);
  }
  t.sql += " WHERE " + d.Quote("id") + " = ?";
  t.params.emplace_back(id);
  return t;
}

// Returns the id only when the id column holds text; a NULL or non-text id counts as no id and
// gives an empty string.
std::string IdOf(const ColumnValues& values) {
  for (const ColumnValue& v : values) {
    if (v.column == "id" && v.value.type() == sql::Value::Type::kText) return v.value.text();
  }
  return {};
}

}  // namespace

// dialect_ refers to the dialect that StorageDialect::For picks for the pool's database kind, so
// the pool must be set before it is read.
Storage::Storage(std::shared_ptr<sql::Pool> pool, StorageOptions options)
    : pool_(std::move(pool)),
      dialect_(StorageDialect::For(pool_->dialect().kind())),
      options_(std::move(options)) {}

common::Error Storage::StorageError(const common::Error& cause) {
  // Already ours (a nested create-on-demand failure): keep it as it is.
  if (!cause.IsPlain() && cause.Code != 0) return cause;
  // Everything else becomes status 400 with kStorageErrorCode, keeping the cause wrapped and using
  // its text as the message.
  return common::WrapResponseWithField(cause, 400, "", kStorageErrorCode, common::EmptyObject(),
                                       "%s", cause.Error());
}

// A set options_.now replaces the system clock; FindRows passes this time to the query builder for
// dynamic filter times.
TimePoint Storage::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

common::Status Storage::EnsureTable(const common::Context& ctx, std::string_view project,
                                    const TableSchema& table) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  return CreateTable(**lease, dialect_, project, table);
}

// Recover runs with create true, so the first failed insert may create the container, table or
// columns; the same text and bound params then run once more, and a second failure is wrapped and
// returned.
common::Result<int64_t> Storage::SaveRow(const common::Context& ctx, std::string_view project,
                                         const TableSchema& table, ColumnValues values) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  sql::Connection& conn = **lease;
  SqlText insert = InsertText(dialect_, project, table, std::move(values));
  auto r = conn.Exec(insert.sql, insert.params);
  if (r.ok()) return r->rows_affected;
  SVC_ASSIGN_OR_RETURN(Next next, Recover(conn, dialect_, project, table, r.error(), true));
  // kMissing cannot come back with create true; both it and kFail report the original insert
  // error, not the recovery's.
  if (next != Next::kRetry) return StorageError(r.error());
  r = conn.Exec(insert.sql, insert.params);
  if (!r.ok()) return StorageError(r.error());
  return r->rows_affected;
}

common::Result<std::optional<sql::Row>> Storage::FindRowByID(const common::Context& ctx,
                                                             std::string_view project,
                                                             const TableSchema& table,
                                                             std::string_view id) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  sql::Connection& conn = **lease;
  // Selects the declared columns by name rather than all columns, so the row follows the
  // declaration order even when the table holds extra columns.
  std::string columns;
  for (const Column& c : table.columns) {
    if (!columns.empty()) columns += ",";
    columns += dialect_.Quote(c.name);
  }
  const std::string text = "SELECT " + columns + " FROM " + dialect_.TableRef(project, table.name) +
                           " WHERE " + dialect_.Quote("id") + " = ?" + dialect_.Paging(false);
  // The text has one placeholder for the id, and Paging(false) adds the one that takes the
  // trailing 1, so at most one row is returned.
  const std::vector<sql::Value> params{id, int64_t{1}};
  auto rows = conn.Query(text, params);
  if (!rows.ok()) {
    SVC_ASSIGN_OR_RETURN(Next next, Recover(conn, dialect_, project, table, rows.error(), false));
    // A missing database or table reads as a 404 with kReadNotFoundCode, not as an empty result.
    if (next == Next::kMissing) return NotFound(kReadNotFoundCode);
    if (next == Next::kFail) return StorageError(rows.error());
    rows = conn.Query(text, params);
    if (!rows.ok()) return StorageError(rows.error());
  }
  if (rows->empty()) return std::optional<sql::Row>();
  return std::optional<sql::Row>((*rows)[0]);
}

common::Result<int64_t> Storage::UpdateRowByID(const common::Context& ctx, std::string_view project,
                                               const TableSchema& table, std::string_view id,
                                               const ColumnValues& values) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  // Nothing to write: no statement runs and zero rows are reported, even when the row or table
  // does not exist.
  if (values.empty()) return int64_t{0};
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  sql::Connection& conn = **lease;
  SqlText update = UpdateText(dialect_, project, table, id, values);
  auto r = conn.Exec(update.sql, update.params);
  if (!r.ok()) {
    SVC_ASSIGN_OR_RETURN(Next next, Recover(conn, dialect_, project, table, r.error(), false));
    if (next == Next::kMissing) return NotFound(kStorageErrorCode);
    if (next == Next::kFail) return StorageError(r.error());
    r = conn.Exec(update.sql, update.params);
    if (!r.ok()) return StorageError(r.error());
  }
  return r->rows_affected;
}

common::Result<int64_t> Storage::ReplaceRowByID(const common::Context& ctx,
                                                std::string_view project, const TableSchema& table,
                                                std::string_view id,
                                                const ColumnValues& values) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  sql::Connection& conn = **lease;

  // Works on a copy so the caller's values stay intact. When the values hold no text id, a new
  // object id is written into every id entry or prepended as the first column, and only the insert
  // step runs.
  ColumnValues row = values;
  const bool without_id = IdOf(row).empty();
  if (without_id) {
    bool found = false;
    for (ColumnValue& v : row) {
      if (v.column == "id") {
        v.value = common::NewObjectId();
        found = true;
      }
    }
    if (!found) row.insert(row.begin(), ColumnValue{"id", common::NewObjectId()});
  }
  SqlText insert = InsertText(dialect_, project, table, ColumnValues(row));

  // Both statements meet the same missing table or column; repair once, then run both again.
  auto attempt = [&]() -> common::Result<int64_t> {
    if (!without_id) {
      SqlText update = UpdateText(dialect_, project, table, id, row);
      SVC_ASSIGN_OR_RETURN(sql::ExecResult updated, conn.Exec(update.sql, update.params));
      if (updated.rows_affected > 0) return updated.rows_affected;
    }
    SVC_ASSIGN_OR_RETURN(sql::ExecResult inserted, conn.Exec(insert.sql, insert.params));
    return inserted.rows_affected;
  };
  auto r = attempt();
  if (r.ok()) return r;
  // create is false here, so a missing database or table makes the replace a 404 rather than
  // creating it.
  SVC_ASSIGN_OR_RETURN(Next next, Recover(conn, dialect_, project, table, r.error(), false));
  if (next == Next::kMissing) return NotFound(kStorageErrorCode);
  if (next == Next::kFail) return StorageError(r.error());
  r = attempt();
  if (!r.ok()) return StorageError(r.error());
  return r;
}

// There is no Recover step: any failure, including a missing table, is a storage error. Deleting
// an absent id succeeds because rows_affected is not checked.
common::Status Storage::DeleteRowByID(const common::Context& ctx, std::string_view project,
                                      const TableSchema& table, std::string_view id) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  const std::string text = "DELETE FROM " + dialect_.TableRef(project, table.name) + " WHERE " +
                           dialect_.Quote("id") + " = ?";
  auto r = (*lease)->Exec(text, {id});
  if (!r.ok()) return StorageError(r.error());
  return common::OkStatus();
}

common::Result<int64_t> Storage::FindRows(const common::Context& ctx, std::string_view project,
                                          const TableSchema& table, const QueryOption& option,
                                          bool restrict_columns, sql::Rows* rows) const {
  SVC_RETURN_IF_ERROR(ValidateProjectId(project));
  // The query is built before a connection is leased, so an invalid option fails without taking
  // one from the pool.
  FindQueryInput in{project, &table, restrict_columns, Now()};
  SVC_ASSIGN_OR_RETURN(FindQuery q, BuildFindQuery(dialect_, in, option));
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return StorageError(lease.error());
  sql::Connection& conn = **lease;

  // The count runs before the list, and either text may be empty and is then skipped. The count
  // comes from column 0 of the first row, with NULL or no row counting as 0.
  auto run = [&]() -> common::Result<int64_t> {
    int64_t count = 0;
    if (!q.count.sql.empty()) {
      SVC_ASSIGN_OR_RETURN(sql::Rows counted, conn.Query(q.count.sql, q.count.params));
      if (!counted.empty()) {
        SVC_ASSIGN_OR_RETURN(auto n, counted[0].Int64(size_t{0}));
        count = n.value_or(0);
      }
    }
    if (!q.list.sql.empty()) {
      // *rows is overwritten by each successful list query, so the rerun after a repair replaces
      // anything from the first attempt.
      SVC_ASSIGN_OR_RETURN(*rows, conn.Query(q.list.sql, q.list.params));
    }
    return count;
  };
  auto r = run();
  if (r.ok()) return r;
  // A list before the first insert: the project or table is simply empty.
  SVC_ASSIGN_OR_RETURN(Next next, Recover(conn, dialect_, project, table, r.error(), false));
  // A missing database, schema or table clears the rows and reports a count of 0.
  if (next == Next::kMissing) {
    *rows = sql::Rows();
    return int64_t{0};
  }
  if (next == Next::kFail) return StorageError(r.error());
  r = run();
  if (!r.ok()) return StorageError(r.error());
  return r;
}

common::Result<int64_t> Storage::FindFilter(const common::Context& ctx, std::string_view project,
                                            const TableSchema& table,
                                            std::vector<common::json::Value>* records,
                                            const QueryOption& option) const {
  sql::Rows rows;
  // restrict_columns is false here, so grouped, aggregated or freely projected columns all reach
  // the JSON objects.
  SVC_ASSIGN_OR_RETURN(int64_t count, FindRows(ctx, project, table, option, false, &rows));
  records->reserve(records->size() + rows.size());
  for (const sql::Row& row : rows) records->push_back(RowToJson(row));
  return count;
}

// Keys are the result's column names, so a duplicate name keeps the later value. The loop stops at
// the shorter of the names and the values. Bytes become a JSON string byte for byte, and list
// values become null.
common::json::Value RowToJson(const sql::Row& row) {
  common::json::Value out = common::json::Value::object();
  const sql::ColumnNames& names = row.Columns();
  for (size_t i = 0; i < names.size() && i < row.size(); ++i) {
    const sql::Value& v = row.Values()[i];
    common::json::Value& slot = out[names[i]];
    switch (v.type()) {
      case sql::Value::Type::kNull:
        slot = nullptr;
        break;
      case sql::Value::Type::kText:
        slot = v.text();
        break;
      case sql::Value::Type::kInt64:
        slot = v.int64();
        break;
      case sql::Value::Type::kDouble:
        slot = v.float64();
        break;
      case sql::Value::Type::kBool:
        slot = v.boolean();
        break;
      case sql::Value::Type::kTime:
        slot = common::FormatRFC3339(v.time());
        break;
      case sql::Value::Type::kBytes:
        slot = std::string(v.bytes().begin(), v.bytes().end());
        break;
      case sql::Value::Type::kList:
        slot = nullptr;
        break;
    }
  }
  return out;
}

}  // namespace service::storage
