// The SQL text and parameters made from representative query options, per dialect.

#include "service/storage/query_builder.h"

#include <gtest/gtest.h>

#include "tests/support/values.h"

namespace service::storage {
namespace {

using testsupport::LocalTime;

using Json = common::json::Value;
using sql::DbKind;
using sql::Value;

// How the PostgreSQL statements name the service's zone around a time column.
std::string PgLocal(const std::string& column) {
  // With no zone name known, the expected SQL keeps the bare column.
  auto zone = LocalZoneName();
  return zone ? "(" + column + " AT TIME ZONE '" + *zone + "')" : column;
}

QueryOption Option(std::string_view json) { return testsupport::Decoded<QueryOption>(json); }

common::Result<FindQuery> Build(DbKind kind, const TableSchema& table, QueryOption o,
                                bool restrict = true) {
  // Every build uses project p1 and a fixed now of 15 March 2024 12:00 local.
  FindQueryInput in{"p1", &table, restrict, LocalTime(2024, 3, 15, 12)};
  return BuildFindQuery(StorageDialect::For(kind), in, std::move(o));
}

struct SqlCase {
  const char* name;
  DbKind kind;
  std::string list;
  std::vector<Value> params;
};

TEST(QueryBuilderTest, FilterSortProjectionAndPaging) {
  QueryOption o = Option(R"({"project":{"status":1,"id":1,"nosuch":1},"sort":{"time":-1},
                             "limit":10,"skip":5,"withCount":true,"filter":{"status":"ok"}})");
  // Set after decoding as a time value: each dialect renders the column as text, and the bound is
  // bound as local text, the second parameter.
  o.Filter["time"] = {{"$gte", TimeValue(LocalTime(2023, 5, 1, 8))}};
  // Parameters follow their place in the SQL: filter values first, then limit 10, then skip 5.
  const std::vector<Value> params{"ok", "2023-05-01 08:00:00", int64_t{10}, int64_t{5}};
  // The projection drops nosuch, which the table lacks. MySQL and PostgreSQL qualify the table
  // with p1, but SQLite names the table alone.
  const SqlCase cases[] = {
      {"mysql", DbKind::kMySQL,
       "SELECT `id`,`status` FROM `p1`.`driver_instruct_log` WHERE `status` = ? AND "
       "DATE_FORMAT(`time`,'%Y-%m-%d %H:%i:%s') >= ? ORDER BY `time` desc LIMIT ? OFFSET ?",
       params},
      {"postgres", DbKind::kPostgres,
       "SELECT \"id\",\"status\" FROM \"p1\".\"driver_instruct_log\" WHERE \"status\" = ? AND "
       "to_char(" +
           PgLocal("\"time\"") +
           ",'YYYY-MM-DD HH24:MI:SS') >= ? ORDER BY \"time\" desc LIMIT ? OFFSET ?",
       params},
      {"sqlite", DbKind::kSQLite,
       "SELECT `id`,`status` FROM `driver_instruct_log` WHERE `status` = ? AND "
       "strftime('%Y-%m-%d %H:%M:%S',`time`) >= ? ORDER BY `time` desc LIMIT ? OFFSET ?",
       params},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Build(c.kind, DriverInstructLogTable(), o);
    ASSERT_TRUE(q.ok()) << q.error().Error();
    EXPECT_EQ(q->list.sql, c.list);
    EXPECT_EQ(q->list.params, c.params);
    // The count has the condition part only.
    EXPECT_EQ(q->count.sql.substr(0, 16), "SELECT COUNT(*) ");
    EXPECT_EQ(q->count.sql.find("ORDER BY"), std::string::npos);
    // Only the two filter parameters reach the count; limit and offset belong to the list only.
    EXPECT_EQ(q->count.params, std::vector<Value>(params.begin(), params.begin() + 2));
  }
  // The caller's option keeps its filter as it was.
  EXPECT_TRUE(AsTime(o.Filter["time"]["$gte"]).has_value());
}

TEST(QueryBuilderTest, DottedKeysAndGroups) {
  QueryOption dotted = Option(R"({"filter":{"command.args.n":3}})");
  QueryOption grouped = Option(R"({
      "groupBy":{"day":{"$dateToString":{"format":"%Y-%m-%d","date":"$time"}}},
      "groupFields":{"n":{"$count":"id"}}})");
  QueryOption logic = Option(R"({"filter":{"$or":[{"serialNo":"a"},{"status":{"$regex":"^ab"}}],
                                 "desc":null,"type":{"$in":["x","y"],"$nin":[]}}})");
  // The logic case expects the $or branches in parentheses and ^ab turned into like ab%. null
  // becomes IS NULL, the $in values bind as one list parameter, and the empty $nin adds no
  // condition.
  const Value in_list = Value::List({"x", "y"});
  // MySQL and SQLite bind a dotted key as one $.args.n path and keep 3 an integer. PostgreSQL
  // binds each segment and compares against the text 3. A $dateToString group repeats its
  // expression in GROUP BY and is ordered by its alias, ascending.
  const SqlCase cases[] = {
      {"mysql dotted",
       DbKind::kMySQL,
       "SELECT * FROM `p1`.`driver_instruct` WHERE JSON_UNQUOTE(JSON_EXTRACT(`command`,?)) = ?",
       {"$.args.n", int64_t{3}}},
      {"postgres dotted",
       DbKind::kPostgres,
       "SELECT * FROM \"p1\".\"driver_instruct\" WHERE "
       "json_extract_path_text(\"command\"::json,?,?) = ?",
       {"args", "n", "3"}},
      {"sqlite dotted",
       DbKind::kSQLite,
       "SELECT * FROM `driver_instruct` WHERE json_extract(`command`,?) = ?",
       {"$.args.n", int64_t{3}}},
      {"mysql grouped",
       DbKind::kMySQL,
       "SELECT DATE_FORMAT(`time`,'%Y-%m-%d') AS `day`,count(`id`) AS `n` FROM "
       "`p1`.`driver_instruct` GROUP BY DATE_FORMAT(`time`,'%Y-%m-%d') ORDER BY `day` asc",
       {}},
      {"postgres grouped",
       DbKind::kPostgres,
       "SELECT to_char(" + PgLocal("\"time\"") +
           ",'YYYY-MM-DD') AS \"day\",count(\"id\") AS \"n\" FROM \"p1\".\"driver_instruct\" "
           "GROUP BY to_char(" +
           PgLocal("\"time\"") + ",'YYYY-MM-DD') ORDER BY \"day\" asc",
       {}},
      {"sqlite grouped",
       DbKind::kSQLite,
       "SELECT strftime('%Y-%m-%d',`time`) AS `day`,count(`id`) AS `n` FROM `driver_instruct` "
       "GROUP BY strftime('%Y-%m-%d',`time`) ORDER BY `day` asc",
       {}},
      {"postgres logic",
       DbKind::kPostgres,
       "SELECT * FROM \"p1\".\"driver_instruct\" WHERE ((\"serialNo\" = ?) OR (\"status\" like ?)) "
       "AND \"desc\" IS NULL AND \"type\" in ?",
       {"a", "ab%", in_list}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    // The case name decides which of the three options the row runs.
    const QueryOption& o = name.find("dotted") != std::string::npos    ? dotted
                           : name.find("grouped") != std::string::npos ? grouped
                                                                       : logic;
    auto q = Build(c.kind, DriverInstructTable(), o);
    ASSERT_TRUE(q.ok()) << q.error().Error();
    EXPECT_EQ(q->list.sql, c.list);
    EXPECT_EQ(q->list.params, c.params);
  }
}

TEST(QueryBuilderTest, PagingRules) {
  const struct {
    const char* option;
    std::string suffix;
    std::vector<Value> params;
  } cases[] = {
      {R"({"skip":10})", "", {}},
      {R"({"skip":10,"limit":5})", " LIMIT ? OFFSET ?", {int64_t{5}, int64_t{10}}},
      {R"({"limit":5})", " LIMIT ?", {int64_t{5}}},
      {R"({"skip":0,"limit":0})", " LIMIT ? OFFSET ?", {int64_t{0}, int64_t{0}}},
      {R"({"limit":-1})", "", {}},
      {R"({"skip":-1,"limit":5})", "", {}},
  };
  const std::string base = "SELECT * FROM \"p1\".\"driver_event\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto q = Build(DbKind::kPostgres, DriverEventTable(), Option(c.option));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->list.sql, base + c.suffix);
    EXPECT_EQ(q->list.params, c.params);
    EXPECT_TRUE(q->count.sql.empty());
  }
  // withoutBody flips it, so only the count statement exists.
  auto only_count = Build(DbKind::kPostgres, DriverEventTable(), Option(R"({"withoutBody":true})"));
  ASSERT_TRUE(only_count.ok());
  EXPECT_TRUE(only_count->list.sql.empty());
  EXPECT_EQ(only_count->count.sql, "SELECT COUNT(*) FROM \"p1\".\"driver_event\"");
}

TEST(QueryBuilderTest, NamesStayOneQuotedIdentifier) {
  const struct {
    DbKind kind;
    const char* name;
    const char* field;
  } cases[] = {
      {DbKind::kMySQL, "a`b", "`a``b`"},
      {DbKind::kMySQL, "\"quoted\"", "`quoted`"},
      {DbKind::kPostgres, "a\"b", "\"a\"\"b\""},
      {DbKind::kPostgres, "\"x\" OR 1=1 --\"", "\"x\"\" OR 1=1 --\""},
      {DbKind::kSQLite, "a`b", "`a``b`"},
      {DbKind::kSQLite, "a\"b", "`a\"b`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StorageDialect::For(c.kind).Field(c.name), c.field);
  }
  // Project and table are quoted apart, so a backtick in the project can't close the first
  // identifier early.
  EXPECT_EQ(StorageDialect::For(DbKind::kMySQL).TableRef("p`; x", "t"), "`p``; x`.`t`");
  EXPECT_EQ(*StorageDialect::For(DbKind::kPostgres).CreateContainer("a\"b"),
            "CREATE SCHEMA IF NOT EXISTS \"a\"\"b\"");
}

TEST(QueryBuilderTest, OptionsPastTheBoundsFail) {
  Json deep = "x";
  for (int i = 0; i < kMaxQueryDepth; ++i) deep = Json{{"$and", Json::array({Json{{"a", deep}}})}};
  Json long_list = Json::array();
  for (size_t i = 0; i <= kMaxListItems; ++i) long_list.push_back(static_cast<int64_t>(i));
  Json many_params = Json::object();
  for (int k = 0; k < 6; ++k) {
    Json list = Json::array();
    for (size_t i = 0; i < kMaxListItems; ++i) list.push_back(static_cast<int64_t>(i));
    many_params["c" + std::to_string(k)] = list;
  }
  // Each filter crosses one bound. deep nests kMaxQueryDepth $and levels, and the long list and
  // long or each hold kMaxListItems+1 items. many parameters holds six lists, each within the list
  // bound, which together must still fail.
  const struct {
    const char* name;
    Json filter;
  } cases[] = {
      {"deep", deep},
      {"long list", {{"a", {{"$in", long_list}}}}},
      {"long or", {{"$or", long_list}}},
      {"many parameters", many_params},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOption o;
    o.Filter = c.filter;
    auto q = Build(DbKind::kMySQL, DriverEventTable(), o);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Code, kBadQueryCode);
    // Each overflow is a 400 with kBadQueryCode, raised while building and before any SQL runs.
    EXPECT_EQ(q.error().StatusCode, 400);
  }
}

}  // namespace
}  // namespace service::storage
