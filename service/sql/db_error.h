#pragma once

// The native identity of a database failure. Every error this module returns from a database
// call is a plain error record whose text is the database's message in the usual driver form
// ("Error 1146: Table 'p.t' doesn't exist", "ERROR: relation \"t\" does not exist (SQLSTATE
// 42P01)", "no such table: t"), and which also carries a DbError that NativeError() extracts,
// through any number of wrapping records. Callers decide what happened with Classify(), which
// reads codes (MySQL errno, SQLSTATE, SQLite result codes), never the wording.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

#include "service/sql/dialect.h"

namespace service::sql {

struct DbError {
  DbKind kind = DbKind::kSQLite;
  int mysql_errno = 0;           // MySQL / MariaDB error number, 0 when none
  std::string sqlstate;          // five-character SQLSTATE ("" when the database gave none)
  int sqlite_code = 0;           // SQLite extended result code, 0 when none
  std::string message;           // the database's own message
  bool connection_lost = false;  // the link to the server is gone; the connection is unusable
};

// Builds the error record carrying `info`; its text is the driver-style message.
common::Error MakeDbError(DbError info);

// The DbError of `err` or of its nearest cause that has one.
std::optional<DbError> NativeError(const common::Error& err);

// What a failure means to the storage layer above.
enum class Failure {
  kNone,             // not a database failure (or no error at all)
  kMissingDatabase,  // MySQL 1049, PostgreSQL 3F000 (schema) or 3D000 (database)
  kMissingTable,     // MySQL 1146, PostgreSQL 42P01, SQLite "no such table"
  kMissingColumn,    // MySQL 1054, PostgreSQL 42703, SQLite "no such column"/"has no column named"
  kDuplicateKey,     // MySQL 1062, PostgreSQL 23505, SQLite UNIQUE / PRIMARY KEY constraint
  kStalePlan,        // PostgreSQL 0A000, MySQL 1615/2057: a prepared statement's result type
                     // changed under it; run it again
  kDeadlock,         // PostgreSQL 40P01, MySQL 1213: the server chose this transaction as a
                     // deadlock's victim; run it again
  kOther,
};

Failure Classify(const DbError& info);
Failure Classify(const common::Error& err);
std::string_view FailureName(Failure f);

}  // namespace service::sql
