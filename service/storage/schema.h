#pragma once

// Declarations of the service's record tables: columns with their logical types, nullability and
// comments, the primary key ("id") and the indexes. The DDL of every dialect is generated from
// these (see StorageDialect), and the list queries restrict projections and sorts to the
// declared columns. Declarations are immutable statics, safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace service::storage {

// Logical column types; each dialect maps them to its own DDL type.
enum class ColumnType {
  kIdentifier,   // ids: varchar(30) / varchar(30) / text
  kShortText,    // short ids such as user ids: varchar(24) / varchar(24) / text
  kIndexedText,  // text that carries an index: varchar(191) / text / text
  kText,         // any other text: longtext / text / text
  kTime,         // datetime(3) / timestamptz / datetime
  kBool,         // boolean in all three
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  bool nullable = true;
  std::string comment;
};

struct Index {
  std::string name;  // logical name; the dialect decides the physical one (see IndexName)
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableSchema {
  std::string name;
  std::vector<Column> columns;  // "id" first: it is the primary key of every table
  std::vector<Index> indexes;

  const Column* FindColumn(std::string_view column) const;
  bool HasColumn(std::string_view column) const { return FindColumn(column) != nullptr; }
};

// The record tables of the service.
const TableSchema& DriverInstructTable();
const TableSchema& DriverInstructLogTable();
const TableSchema& DriverInstructRelationsTable();
const TableSchema& DriverEventTable();
const TableSchema& DriverInstanceTable();

// The column names of a table in declaration order (used to project every column).
std::vector<std::string> GetColumns(const TableSchema& table);

}  // namespace service::storage
