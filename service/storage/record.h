#pragma once

// How a C++ record maps to a table row. A record type declares its table and, for each column,
// the member that holds it:
//
//   struct DriverEvent {
//     std::string id;
//     std::optional<std::string> data;
//     static const service::storage::TableSchema& Table() { return DriverEventTable(); }
//     static constexpr auto kColumns = std::make_tuple(
//         service::storage::Col("id", &DriverEvent::id),
//         service::storage::Col("data", &DriverEvent::data));
//   };
//
// Members are std::string (a plain text column), or std::optional of std::string, TimePoint or
// bool (absent means NULL). The helpers here turn a record into column values for a write and a
// result row back into a record.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

#include "service/sql/rows.h"
#include "service/sql/value.h"
#include "service/storage/schema.h"

namespace service::storage {

template <class T, class M>
struct ColumnField {
  const char* name;
  M T::*member;
};
template <class T, class M>
constexpr ColumnField<T, M> Col(const char* name, M T::*member) {
  return {name, member};
}

template <class T>
concept StoredRecord = requires {
  { T::Table() } -> std::same_as<const TableSchema&>;
  std::tuple_size<std::decay_t<decltype(T::kColumns)>>::value;
};

// One column of a write.
struct ColumnValue {
  std::string_view column;
  sql::Value value;
};
using ColumnValues = std::vector<ColumnValue>;

enum class WriteMode {
  kAll,      // every column; absent optionals are NULL (insert, replace)
  kPresent,  // only present optionals and non-empty texts (update)
};

namespace internal {

template <class M>
void AppendColumn(const char* name, const M& member, WriteMode mode, ColumnValues* out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (mode == WriteMode::kPresent && member.empty()) return;
    out->push_back({name, sql::Value(member)});
  } else {
    if (mode == WriteMode::kPresent && !member.has_value()) return;
    out->push_back({name, sql::Value(member)});
  }
}

template <class M>
common::Status ReadColumn(const sql::Row& row, size_t index, M* member) {
  if constexpr (std::is_same_v<M, std::string>) {
    SVC_ASSIGN_OR_RETURN(auto v, row.Text(index));
    *member = v.value_or(std::string());
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    SVC_ASSIGN_OR_RETURN(*member, row.Text(index));
  } else if constexpr (std::is_same_v<M, std::optional<sql::TimePoint>>) {
    SVC_ASSIGN_OR_RETURN(*member, row.Time(index));
  } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
    SVC_ASSIGN_OR_RETURN(*member, row.Bool(index));
  } else {
    static_assert(sizeof(M) == 0, "unsupported record member type");
  }
  return common::OkStatus();
}

}  // namespace internal

// The column values of a record for a write.
template <StoredRecord T>
ColumnValues ToColumnValues(const T& record, WriteMode mode) {
  ColumnValues out;
  std::apply(
      [&](const auto&... field) {
        (internal::AppendColumn(field.name, record.*(field.member), mode, &out), ...);
      },
      T::kColumns);
  return out;
}

// The names of the mapped columns, in declaration order.
template <StoredRecord T>
std::vector<std::string> MappedColumns() {
  std::vector<std::string> out;
  std::apply([&](const auto&... field) { (out.emplace_back(field.name), ...); }, T::kColumns);
  return out;
}

// Where each mapped column of T sits in a result (npos when the result lacks it).
template <StoredRecord T>
std::vector<size_t> ColumnPositions(const sql::ColumnNames& columns) {
  std::vector<size_t> out;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              size_t at = std::string::npos;
              for (size_t i = 0; i < columns.size(); ++i) {
                if (columns[i] == field.name) {
                  at = i;
                  break;
                }
              }
              out.push_back(at);
            }(),
            ...);
      },
      T::kColumns);
  return out;
}

// Reads one row into `record`; columns the row lacks leave their members unchanged.
template <StoredRecord T>
common::Status FromRow(const sql::Row& row, const std::vector<size_t>& positions, T* record) {
  common::Status status;
  size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              size_t at = positions[i++];
              if (!status.ok() || at == std::string::npos) return;
              auto st = internal::ReadColumn(row, at, &(record->*(field.member)));
              if (!st.ok()) {
                status = common::Errorf("column %s: %s", field.name, st.error().Error());
              }
            }(),
            ...);
      },
      T::kColumns);
  return status;
}

template <StoredRecord T>
common::Status DecodeRows(const sql::Rows& rows, std::vector<T>* out) {
  std::vector<size_t> positions = ColumnPositions<T>(rows.Columns());
  out->reserve(out->size() + rows.size());
  for (const sql::Row& row : rows) {
    T record{};
    SVC_RETURN_IF_ERROR(FromRow(row, positions, &record));
    out->push_back(std::move(record));
  }
  return common::OkStatus();
}

// A result row as a JSON object: texts, numbers and booleans as they are, times as RFC 3339
// text, NULL as null.
common::json::Value RowToJson(const sql::Row& row);

}  // namespace service::storage
