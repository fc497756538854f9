#pragma once

// Storage: the per-project record storage of the service. One object per process, built by the
// injector over the database pool and shared by every store; it holds no mutable state and is
// called from many threads at once. Each call names the project (a MySQL database, a PostgreSQL
// schema, ignored by SQLite) and works on one table; missing databases, schemas, tables, columns
// and indexes are created on demand and the statement is tried once more.
//
// Errors are error records: database failures are status 400, code 100030001 with the database's
// message (the native error stays reachable through service::sql::NativeError); the 404 cases
// are a missing database or table met by an update or replace (100030001) or a read by id
// (100030002). A project id that is not a sane identifier is rejected before any statement.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/result.h"

#include "service/sql/pool.h"
#include "service/storage/dialect.h"
#include "service/storage/query_builder.h"
#include "service/storage/query_option.h"
#include "service/storage/record.h"
#include "service/storage/schema.h"

namespace service::storage {

inline constexpr int kStorageErrorCode = 100030001;
inline constexpr int kReadNotFoundCode = 100030002;
inline constexpr const char* kNotFoundText = "资源不存在";

struct StorageOptions {
  // "Now" of the dynamic time values of list filters; empty means the system clock.
  std::function<TimePoint()> now;
};

class Storage {
 public:
  // `pool` must outlive every call; the storage keeps a reference to it.
  explicit Storage(std::shared_ptr<sql::Pool> pool, StorageOptions options = {});

  const StorageDialect& dialect() const { return dialect_; }

  // Row level: the operations below on column values. All may block on the pool and the
  // database, bounded by the context's deadline for the connection.

  // Inserts one row; returns the rows inserted.
  common::Result<int64_t> SaveRow(const common::Context& ctx, std::string_view project,
                                  const TableSchema& table, ColumnValues values) const;
  // The row with that id (its declared columns), nullopt when there is none.
  common::Result<std::optional<sql::Row>> FindRowByID(const common::Context& ctx,
                                                      std::string_view project,
                                                      const TableSchema& table,
                                                      std::string_view id) const;
  // Writes `values` into the row with that id; returns the rows matched.
  common::Result<int64_t> UpdateRowByID(const common::Context& ctx, std::string_view project,
                                        const TableSchema& table, std::string_view id,
                                        const ColumnValues& values) const;
  // Writes every column into the row with that id, or inserts the row when none has it (a row
  // without id gets a new one); returns the rows written.
  common::Result<int64_t> ReplaceRowByID(const common::Context& ctx, std::string_view project,
                                         const TableSchema& table, std::string_view id,
                                         const ColumnValues& values) const;
  common::Status DeleteRowByID(const common::Context& ctx, std::string_view project,
                               const TableSchema& table, std::string_view id) const;
  // Runs a list query; returns the count (0 unless "withCount" or "withoutBody"). A missing
  // database, schema or table is an empty answer.
  common::Result<int64_t> FindRows(const common::Context& ctx, std::string_view project,
                                   const TableSchema& table, const QueryOption& option,
                                   bool restrict_columns, sql::Rows* rows) const;

  // Record level.
  template <StoredRecord T>
  common::Result<int64_t> Save(const common::Context& ctx, std::string_view project,
                               const T& record) const {
    return SaveRow(ctx, project, T::Table(), ToColumnValues(record, WriteMode::kAll));
  }
  // Reads the row into `record`; a missing row leaves it unchanged and is no error.
  template <StoredRecord T>
  common::Status FindByID(const common::Context& ctx, std::string_view project, std::string_view id,
                          T* record) const {
    SVC_ASSIGN_OR_RETURN(auto row, FindRowByID(ctx, project, T::Table(), id));
    if (!row) return common::OkStatus();
    auto st = FromRow(*row, ColumnPositions<T>(row->Columns()), record);
    if (!st.ok()) return StorageError(st.error());
    return common::OkStatus();
  }
  // Writes the record's present optionals and non-empty texts.
  template <StoredRecord T>
  common::Result<int64_t> UpdateByID(const common::Context& ctx, std::string_view project,
                                     std::string_view id, const T& record) const {
    return UpdateRowByID(ctx, project, T::Table(), id, ToColumnValues(record, WriteMode::kPresent));
  }
  template <StoredRecord T>
  common::Result<int64_t> ReplaceByID(const common::Context& ctx, std::string_view project,
                                      std::string_view id, const T& record) const {
    return ReplaceRowByID(ctx, project, T::Table(), id, ToColumnValues(record, WriteMode::kAll));
  }
  template <StoredRecord T>
  common::Status DeleteByID(const common::Context& ctx, std::string_view project,
                            std::string_view id) const {
    return DeleteRowByID(ctx, project, T::Table(), id);
  }
  template <StoredRecord T>
  common::Result<int64_t> FindFilter(const common::Context& ctx, std::string_view project,
                                     std::vector<T>* records, const QueryOption& option) const {
    sql::Rows rows;
    SVC_ASSIGN_OR_RETURN(int64_t count, FindRows(ctx, project, T::Table(), option, true, &rows));
    auto st = DecodeRows(rows, records);
    if (!st.ok()) return StorageError(st.error());
    return count;
  }
  // A list query into generic objects (grouped and aggregated results, any projection).
  common::Result<int64_t> FindFilter(const common::Context& ctx, std::string_view project,
                                     const TableSchema& table,
                                     std::vector<common::json::Value>* records,
                                     const QueryOption& option) const;

  // Creates the table (and the project's database or schema when missing), or adds what an
  // existing table lacks. Exposed for start-up checks and tests.
  common::Status EnsureTable(const common::Context& ctx, std::string_view project,
                             const TableSchema& table) const;

  // Status 400, code 100030001, with the cause's text as message.
  static common::Error StorageError(const common::Error& cause);

  TimePoint Now() const;

 private:
  struct Attempt;

  std::shared_ptr<sql::Pool> pool_;
  const StorageDialect& dialect_;
  StorageOptions options_;
};

}  // namespace service::storage
