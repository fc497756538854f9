// Storage against real databases: hostile project ids, create-on-demand (missing columns, racing
// first inserts), the 404 cases and query options of any shape. Runs against SQLite,
// PostgreSQL and MariaDB/MySQL; a server kind whose SVC_TEST_* variable is absent is skipped.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/ids.h"

#include "service/sql/db_error.h"

#include "tests/service/storage/test_database.h"
#include "tests/support/values.h"

namespace service::storage {
namespace {

using Json = common::json::Value;
using sql::DbKind;

QueryOption Option(std::string_view json) { return testsupport::Decoded<QueryOption>(json); }

// Builds a driver_instruct_log row. desc is null when no value is given, and time is taken at call
// time, so tests filter on id and status only.
ColumnValues LogRow(const std::string& id, const std::string& status,
                    std::optional<std::string> desc = std::nullopt) {
  return {
      {"id", id},         {"type", "驱动"},           {"serialNo", "s-" + id},
      {"status", status}, {"desc", sql::Value(desc)}, {"time", std::chrono::system_clock::now()}};
}

class StorageTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    std::string skip = db_.Open(GetParam(), "st");
    // Open returns a non-empty reason when this database kind isn't configured.
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  Storage& storage() { return db_.storage(); }
  const std::string& project() const { return db_.project(); }

  // Names of the databases (MySQL), schemas (PostgreSQL) or tables (SQLite) there are.
  std::set<std::string> Containers() {
    const char* text =
        GetParam() == DbKind::kMySQL      ? "SELECT schema_name FROM information_schema.schemata"
        : GetParam() == DbKind::kPostgres ? "SELECT schema_name FROM information_schema.schemata"
                                          : "SELECT name FROM sqlite_master";
    auto rows = db_.Query(text);
    EXPECT_TRUE(rows.ok()) << rows.error().Error();
    std::set<std::string> out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) out.insert(r.Text(size_t{0})->value_or(""));
    return out;
  }

  // withoutBody builds only the count statement. A failed call is flagged and returns -1.
  int64_t CountLogs() {
    std::vector<Json> rows;
    auto n = storage().FindFilter(ctx_, project(), DriverInstructLogTable(), &rows,
                                  Option(R"({"withoutBody":true})"));
    EXPECT_TRUE(n.ok()) << n.error().Error();
    return n.ok() ? *n : -1;
  }

  common::Context ctx_;
  testing::TestDatabase db_;
};

TEST_P(StorageTest, HostileProjectIdsAreRejectedBeforeAnyStatement) {
  // Each id breaks the rule another way: empty, quote characters, statement text, a space, path
  // characters, a backslash, non-ASCII letters, 64 and 100000 characters, and an embedded NUL. The
  // std::string keeps the NUL because the length 8 is given; 63 characters still passes below.
  const std::string hostile[] = {
      "",
      "a`b",
      "a\"b",
      "p; DROP TABLE driver_instruct_log; --",
      "with space",
      "x'y",
      "../etc",
      "a\\b",
      "项目",
      std::string(64, 'a'),
      std::string(100000, 'z'),
      std::string("nul\0byte", 8),
  };
  // Taken before and compared at the end, so a rejected id must leave no database, schema or table
  // behind.
  const auto before = Containers();
  const TableSchema& table = DriverInstructLogTable();
  for (const std::string& p : hostile) {
    SCOPED_TRACE(p.substr(0, 40));
    std::vector<common::Error> errors;
    // An ASSERT inside the lambda returns only from the lambda, so every call runs and its error
    // is still checked below.
    auto keep = [&](const auto& r) {
      ASSERT_FALSE(r.ok());
      errors.push_back(r.error());
    };
    keep(storage().SaveRow(ctx_, p, table, LogRow("id1", "ok")));
    keep(storage().FindRowByID(ctx_, p, table, "id1"));
    keep(storage().UpdateRowByID(ctx_, p, table, "id1", LogRow("id1", "ok")));
    keep(storage().ReplaceRowByID(ctx_, p, table, "id1", LogRow("id1", "ok")));
    keep(storage().DeleteRowByID(ctx_, p, table, "id1"));
    keep(storage().EnsureTable(ctx_, p, table));
    std::vector<Json> rows;
    keep(storage().FindFilter(ctx_, p, table, &rows, QueryOption{}));
    // All seven methods give the same 400 that names the project header field.
    for (const auto& e : errors) {
      EXPECT_EQ(e.StatusCode, 400);
      EXPECT_EQ(e.Code, 100030001);
      EXPECT_EQ(e.Field, "x-request-project");
    }
  }
  EXPECT_EQ(Containers(), before);

  // Ids at the edges of the rule work, "-" included (it must be quoted on every dialect).
  for (const std::string& p : {std::string("a-b_C9"), std::string(63, 'q'), std::string("-")}) {
    SCOPED_TRACE(p);
    // A separate database per id, so the drops below touch nothing of the fixture's project.
    testing::TestDatabase other;
    ASSERT_TRUE(other.Open(GetParam(), "edge").empty());
    auto saved = other.storage().SaveRow(ctx_, p, table, LogRow(common::NewObjectId(), "ok"));
    EXPECT_TRUE(saved.ok()) << saved.error().Error();
    // The project is this test's own: drop what it made.
    const auto& d = other.dialect();
    if (GetParam() == DbKind::kMySQL) (void)other.Exec("DROP DATABASE IF EXISTS " + d.Quote(p));
    if (GetParam() == DbKind::kPostgres) {
      (void)other.Exec("DROP SCHEMA IF EXISTS " + d.Quote(p) + " CASCADE");
    }
  }
}

TEST_P(StorageTest, MissingColumnsAndIndexesAreAddedOnDemand) {
  const auto& d = db_.dialect();
  // The table as an older version of the service made it: no "desc", no indexes.
  TableSchema old = DriverInstructLogTable();
  // Erases index 4, desc in LogRow's order, and checks five columns remain so a changed schema
  // fails loudly here.
  old.columns.erase(old.columns.begin() + 4);
  ASSERT_EQ(old.columns.size(), 5u);
  old.indexes.clear();
  // Only dialects that return a container statement create one; the table statements below need it
  // to exist.
  if (auto c = d.CreateContainer(project())) {
    ASSERT_TRUE(db_.Exec(*c).ok());
  }
  for (const std::string& s : d.CreateTable(project(), old)) {
    ASSERT_TRUE(db_.Exec(s).ok()) << s;
  }

  // The save goes through the full schema, so it must add desc for the value to survive the
  // read-back.
  auto saved = storage().SaveRow(ctx_, project(), DriverInstructLogTable(),
                                 LogRow("with-desc", "ok", "described"));
  ASSERT_TRUE(saved.ok()) << saved.error().Error();
  auto row = storage().FindRowByID(ctx_, project(), DriverInstructLogTable(), "with-desc");
  ASSERT_TRUE(row.ok()) << row.error().Error();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Text("desc")->value_or(""), "described");

  SqlText list = d.ListIndexes(project(), "driver_instruct_log");
  auto indexes = db_.Query(list.sql, list.params);
  ASSERT_TRUE(indexes.ok()) << indexes.error().Error();
  std::set<std::string> names;
  for (const auto& r : *indexes) names.insert(r.Text(size_t{0})->value_or(""));
  // Compared through the dialect's IndexName, so the same check fits each dialect's naming.
  EXPECT_TRUE(names.count(d.IndexName("driver_instruct_log", "idx_serialno")));
  EXPECT_TRUE(names.count(d.IndexName("driver_instruct_log", "idx_time")));

  // A list that filters on a column the table lacks gains it too; one no record declares stays
  // an error after the one retry.
  TableSchema old_event = DriverEventTable();
  old_event.columns.pop_back();  // no "time"
  for (const std::string& s : d.CreateTable(project(), old_event)) {
    ASSERT_TRUE(db_.Exec(s).ok()) << s;
  }
  std::vector<Json> rows;
  // Filtering on the missing time column fails at first; the column is then added and the retry
  // succeeds.
  auto listed = storage().FindFilter(ctx_, project(), DriverEventTable(), &rows,
                                     Option(R"({"filter":{"time":{"$exists":true}}})"));
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  auto unknown = storage().FindFilter(ctx_, project(), DriverEventTable(), &rows,
                                      Option(R"({"filter":{"nosuch":1}})"));
  ASSERT_FALSE(unknown.ok());
  // nosuch is declared nowhere, so no retry can add it: the error keeps 100030001 and still
  // classifies as a missing column.
  EXPECT_EQ(unknown.error().Code, 100030001);
  EXPECT_EQ(sql::Classify(unknown.error()), sql::Failure::kMissingColumn);
}

TEST_P(StorageTest, FirstInsertsRacingOnMissingTablesAllSucceed) {
  const TableSchema* tables[] = {&DriverInstructLogTable(), &DriverInstructRelationsTable(),
                                 &DriverEventTable()};
  // Twelve writers, four per table, block on one shared future, so their first inserts reach the
  // missing tables together. Each table must end with exactly four rows.
  constexpr int kPerTable = 4;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<common::Result<int64_t>>> results;
  for (const TableSchema* t : tables) {
    for (int i = 0; i < kPerTable; ++i) {
      results.push_back(std::async(std::launch::async, [&, t, i] {
        start.wait();
        // Six characters of the table name after the seventh, plus i, keep ids distinct within a
        // table.
        std::string id = t->name.substr(7, 6) + std::to_string(i);
        ColumnValues row;
        for (const Column& c : t->columns) {
          if (c.name == "id") {
            row.push_back({"id", id});
          } else if (c.type == ColumnType::kTime) {
            row.push_back({c.name, std::chrono::system_clock::now()});
          } else {
            row.push_back({c.name, std::string("v")});
          }
        }
        return storage().SaveRow(ctx_, project(), *t, row);
      }));
    }
  }
  go.set_value();
  for (auto& f : results) {
    // The 60 s cap turns a hang into a failure.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << r.error().Error();
  }
  for (const TableSchema* t : tables) {
    std::vector<Json> rows;
    auto n = storage().FindFilter(ctx_, project(), *t, &rows, Option(R"({"withCount":true})"));
    ASSERT_TRUE(n.ok()) << n.error().Error();
    EXPECT_EQ(*n, kPerTable) << t->name;
  }
}

TEST_P(StorageTest, WritesAndReadsOfMissingTablesAreNotFound) {
  const TableSchema& table = DriverInstructLogTable();
  // Neither writes nor reads create the table. Update and replace give 404 with 100030001, and a
  // read by id gives 404 with 100030002.
  auto update = storage().UpdateRowByID(ctx_, project(), table, "x", LogRow("x", "ok"));
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().StatusCode, 404);
  EXPECT_EQ(update.error().Code, 100030001);
  EXPECT_EQ(update.error().Message, "资源不存在");

  auto replace = storage().ReplaceRowByID(ctx_, project(), table, "x", LogRow("x", "ok"));
  ASSERT_FALSE(replace.ok());
  EXPECT_EQ(replace.error().StatusCode, 404);
  EXPECT_EQ(replace.error().Code, 100030001);

  auto read = storage().FindRowByID(ctx_, project(), table, "x");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().StatusCode, 404);
  EXPECT_EQ(read.error().Code, 100030002);

  // Nothing of the project was created by those.
  std::vector<Json> rows;
  auto listed =
      storage().FindFilter(ctx_, project(), table, &rows, Option(R"({"withCount":true})"));
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  EXPECT_EQ(*listed, 0);
}

// Saves three rows, r0 to r2, with statuses s0 to s2. Each case gives the row count FindRows must
// return; rows -1 means it fails with the given code, and code -1 means decoding already fails.
TEST_P(StorageTest, QueryOptionsOfAnyShape) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(storage()
                    .SaveRow(ctx_, project(), DriverInstructLogTable(),
                             LogRow("r" + std::to_string(i), "s" + std::to_string(i)))
                    .ok());
  }
  auto big_list = [](size_t n) {
    Json list = Json::array();
    for (size_t i = 0; i < n; ++i) list.push_back("v" + std::to_string(i));
    return list;
  };
  auto nested = [](int depth) {
    Json v = "s1";
    for (int i = 0; i < depth; ++i) v = Json{{"$or", Json::array({Json{{"status", v}}})}};
    return v;
  };
  auto many_keys = [](size_t n) {
    Json v = Json::object();
    for (size_t i = 0; i < n; ++i) v["k" + std::to_string(i)] = nullptr;
    return v;
  };
  // Malformed operators and shapes are ignored and match all three rows, and nested(4) finds only
  // s1. The list at the bound matches nothing, since its values are v0 onward. Past a bound, too
  // deep or too many keys gives 100020001. A quoted filter key is one unknown column, but quotes
  // in sort, projection, group or JSON path names stay inside one identifier or parameter.
  const struct {
    std::string name;
    Json option;
    int rows;  // -1: fails
    int code;
  } cases[] = {
      {"unknown operator", {{"filter", {{"status", {{"$near", 1}}}}}}, 3, 0},
      {"in of a text", {{"filter", {{"status", {{"$in", "s1"}}}}}}, 3, 0},
      {"exists of a text", {{"filter", {{"status", {{"$exists", "yes"}}}}}}, 3, 0},
      {"gt of a list", {{"filter", {{"status", {{"$gt", {1, 2}}}}}}}, 3, 0},
      {"or of a text", {{"filter", {{"$or", "x"}}}}, 3, 0},
      {"or of scalars", {{"filter", {{"$or", {1, "a", nullptr}}}}}, 3, 0},
      {"or with an empty group",
       {{"filter", {{"$or", {Json::object(), {{"status", "s1"}}}}}}},
       3,
       0},
      {"filter of a list", {{"filter", {1, 2}}}, 3, 0},
      {"in with objects", {{"filter", {{"status", {{"$in", {{{"a", 1}}}}}}}}}, 3, 0},
      {"sort of a text", {{"sort", "status"}}, 3, 0},
      {"project of a number", {{"project", 5}}, 3, 0},
      {"group of a list", {{"groupBy", {1}}}, 3, 0},
      {"aggregate of a number", {{"groupFields", {{"n", 5}}}}, 3, 0},
      {"unknown aggregate", {{"groupFields", {{"n", {{"$median", "id"}}}}}}, 3, 0},
      {"limit of a text", {{"limit", "5"}}, -1, -1},  // the decoder refuses it
      {"nested 5 deep", {{"filter", nested(4)}}, 1, 0},
      {"nested too deep", {{"filter", nested(20)}}, -1, 100020001},
      {"list at the bound", {{"filter", {{"status", {{"$in", big_list(kMaxListItems)}}}}}}, 0, 0},
      {"list past the bound",
       {{"filter", {{"status", big_list(kMaxListItems + 1)}}}},
       -1,
       100020001},
      {"too many keys", {{"filter", many_keys(kMaxConditions + 1)}}, -1, 100020001},
      {"quote in a key",
       {{"filter", {{"status\" = 'x' OR \"1", "y"}}}},
       -1,
       100030001},  // one odd column name: unknown to the table
      {"quote in a sort key", {{"sort", {{"status\" desc; DROP TABLE x; --", 1}}}}, 3, 0},
      {"quote in a projection", {{"project", {{"* FROM x; --", 1}}}}, 3, 0},
      {"quote in a json path", {{"filter", {{"desc.a\"b'c", "x"}}}}, 0, 0},
      {"quote in a group name",
       {{"groupBy", {{"g\"; DROP TABLE driver_instruct_log; --", "status"}}},
        {"groupFields", {{"n", {{"$count", "id"}}}}}},
       3,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryOption o;
    auto decoded = common::json::FromValue(c.option, o);
    if (c.code == -1) {
      EXPECT_FALSE(decoded.ok());
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << decoded.error().Error();
    std::vector<Json> rows;
    sql::Rows raw;
    auto r = storage().FindRows(ctx_, project(), DriverInstructLogTable(), o, true, &raw);
    if (c.rows < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Code, c.code) << r.error().Error();
      EXPECT_EQ(r.error().StatusCode, 400);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Error();
      EXPECT_EQ(static_cast<int>(raw.size()), c.rows);
    }
  }
  // Still exactly three rows after every case, so none changed or removed data.
  EXPECT_EQ(CountLogs(), 3);
}

INSTANTIATE_TEST_SUITE_P(Databases, StorageTest, testing::AllKinds(), testing::KindName);

}  // namespace
}  // namespace service::storage
