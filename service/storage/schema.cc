/*
 * Declares the service's record tables as function-local statics, each built on its first call and
 * returned by reference so every caller shares one declaration. FindColumn and GetColumns read
 * these declarations by name and in declaration order. Every table shown lists its id column first
 * and the id's unique index before any other index.
 */
#include "service/storage/schema.h"

namespace service::storage {

namespace {

// Readable names for the nullable flag of a Column, so each row of a declaration states whether
// NULL is allowed.
constexpr bool kNull = true;
constexpr bool kNotNull = false;

// The id column of most tables: identifier type and never NULL, with only the comment varying;
// DriverInstanceTable declares its own id with an indexable text type instead.
Column IdColumn(std::string comment) {
  return {"id", ColumnType::kIdentifier, kNotNull, std::move(comment)};
}

// Every table's id is the primary key and also carries a unique index.
Index IdIndex() { return {"idx_id", {"id"}, true}; }

}  // namespace

// Linear scan in declaration order that returns the first column whose name matches exactly
// (case-sensitive). An empty or unknown name yields nullptr, so HasColumn is false for it.
const Column* TableSchema::FindColumn(std::string_view column) const {
  for (const Column& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const TableSchema& DriverInstructTable() {
  // Allocated once and never freed, so the returned reference stays valid for the rest of the
  // process. The language runs this initialiser only once, even when threads call concurrently.
  static const TableSchema* table = new TableSchema{
      "driver_instruct",
      {
          IdColumn("唯一标识"),
          {"user", ColumnType::kText, kNotNull, "用户ID"},
          {"table", ColumnType::kText, kNull, "表名"},
          {"tableData", ColumnType::kText, kNull, "工作表数据ID数组"},
          {"command", ColumnType::kText, kNull, "指令数据"},
          {"tag", ColumnType::kText, kNull, "数据点"},
          {"time", ColumnType::kTime, kNotNull, "创建时间"},
      },
      {IdIndex(), {"idx_time", {"time"}, false}},
  };
  return *table;
}

const TableSchema& DriverInstructLogTable() {
  // serialNo uses the indexed text type because idx_serialno covers it; time also carries a
  // non-unique index.
  static const TableSchema* table = new TableSchema{
      "driver_instruct_log",
      {
          IdColumn("唯一标识"),
          {"type", ColumnType::kText, kNotNull, "类型"},
          {"serialNo", ColumnType::kIndexedText, kNotNull, "流水号"},
          {"status", ColumnType::kText, kNotNull, "状态"},
          {"desc", ColumnType::kText, kNull, "描述"},
          {"time", ColumnType::kTime, kNotNull, "创建时间"},
      },
      {IdIndex(), {"idx_serialno", {"serialNo"}, false}, {"idx_time", {"time"}, false}},
  };
  return *table;
}

const TableSchema& DriverInstructRelationsTable() {
  // serialNo again uses the indexed text type for its non-unique index; instructid is plain text
  // with no index.
  static const TableSchema* table = new TableSchema{
      "driver_instruct_relations",
      {
          IdColumn("唯一标识"),
          {"instructid", ColumnType::kText, kNotNull, "驱动指令id"},
          {"serialNo", ColumnType::kIndexedText, kNotNull, "流水号"},
      },
      {IdIndex(), {"idx_serialno", {"serialNo"}, false}},
  };
  return *table;
}

const TableSchema& DriverEventTable() {
  // Only the id index is declared here; event, table and tableData are plain text without indexes.
  static const TableSchema* table = new TableSchema{
      "driver_event",
      {
          IdColumn("唯一标识"),
          {"event", ColumnType::kText, kNotNull, "事件ID"},
          {"table", ColumnType::kText, kNotNull, "表id"},
          {"tableData", ColumnType::kText, kNotNull, "记录ID"},
          {"data", ColumnType::kText, kNull, "事件数据"},
          {"dataType", ColumnType::kText, kNull, "事件数据类型"},
          {"time", ColumnType::kTime, kNotNull, "创建时间"},
      },
      {IdIndex()},
  };
  return *table;
}

const TableSchema& DriverInstanceTable() {
  // The id and the name are user-chosen texts with unique indexes, so both need an indexable type.
  static const TableSchema* table = new TableSchema{
      "driver_instance",
      {
          {"id", ColumnType::kIndexedText, kNotNull, "驱动实例唯一标识"},
          {"name", ColumnType::kIndexedText, kNotNull, "驱动实例名称"},
          {"groupId", ColumnType::kText, kNotNull, "驱动实例组唯一标识"},
          {"driverType", ColumnType::kText, kNotNull, "驱动类型"},
          {"IsDriverTemplate", ColumnType::kBool, kNull, "是否是驱动模板"},
          {"runMode", ColumnType::kText, kNotNull,
           "运行模式(one:单实例,cluster:集群,node:集群节点)"},
          {"userId", ColumnType::kShortText, kNull, "用户id"},
          {"disable", ColumnType::kBool, kNull, "禁用状态"},
          {"device", ColumnType::kText, kNull, "设备配置"},
          {"template", ColumnType::kText, kNull, "模板配置"},
          {"distributed", ColumnType::kText, kNotNull, "驱动实例分布"},
          {"autoReload", ColumnType::kText, kNull, "自动重载"},
          {"createTime", ColumnType::kTime, kNotNull, "驱动实例创建时间"},
      },
      {IdIndex(), {"idx_name", {"name"}, true}},
  };
  return *table;
}

// Copies the names in declaration order, so "id" comes first; reserve sizes the vector once for
// all columns.
std::vector<std::string> GetColumns(const TableSchema& table) {
  std::vector<std::string> names;
  names.reserve(table.columns.size());
  for (const Column& c : table.columns) names.push_back(c.name);
  return names;
}

}  // namespace service::storage
