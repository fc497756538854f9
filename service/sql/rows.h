#pragma once

// Row and Rows: a fully read query result. Getters take a column index or a column name and
// return the value converted to the asked type, nullopt for SQL NULL, or an error for an
// unknown column or a value that does not convert (see the To* conversions of value.h).
// Results are plain data once returned: no connection is held.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "service/sql/value.h"

namespace service::sql {

using ColumnNames = std::vector<std::string>;
using ColumnNamesPtr = std::shared_ptr<const ColumnNames>;

class Row {
 public:
  Row(ColumnNamesPtr columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const ColumnNames& Columns() const { return *columns_; }
  const std::vector<Value>& Values() const { return values_; }

  // Index of the first column with that name.
  common::Result<size_t> IndexOf(std::string_view name) const;

  common::Result<Value> At(size_t index) const;
  common::Result<Value> At(std::string_view name) const;

  common::Result<bool> IsNull(size_t index) const;
  common::Result<bool> IsNull(std::string_view name) const;

  common::Result<std::optional<std::string>> Text(size_t index) const;
  common::Result<std::optional<std::string>> Text(std::string_view name) const;
  common::Result<std::optional<int64_t>> Int64(size_t index) const;
  common::Result<std::optional<int64_t>> Int64(std::string_view name) const;
  common::Result<std::optional<double>> Double(size_t index) const;
  common::Result<std::optional<double>> Double(std::string_view name) const;
  common::Result<std::optional<bool>> Bool(size_t index) const;
  common::Result<std::optional<bool>> Bool(std::string_view name) const;
  common::Result<std::optional<TimePoint>> Time(size_t index) const;
  common::Result<std::optional<TimePoint>> Time(std::string_view name) const;
  common::Result<std::optional<Bytes>> Blob(size_t index) const;
  common::Result<std::optional<Bytes>> Blob(std::string_view name) const;

 private:
  ColumnNamesPtr columns_;
  std::vector<Value> values_;
};

class Rows {
 public:
  Rows() : columns_(std::make_shared<const ColumnNames>()) {}
  explicit Rows(ColumnNamesPtr columns) : columns_(std::move(columns)) {}

  const ColumnNames& Columns() const { return *columns_; }
  const ColumnNamesPtr& SharedColumns() const { return columns_; }
  void Add(std::vector<Value> values) { rows_.emplace_back(columns_, std::move(values)); }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  ColumnNamesPtr columns_;
  std::vector<Row> rows_;
};

}  // namespace service::sql
