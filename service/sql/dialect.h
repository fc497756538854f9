#pragma once

// Dialect: what differs in statement text between the three databases: the kind's name,
// identifier quoting and the placeholder style. Statements are written once with "?"
// placeholders; Bind() expands list parameters and rewrites the placeholders into the native
// form. Dialect objects are immutable singletons (For()), safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "service/sql/value.h"

namespace service::sql {

enum class DbKind { kMySQL, kPostgres, kSQLite };

// A statement ready for a connection: native text and the flat parameter list.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

class Dialect {
 public:
  static const Dialect& For(DbKind kind);

  DbKind kind() const { return kind_; }
  // "mysql", "postgres" or "sqlite3", the configuration's DBType values.
  std::string_view Name() const;

  // The name as one quoted identifier, embedded quote characters doubled (MySQL `a``b`,
  // PostgreSQL and SQLite "a""b"), so any text stays one identifier and cannot end the quoting.
  // NUL characters cannot be part of an identifier and are dropped.
  std::string QuoteIdentifier(std::string_view name) const;

  // Expands list values ("IN ?" and "IN (?)" both become "IN (?,?,?)"; an empty list becomes
  // "(NULL)", which matches nothing) and rewrites "?" to "$1", "$2", ... for PostgreSQL. A "?"
  // inside a quoted literal or identifier or a comment is text, not a placeholder. Fails when
  // the number of placeholders differs from the number of parameters, or a list is nested.
  common::Result<Statement> Bind(std::string_view sql, const std::vector<Value>& params) const;

 private:
  explicit Dialect(DbKind kind) : kind_(kind) {}
  DbKind kind_;
};

// Offsets of the "?" placeholders of `sql`, skipping quoted literals and identifiers ('...',
// "...", `...`), comments (-- and /* */) and, for MySQL and PostgreSQL E'...' literals,
// backslash escapes.
std::vector<size_t> FindPlaceholders(DbKind kind, std::string_view sql);

}  // namespace service::sql
