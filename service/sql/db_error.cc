/*
 * Stores a DbError as a JSON object under one fixed key in an error record's data, reads it back
 * and maps it to a Failure. MakeDbError writes the driver-style text plus the fields. NativeError
 * walks the record and its causes and decodes the first usable object. Classify turns codes into
 * the storage layer's categories, and for SQLite also fixed message prefixes. The field names
 * written by MakeDbError and read by NativeError must stay in step.
 */
#include "service/sql/db_error.h"

#include <nlohmann/json.hpp>

namespace service::sql {

namespace {

// The key under which a database error keeps its native identity in the record's data.
constexpr const char* kDataKey = "sql_native_error";

constexpr int kSqliteConstraint = 19;
// SQLite extended codes keep the primary code in the low byte and the detail above it. These
// constants are therefore compared with the full code: 19|(6<<8) = 1555 and 19|(8<<8) = 2067.
constexpr int kSqliteConstraintPrimaryKey = 19 | (6 << 8);
constexpr int kSqliteConstraintUnique = 19 | (8 << 8);

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string Text(const DbError& info) {
  switch (info.kind) {
    case DbKind::kMySQL:
      // An errno of zero means the server gave no code, so the bare message is used; errno 1062
      // with message m gives "Error 1062: m".
      if (info.mysql_errno == 0) return info.message;
      return common::Sprintf("Error %d: %s", info.mysql_errno, info.message);
    case DbKind::kPostgres:
      if (info.sqlstate.empty()) return info.message;
      return common::Sprintf("ERROR: %s (SQLSTATE %s)", info.message, info.sqlstate);
    case DbKind::kSQLite:
      break;
  }
  return info.message;
}

}  // namespace

common::Error MakeDbError(DbError info) {
  // The text reads like the driver's message, while the codes travel in Data, so Classify never
  // has to parse the text.
  common::Error err = common::PlainError(Text(info));
  nlohmann::json data = nlohmann::json::object();
  data[kDataKey] = {{"kind", static_cast<int>(info.kind)},
                    {"errno", info.mysql_errno},
                    {"sqlstate", info.sqlstate},
                    {"sqlite", info.sqlite_code},
                    {"message", info.message},
                    {"lost", info.connection_lost}};
  err.Data = common::MakeData(std::move(data));
  return err;
}

std::optional<DbError> NativeError(const common::Error& err) {
  // Follows the ERR cause chain from the outermost record. The first record with a well-formed
  // object under the key wins, so a wrapper nearer the top shadows deeper ones.
  for (const common::Error* e = &err; e != nullptr; e = e->ERR.get()) {
    if (!e->Data || !e->Data->is_object()) continue;
    auto it = e->Data->find(kDataKey);
    if (it == e->Data->end() || !it->is_object()) continue;
    // A missing field or a wrong JSON type throws; that record is then skipped and the search goes
    // on down the chain.
    try {
      DbError info;
      info.kind = static_cast<DbKind>(it->at("kind").get<int>());
      info.mysql_errno = it->at("errno").get<int>();
      info.sqlstate = it->at("sqlstate").get<std::string>();
      info.sqlite_code = it->at("sqlite").get<int>();
      info.message = it->at("message").get<std::string>();
      info.connection_lost = it->at("lost").get<bool>();
      return info;
    } catch (const nlohmann::json::exception&) {
      continue;  // someone else's data under our key: not ours
    }
  }
  return std::nullopt;
}

Failure Classify(const DbError& info) {
  switch (info.kind) {
    case DbKind::kMySQL:
      switch (info.mysql_errno) {
        case 1049:
          return Failure::kMissingDatabase;
        case 1146:
          return Failure::kMissingTable;
        case 1054:
          return Failure::kMissingColumn;
        case 1062:
        case 1586:
          return Failure::kDuplicateKey;
        case 1213:  // ER_LOCK_DEADLOCK
          return Failure::kDeadlock;
        case 1615:  // ER_NEED_REPREPARE
        case 2057:  // CR_NEW_STMT_METADATA
          return Failure::kStalePlan;
        default:
          return Failure::kOther;
      }
    case DbKind::kPostgres:
      // A missing schema (3F000) and a missing database (3D000) are both reported as
      // kMissingDatabase.
      if (info.sqlstate == "3F000" || info.sqlstate == "3D000") return Failure::kMissingDatabase;
      if (info.sqlstate == "42P01") return Failure::kMissingTable;
      if (info.sqlstate == "42703") return Failure::kMissingColumn;
      if (info.sqlstate == "23505") return Failure::kDuplicateKey;
      if (info.sqlstate == "0A000") return Failure::kStalePlan;
      if (info.sqlstate == "40P01") return Failure::kDeadlock;
      return Failure::kOther;
    case DbKind::kSQLite:
      break;
  }
  // SQLite has one code (SQLITE_ERROR) for every unknown name; its messages start with these
  // fixed texts.
  if (info.sqlite_code == kSqliteConstraintUnique ||
      info.sqlite_code == kSqliteConstraintPrimaryKey) {
    return Failure::kDuplicateKey;
  }
  // Any other code whose low byte is the constraint code is kOther. This test comes before the
  // message tests, so a constraint message can never be read as a missing name.
  if ((info.sqlite_code & 0xff) == kSqliteConstraint) return Failure::kOther;
  const std::string& m = info.message;
  if (StartsWith(m, "no such table")) return Failure::kMissingTable;
  // A prefix test is not enough for columns: an INSERT that names an unknown column reports "table
  // t has no column named x" in mid-message.
  if (StartsWith(m, "no such column") || m.find("has no column named") != std::string::npos) {
    return Failure::kMissingColumn;
  }
  if (StartsWith(m, "unknown database")) return Failure::kMissingDatabase;
  return Failure::kOther;
}

Failure Classify(const common::Error& err) {
  auto info = NativeError(err);
  // Gives kNone when no record in the chain carries a DbError, so errors raised outside the
  // drivers are never classified as database failures.
  return info ? Classify(*info) : Failure::kNone;
}

std::string_view FailureName(Failure f) {
  switch (f) {
    case Failure::kNone:
      return "none";
    case Failure::kMissingDatabase:
      return "missing database";
    case Failure::kMissingTable:
      return "missing table";
    case Failure::kMissingColumn:
      return "missing column";
    case Failure::kDuplicateKey:
      return "duplicate key";
    case Failure::kStalePlan:
      return "stale plan";
    case Failure::kDeadlock:
      return "deadlock";
    case Failure::kOther:
      break;
  }
  // kOther, and any value outside the listed enumerators, ends here.
  return "other";
}

}  // namespace service::sql
