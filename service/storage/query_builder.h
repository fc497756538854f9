#pragma once

// The translation of a QueryOption into one list statement and one count statement for a
// table. Pure: no I/O and no state; call from any thread. Field names become quoted identifiers
// and every value a bound parameter; the only other text in the statements is our own (operators,
// date formats, numbers we formatted). Options of any shape are accepted: parts of the wrong
// kind add no condition. Options beyond the bounds below fail with status 400, code 100020001.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

#include "service/storage/dialect.h"
#include "service/storage/query_option.h"
#include "service/storage/schema.h"

namespace service::storage {

// Nesting of objects and arrays in a filter or grouping; lists in one operator; bound values
// and conditions in one statement.
inline constexpr int kMaxQueryDepth = 20;
inline constexpr size_t kMaxListItems = 1000;
inline constexpr size_t kMaxQueryParams = 5000;
inline constexpr size_t kMaxConditions = 500;

inline constexpr int kBadQueryCode = 100020001;

struct FindQuery {
  SqlText list;   // empty sql when only the count runs
  SqlText count;  // empty sql when no count is asked for
};

struct FindQueryInput {
  std::string_view project;
  const TableSchema* table = nullptr;
  // Typed records read only declared columns: without a group-by, projection and sort names
  // that are not columns of `table` are dropped. Generic JSON rows keep every name.
  bool restrict_columns = true;
  TimePoint now;  // "now" of the dynamic time values
};

// Translates `option` (its filter is converted on this copy; the caller's option is unchanged).
common::Result<FindQuery> BuildFindQuery(const StorageDialect& dialect, const FindQueryInput& in,
                                         QueryOption option);

// The deepest nesting of arrays and objects in `value`, counted without recursion (so any
// input can be measured safely); stops counting once past `limit`.
int JsonDepth(const common::json::Value& value, int limit);

// The column expression to compare with `value`: the column's "YYYY-MM-DD hh:mm:ss" text for a
// time value, the quoted column otherwise.
std::string GetFieldByValue(const StorageDialect& dialect, std::string_view name,
                            const common::json::Value& value);

}  // namespace service::storage
