/*
 * Implements Row lookups. A column name is resolved to the first matching index, At checks the
 * index against the values, and every typed getter, generated by a macro in index and name forms,
 * passes At's result through Convert with one To* function.
 */
#include "service/sql/rows.h"

namespace service::sql {

namespace {

// A lookup error passes through unchanged, and SQL NULL becomes an empty optional, so the To*
// function never sees NULL.
template <class T>
common::Result<std::optional<T>> Convert(common::Result<Value> v,
                                         common::Result<T> (*to)(const Value&)) {
  if (!v.ok()) return std::move(v).error();
  if (v->is_null()) return std::optional<T>();
  common::Result<T> out = to(*v);
  if (!out.ok()) return std::move(out).error();
  return std::optional<T>(std::move(out).value());
}

}  // namespace

// A linear scan over the shared names; with duplicate names, such as two "id" columns from a join,
// only the first can be reached by name.
common::Result<size_t> Row::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == name) return i;
  }
  return common::Errorf("sql: no column named '%s' in the result", name);
}

common::Result<Value> Row::At(size_t index) const {
  // With 3 values, index 3 and above give this error.
  if (index >= values_.size()) {
    return common::Errorf("sql: column index %d out of range (%d columns)", index, values_.size());
  }
  return values_[index];
}

common::Result<Value> Row::At(std::string_view name) const {
  SVC_ASSIGN_OR_RETURN(size_t index, IndexOf(name));
  return At(index);
}

common::Result<bool> Row::IsNull(size_t index) const {
  SVC_ASSIGN_OR_RETURN(Value v, At(index));
  return v.is_null();
}

common::Result<bool> Row::IsNull(std::string_view name) const {
  SVC_ASSIGN_OR_RETURN(Value v, At(name));
  return v.is_null();
}

#define SVC_SQL_ROW_GETTER(Name, T, To)                                     \
  common::Result<std::optional<T>> Row::Name(size_t index) const {          \
    return Convert<T>(At(index), &To);                                      \
  }                                                                         \
  common::Result<std::optional<T>> Row::Name(std::string_view name) const { \
    return Convert<T>(At(name), &To);                                       \
  }

SVC_SQL_ROW_GETTER(Text, std::string, ToText)
SVC_SQL_ROW_GETTER(Int64, int64_t, ToInt64)
SVC_SQL_ROW_GETTER(Double, double, ToDouble)
SVC_SQL_ROW_GETTER(Bool, bool, ToBool)
SVC_SQL_ROW_GETTER(Time, TimePoint, ToTime)
SVC_SQL_ROW_GETTER(Blob, Bytes, ToBytes)

#undef SVC_SQL_ROW_GETTER

}  // namespace service::sql
