#pragma once

// StorageDialect: everything the storage layer writes differently per database: DDL types and
// statements, where a project lives (database, schema, or nowhere for SQLite), catalogue
// look-ups, JSON path extraction, date buckets and the text form of times. Stores and the query
// translation only talk to this interface. Instances are immutable singletons (For()), safe from
// any thread. Every identifier is written through Quote(), every outside value is a bound
// parameter; the only literals spliced into statements are our own declarations and formats.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/sql/db_error.h"
#include "service/sql/dialect.h"
#include "service/sql/value.h"
#include "service/storage/schema.h"

namespace service::storage {

// A statement with its parameters.
struct SqlText {
  std::string sql;
  std::vector<sql::Value> params;
};

class StorageDialect {
 public:
  static const StorageDialect& For(sql::DbKind kind);
  virtual ~StorageDialect() = default;

  sql::DbKind kind() const { return sql_.kind(); }
  const sql::Dialect& sql() const { return sql_; }

  // One quoted identifier, embedded quotes doubled.
  virtual std::string Quote(std::string_view name) const { return sql_.QuoteIdentifier(name); }
  // The column reference of a field name: one surrounding pair of double quotes is dropped, then
  // the name is quoted, so "a" and a name the same column and nothing can end the quoting.
  std::string Field(std::string_view name) const;
  // The table as addressed in statements: project.table, or the bare table for SQLite.
  virtual std::string TableRef(std::string_view project, std::string_view table) const;

  // DDL.
  virtual std::string ColumnTypeName(ColumnType type) const = 0;
  // The statement creating the project's database or schema; nullopt when there is none.
  virtual std::optional<std::string> CreateContainer(std::string_view project) const = 0;
  // The statements creating the table with its keys, indexes and comments; all are idempotent.
  virtual std::vector<std::string> CreateTable(std::string_view project,
                                               const TableSchema& table) const = 0;
  // Columns added to an existing table are nullable: rows that predate them have no value.
  virtual std::string AddColumn(std::string_view project, std::string_view table,
                                const Column& column) const = 0;
  virtual std::string AddIndex(std::string_view project, std::string_view table,
                               const Index& index) const = 0;
  // The physical name of an index. Index names are per table in MySQL but per schema in
  // PostgreSQL and SQLite, where "idx_time" of two tables would collide.
  virtual std::string IndexName(std::string_view table, std::string_view index) const;

  // Catalogue look-ups: one row per existing table / column name / index name.
  virtual SqlText TableExists(std::string_view project, std::string_view table) const = 0;
  virtual SqlText ListColumns(std::string_view project, std::string_view table) const = 0;
  virtual SqlText ListIndexes(std::string_view project, std::string_view table) const = 0;

  // True when a DDL failure only says that the object is already there (a concurrent creation).
  virtual bool IsAlreadyExists(const sql::DbError& error) const = 0;

  // Query parts.
  // The column's time as text "YYYY-MM-DD hh:mm:ss", for comparisons with time values.
  virtual std::string TimeText(std::string_view column) const = 0;
  // "column's JSON value at keys equals value"; `value` is a JSON scalar.
  virtual SqlText JsonEquals(std::string_view column, const std::vector<std::string>& keys,
                             const nlohmann::json& value) const = 0;
  // The native format of a date-bucket operator ("$hour", ..., "$dateToString" with a format);
  // nullopt for an operator or format without one.
  virtual std::optional<std::string> BucketFormat(std::string_view op,
                                                  std::string_view date_format) const = 0;
  // The expression formatting `column` (already quoted) with a native bucket format.
  virtual std::string BucketExpr(std::string_view column, std::string_view format) const = 0;
  // " LIMIT ?" or " LIMIT ? OFFSET ?" (the values are bound).
  virtual std::string Paging(bool with_offset) const;

 protected:
  explicit StorageDialect(sql::DbKind kind) : sql_(sql::Dialect::For(kind)) {}
  // A string literal of our own text (comments, formats), quotes doubled.
  virtual std::string Literal(std::string_view text) const;

 private:
  const sql::Dialect& sql_;
};

// PostgreSQL's time texts and date buckets name the service's zone explicitly as well.
using sql::LocalZoneName;

// The "$.a.b" path of JSON keys as MySQL and SQLite read it; keys that are not plain names are
// quoted.
std::string JsonPath(const std::vector<std::string>& keys);

}  // namespace service::storage
