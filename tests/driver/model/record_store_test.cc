// The record stores over real databases: one table of storage and query behaviours that runs
// unchanged against SQLite, PostgreSQL and MariaDB/MySQL (each test in its own project).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/ids.h"
#include "common/timetext.h"

#include "driver/entity/driver_event.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"
#include "driver/model/event_store.h"
#include "driver/model/instruct_log_store.h"
#include "driver/model/instruct_store.h"

#include "tests/service/storage/test_database.h"
#include "tests/support/values.h"

namespace driver::model {
namespace {

using testsupport::LocalTime;

using entity::DriverEvent;
using entity::DriverInstruct;
using entity::DriverInstructLog;
using service::sql::DbKind;
using service::storage::QueryOption;
using service::storage::TimePoint;
using Json = common::json::Value;

// Decodes a query option from JSON text, so the cases below read like request bodies.
QueryOption Option(std::string_view json) { return testsupport::Decoded<QueryOption>(json); }

// Each test runs once per database kind, and kinds the environment cannot open are skipped with
// the reason Open returns.
class RecordStoreTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    service::storage::StorageOptions options;
    // The storage reads the current time through now_, so a test can set the clock before querying
    // relative periods.
    options.now = [this] { return now_; };
    // An empty string means the database is ready; anything else is the skip reason.
    std::string skip = db_.Open(GetParam(), "rs", options);
    if (!skip.empty()) GTEST_SKIP() << skip;
    instructs_ = std::make_unique<InstructStore>(db_.storage());
    logs_ = std::make_unique<InstructLogStore>(db_.storage());
    events_ = std::make_unique<EventStore>(db_.storage());
  }

  const std::string& project() const { return db_.project(); }

  // Creates an instruct for table "tbl" with one row id. Create fills in the generated id, which
  // the returned copy carries.
  DriverInstruct NewInstruct(std::string user, TimePoint t) {
    DriverInstruct i;
    i.user = std::move(user);
    i.table = "tbl";
    i.table_data = R"(["r1"])";
    i.time = t;
    EXPECT_TRUE(instructs_->Create(ctx_, project(), &i).ok());
    return i;
  }

  // Every log gets the same type value, which the filter cases below match on.
  DriverInstructLog NewLog(std::string serial, std::string status, std::optional<std::string> desc,
                           TimePoint t) {
    DriverInstructLog l;
    l.type = "驱动";
    l.serial_no = std::move(serial);
    l.status = std::move(status);
    l.desc = std::move(desc);
    l.time = t;
    auto st = logs_->Create(ctx_, project(), &l);
    EXPECT_TRUE(st.ok()) << st.error().Error();
    return l;
  }

  // The statuses of the logs a query returns (projection of status and id), sorted.
  std::vector<std::string> Statuses(const char* query) {
    // Lists without a projection carry only ids, so status must be projected here. Sorting makes
    // the cases independent of row order.
    QueryOption o = Option(query);
    o.Project = {{"status", 1}};
    auto r = logs_->Query(ctx_, project(), o);
    EXPECT_TRUE(r.ok()) << query << ": " << r.error().Error();
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& l : r->records) out.push_back(l.status);
    std::sort(out.begin(), out.end());
    return out;
  }

  common::Context ctx_;
  TimePoint now_ = std::chrono::system_clock::now();
  service::storage::testing::TestDatabase db_;
  std::unique_ptr<InstructStore> instructs_;
  std::unique_ptr<InstructLogStore> logs_;
  std::unique_ptr<EventStore> events_;
};

// A generated id is 24 lowercase hex digits, a given id is kept, and inserting the same id again
// fails with the duplicate error.
TEST_P(RecordStoreTest, CreateGivesNewIdsKeepsGivenOnesAndRejectsDuplicates) {
  DriverInstruct made = NewInstruct("u1", LocalTime(2023, 5, 1, 10));
  EXPECT_EQ(made.id.size(), 24u);
  EXPECT_TRUE(common::IsObjectIdHex(made.id));
  // Compares the id with its lowercased copy, so any uppercase hex digit would fail.
  EXPECT_EQ(made.id, [&] {
    std::string lower = made.id;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());

  DriverInstruct given;
  given.id = "instruct-given-1";
  given.user = "u2";
  given.time = LocalTime(2023, 5, 1, 11);
  ASSERT_TRUE(instructs_->Create(ctx_, project(), &given).ok());
  EXPECT_EQ(given.id, "instruct-given-1");
  auto read = instructs_->Get(ctx_, project(), "instruct-given-1");
  ASSERT_TRUE(read.ok()) << read.error().Error();
  EXPECT_EQ(read->user, "u2");

  DriverInstruct again = given;
  auto dup = instructs_->Create(ctx_, project(), &again);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Code, 100030001);
  EXPECT_EQ(dup.error().StatusCode, 400);

  // Each store answers a null record with its own error code.
  EXPECT_EQ(instructs_->Create(ctx_, project(), nullptr).error().Code, 130040008);
  EXPECT_EQ(logs_->Create(ctx_, project(), nullptr).error().Code, 130050008);
  EXPECT_EQ(logs_->CreateInstructLogRelation(ctx_, project(), nullptr).error().Code, 130050010);
  EXPECT_EQ(events_->Create(ctx_, project(), nullptr).error().Code, 130020008);
}

// The first insert into a new project creates its schema. MySQL must create it with the utf8mb4
// character set, PostgreSQL must list it in information_schema, and SQLite has nothing to check.
TEST_P(RecordStoreTest, FirstEventCreatesTheProjectAndTable) {
  DriverEvent e;
  e.event = "alarm";
  e.table = "t1";
  e.table_data = "r1";
  e.time = LocalTime(2023, 5, 1, 10);
  ASSERT_TRUE(events_->Create(ctx_, project(), &e).ok());

  switch (GetParam()) {
    case DbKind::kMySQL: {
      auto rows = db_.Query(
          "SELECT default_character_set_name FROM information_schema.schemata WHERE "
          "schema_name = ?",
          {project()});
      ASSERT_TRUE(rows.ok()) << rows.error().Error();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].Text(size_t{0})->value_or(""), "utf8mb4");
      break;
    }
    case DbKind::kPostgres: {
      auto rows = db_.Query(
          "SELECT schema_name FROM information_schema.schemata WHERE "
          "schema_name = ?",
          {project()});
      ASSERT_TRUE(rows.ok()) << rows.error().Error();
      EXPECT_EQ(rows->size(), 1u);
      break;
    }
    case DbKind::kSQLite:
      break;
  }
  auto read = events_->Get(ctx_, project(), e.id);
  ASSERT_TRUE(read.ok()) << read.error().Error();
  EXPECT_EQ(read->event, "alarm");
  // The local wall time written is the one read back.
  EXPECT_EQ(read->time, LocalTime(2023, 5, 1, 10));
}

// Each JSON kind is stored as text plus a kind name and converts back to the same JSON. A float
// keeps six decimals, so 3.5 is stored as "3.500000".
TEST_P(RecordStoreTest, EventDataKindsReadBackAsTheyCame) {
  const struct {
    const char* data;  // JSON
    const char* stored;
    const char* kind;
  } cases[] = {
      {"3.5", "3.500000", "float64"},
      {"\"abc\"", "abc", "string"},
      {"[1,\"x\"]", "[1,\"x\"]", "array"},
      {"{\"a\":{\"b\":true}}", "{\"a\":{\"b\":true}}", "object"},
      {"true", "true", "bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    entity::DriverEventSchema form;
    form.event = "e";
    form.table = {{"id", "t"}};
    form.table_data = {{"id", "r"}};
    // Every case text is valid JSON, so the parse result is dereferenced directly.
    form.data = *common::json::Parse(c.data);
    form.time = "2023-05-01 10:00:00";
    auto row = entity::ToEntity(form);
    ASSERT_TRUE(row.ok()) << row.error().Error();
    ASSERT_TRUE(events_->Create(ctx_, project(), &*row).ok());
    auto read = events_->Get(ctx_, project(), row->id);
    ASSERT_TRUE(read.ok()) << read.error().Error();
    EXPECT_EQ(read->data.value_or(""), c.stored);
    EXPECT_EQ(read->data_type.value_or(""), c.kind);
    auto back = entity::FromEntity(&*read);
    ASSERT_TRUE(back.ok()) << back.error().Error();
    EXPECT_EQ(back->data, *common::json::Parse(c.data));
  }

  // A bool stored as the text "yes" saves fine but fails to convert back, with the event table's
  // code.
  DriverEvent bad;
  bad.event = "e";
  bad.table = "t";
  bad.table_data = "r";
  bad.data = "yes";
  bad.data_type = "bool";
  bad.time = LocalTime(2023, 5, 1);
  ASSERT_TRUE(events_->Create(ctx_, project(), &bad).ok());
  auto read = events_->Get(ctx_, project(), bad.id);
  ASSERT_TRUE(read.ok());
  auto back = entity::FromEntity(&*read);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Code, 130020010);
}

// A UTC time, a time with a +01:00 offset and a zoneless time all read back as 10:00 local, so the
// offset is dropped rather than converted.
TEST_P(RecordStoreTest, TimeTextsOfOneWallTimeStoreTheSameLocalTime) {
  for (const char* text :
       {"2023-05-01T10:00:00Z", "2023-05-01T10:00:00+01:00", "2023-05-01 10:00:00"}) {
    SCOPED_TRACE(text);
    entity::DriverInstructSchema form;
    form.user = {{"id", "u"}};
    form.time = text;
    auto row = entity::ToEntity(form);
    ASSERT_TRUE(row.ok()) << row.error().Error();
    ASSERT_TRUE(instructs_->Create(ctx_, project(), &*row).ok());
    auto read = instructs_->Get(ctx_, project(), row->id);
    ASSERT_TRUE(read.ok()) << read.error().Error();
    EXPECT_EQ(read->time, LocalTime(2023, 5, 1, 10));
  }
}

TEST_P(RecordStoreTest, UpdateWritesSetFieldsAndReplaceWritesAllUnderThePathId) {
  DriverInstruct i = NewInstruct("u1", LocalTime(2023, 5, 1, 10));

  DriverInstruct change;
  change.tag = "{\"v\":1}";
  // Only tag is set, so user, table and time keep their values, and the result counts one updated
  // row.
  auto updated = instructs_->Update(ctx_, project(), i.id, change);
  ASSERT_TRUE(updated.ok()) << updated.error().Error();
  EXPECT_EQ(*updated, 1);
  auto read = instructs_->Get(ctx_, project(), i.id);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->user, "u1");  // empty text left alone
  EXPECT_EQ(read->tag.value_or(""), "{\"v\":1}");
  EXPECT_EQ(read->table.value_or(""), "tbl");

  // The body carries no id: the row named in the call is replaced, absent fields become NULL.
  DriverInstruct body;
  body.user = "u9";
  body.time = LocalTime(2023, 6, 1);
  // Replace succeeds on an existing row and overwrites user with "u9".
  auto replaced = instructs_->Replace(ctx_, project(), i.id, body);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Error();
  read = instructs_->Get(ctx_, project(), i.id);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->user, "u9");
  EXPECT_FALSE(read->table.has_value());
  EXPECT_FALSE(read->tag.has_value());

  // Replacing an id that no row has inserts it; without time the not-null column refuses it.
  ASSERT_TRUE(instructs_->Replace(ctx_, project(), "fresh-id", body).ok());
  EXPECT_EQ(instructs_->Get(ctx_, project(), "fresh-id")->user, "u9");
  DriverInstruct timeless;
  timeless.user = "u";
  // The refusal carries the same code as the duplicate insert above.
  auto refused = instructs_->Replace(ctx_, project(), "other-id", timeless);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Code, 100030001);

  // A missing row is no error: Get gives an empty record, Delete removes nothing.
  auto missing = instructs_->Get(ctx_, project(), "no-such-id");
  ASSERT_TRUE(missing.ok());
  // A missing row still gives ok, with an empty id, so callers must check the id rather than the
  // status.
  EXPECT_TRUE(missing->id.empty());
  ASSERT_TRUE(instructs_->Delete(ctx_, project(), i.id).ok());
  EXPECT_TRUE(instructs_->Get(ctx_, project(), i.id)->id.empty());
}

// With an empty option, instruct and log lists come back with ids only, while event lists carry
// their fields.
TEST_P(RecordStoreTest, ListsOfInstructsAndLogsCarryIdsOnlyWithoutProjection) {
  DriverInstruct i = NewInstruct("u1", LocalTime(2023, 5, 1, 10));
  DriverInstructLog l = NewLog("s1", "ok", "fine", LocalTime(2023, 5, 1, 10));
  DriverEvent e;
  e.event = "alarm";
  e.table = "t";
  e.table_data = "r";
  e.time = LocalTime(2023, 5, 1, 10);
  ASSERT_TRUE(events_->Create(ctx_, project(), &e).ok());

  auto instructs = instructs_->Query(ctx_, project(), QueryOption{});
  ASSERT_TRUE(instructs.ok()) << instructs.error().Error();
  ASSERT_EQ(instructs->records.size(), 1u);
  EXPECT_EQ(instructs->records[0].id, i.id);
  EXPECT_TRUE(instructs->records[0].user.empty());
  EXPECT_FALSE(instructs->records[0].time.has_value());

  auto logs = logs_->Query(ctx_, project(), QueryOption{});
  ASSERT_TRUE(logs.ok()) << logs.error().Error();
  ASSERT_EQ(logs->records.size(), 1u);
  EXPECT_EQ(logs->records[0].id, l.id);
  EXPECT_TRUE(logs->records[0].status.empty());

  auto events = events_->Query(ctx_, project(), QueryOption{});
  ASSERT_TRUE(events.ok()) << events.error().Error();
  ASSERT_EQ(events->records.size(), 1u);
  EXPECT_EQ(events->records[0].event, "alarm");
  EXPECT_EQ(events->records[0].time, e.time);

  // A projection naming a column that is not declared is dropped, not sent to the database.
  auto odd = logs_->Query(ctx_, project(), Option(R"({"project":{"nosuch":1,"status":1}})"));
  ASSERT_TRUE(odd.ok()) << odd.error().Error();
  // status is filled from the declared column even though an unknown name sits beside it.
  EXPECT_EQ(odd->records.at(0).status, "ok");
}

TEST_P(RecordStoreTest, PagingCountsAndSorting) {
  // Twenty logs with statuses s00 to s19, one minute apart.
  for (int n = 0; n < 20; ++n) {
    char status[8];
    // "%02d" pads to two digits, so text order matches number order, e.g. s09 before s10.
    std::snprintf(status, sizeof(status), "s%02d", n);
    NewLog("serial", status, std::nullopt, LocalTime(2023, 5, 1, 10, n));
  }
  const struct {
    const char* query;
    size_t rows;
    const char* first;
    int64_t count;
  } cases[] = {
      {R"({"skip":10,"sort":{"status":1}})", 20, "s00", 0},
      {R"({"skip":10,"limit":5,"sort":{"status":1}})", 5, "s10", 0},
      {R"({"limit":5,"sort":{"status":-1}})", 5, "s19", 0},
      {R"({"limit":-1,"sort":{"status":1}})", 20, "s00", 0},
      {R"({"limit":2,"withCount":true,"sort":{"status":1},"filter":{"type":"驱动"}})", 2, "s00",
       20},
      {R"({"withoutBody":true,"filter":{"status":{"$gte":"s15"}}})", 0, "", 5},
  };
  // A skip without a limit returns all 20 rows from s00, and limit -1 means no limit. The count
  // stays 0 unless asked for. withCount counts all 20 matches despite limit 2, and withoutBody
  // gives the count of the 5 statuses from s15 up with no rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    QueryOption o = Option(c.query);
    // Overrides any projection so status is always read.
    o.Project = {{"status", 1}};
    auto r = logs_->Query(ctx_, project(), o);
    ASSERT_TRUE(r.ok()) << r.error().Error();
    EXPECT_EQ(r->records.size(), c.rows);
    EXPECT_EQ(r->count, c.count);
    if (c.rows > 0) {
      EXPECT_EQ(r->records[0].status, c.first);
    }
  }
  // Here the projection comes from the JSON itself and gives the same page as the second case:
  // five rows from s10.
  auto page = logs_->Query(ctx_, project(), Option(R"({"skip":10,"limit":5,"sort":{"status":1},
                                       "project":{"status":1}})"));
  ASSERT_TRUE(page.ok());
  std::vector<std::string> got;
  for (const auto& l : page->records) got.push_back(l.status);
  EXPECT_EQ(got, (std::vector<std::string>{"s10", "s11", "s12", "s13", "s14"}));
}

TEST_P(RecordStoreTest, FilterForms) {
  // Four logs with serials a to d, two with a desc and two without, spread over three days.
  NewLog("a", "abc", "x", LocalTime(2023, 5, 1, 9));
  NewLog("b", "xab", std::nullopt, LocalTime(2023, 5, 1, 12));
  NewLog("c", "zzz", "y", LocalTime(2023, 5, 2, 8));
  NewLog("d", "ab$x", std::nullopt, LocalTime(2023, 5, 3, 8));

  const struct {
    const char* query;
    std::vector<std::string> statuses;
  } cases[] = {
      {R"({"filter":{"serialNo":["a","c"]}})", {"abc", "zzz"}},
      {R"({"filter":{"desc":null}})", {"ab$x", "xab"}},
      {R"({"filter":{"desc":{"$exists":true}}})", {"abc", "zzz"}},
      {R"({"filter":{"serialNo":{"$in":["b","d"]}}})", {"ab$x", "xab"}},
      {R"({"filter":{"serialNo":{"$nin":["b","d"]}}})", {"abc", "zzz"}},
      {R"({"filter":{"serialNo":{"$nin":[]}}})", {"ab$x", "abc", "xab", "zzz"}},
      {R"({"filter":{"serialNo":{"$ne":"a"}}})", {"ab$x", "xab", "zzz"}},
      {R"({"filter":{"serialNo":{"$not":{"$in":["a","b"]}}}})", {"ab$x", "zzz"}},
      // Time bounds compare the column's text form with the bound times.
      {R"({"filter":{"time":{"$gte":"2023-05-01 00:00:00","$lt":"2023-05-02 00:00:00"}}})",
       {"abc", "xab"}},
      {R"({"filter":{"time":{"$gt":"2023-05-01 09:00:00","$lte":"2023-05-02 08:00:00"}}})",
       {"xab", "zzz"}},
      // like patterns: ^ab -> ab%, ab$ -> %ab, ab -> %ab%, ^ab$ -> ab$%.
      {R"({"filter":{"status":{"$regex":"^ab"}}})", {"ab$x", "abc"}},
      {R"({"filter":{"status":{"$regex":"ab$"}}})", {"xab"}},
      {R"({"filter":{"status":{"$regex":"ab"}}})", {"ab$x", "abc", "xab"}},
      {R"({"filter":{"status":{"$regex":"^ab$"}}})", {"ab$x"}},
      {R"({"filter":{"status":{"$not":{"$regex":"^ab"}}}})", {"xab", "zzz"}},
      // Two groups joined by OR, then AND with the other members.
      {R"({"filter":{"$or":[{"serialNo":"a"},{"status":{"$gt":"y"}},{"serialNo":"d"}],
                      "type":"驱动"}})",
       {"ab$x", "abc", "zzz"}},
      {R"({"filter":{"$or":[{"serialNo":"a"},{"serialNo":"b"}],"status":"xab"}})", {"xab"}},
      {R"({"filter":{"$and":[{"serialNo":{"$in":["a","b","c"]}},{"desc":{"$ne":null}}]}})",
       {"abc", "zzz"}},
      // Unknown operators and wrong kinds add no condition.
      {R"({"filter":{"serialNo":{"$near":[1,2]},"status":{"$in":"abc"}}})",
       {"ab$x", "abc", "xab", "zzz"}},
  };
  // A list value means any of. null matches a missing desc. $nin with an empty list excludes
  // nothing, and $not inverts the operator inside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Statuses(c.query), c.statuses);
  }

  // An unreadable time bound fails with the table's code.
  auto bad = logs_->Query(ctx_, project(), Option(R"({"filter":{"time":{"$gte":"May 1"}}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Code, 130050009);
  auto bad_instruct =
      instructs_->Query(ctx_, project(), Option(R"({"filter":{"time":{"$gte":"x"}}})"));
  EXPECT_EQ(bad_instruct.error().Code, 130040009);
  // The event store's failure is checked by its message text rather than by code.
  auto bad_event = events_->Query(ctx_, project(), Option(R"({"filter":{"time":{"$gte":"x"}}})"));
  ASSERT_FALSE(bad_event.ok());
  EXPECT_NE(bad_event.error().Error().find("时间范围字段格式错误:"), std::string::npos);
}

// Dotted keys reach inside the JSON command column: a string, a number through $eq, a bool, and a
// list meaning any of.
TEST_P(RecordStoreTest, DottedKeysCompareJsonPaths) {
  DriverInstruct a;
  a.user = "u";
  a.command = R"({"name":"open","args":{"n":3,"on":true}})";
  a.time = LocalTime(2023, 5, 1);
  ASSERT_TRUE(instructs_->Create(ctx_, project(), &a).ok());
  // b copies a with its id cleared, so Create generates a new one.
  DriverInstruct b = a;
  b.id.clear();
  b.command = R"({"name":"close","args":{"n":4,"on":false}})";
  ASSERT_TRUE(instructs_->Create(ctx_, project(), &b).ok());

  const struct {
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"filter":{"command.name":"open"}})", {a.id}},
      {R"({"filter":{"command.args.n":{"$eq":4}}})", {b.id}},
      {R"({"filter":{"command.args.on":true}})", {a.id}},
      {R"({"filter":{"command.name":["close","other"]}})", {b.id}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = instructs_->Query(ctx_, project(), Option(c.query));
    ASSERT_TRUE(r.ok()) << r.error().Error();
    std::vector<std::string> ids;
    for (const auto& i : r->records) ids.push_back(i.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_P(RecordStoreTest, RelativePeriodsFollowTheInjectedClock) {
  // The clock is fixed at noon on 15 March 2024, so relative periods resolve against a known time.
  now_ = LocalTime(2024, 3, 15, 12, 0, 0);
  NewLog("s", "today", std::nullopt, LocalTime(2024, 3, 15, 11));
  NewLog("s", "yesterday-late", std::nullopt, LocalTime(2024, 3, 14, 23));
  NewLog("s", "two-days", std::nullopt, LocalTime(2024, 3, 13, 12, 30));
  NewLog("s", "four-days", std::nullopt, LocalTime(2024, 3, 11, 12));
  NewLog("s", "later-today", std::nullopt, LocalTime(2024, 3, 15, 13));

  // The first keyword selects both 15 March logs, including the one at 13:00 after the clock time,
  // so it covers the whole day.
  EXPECT_EQ(Statuses(R"({"filter":{"time":"今天"}})"),
            (std::vector<std::string>{"later-today", "today"}));
  // The second keyword includes logs from 13 March 12:30 up to now. It excludes 11 March and the
  // 13:00 log that lies after now.
  EXPECT_EQ(Statuses(R"({"filter":{"time":"前3天当前"}})"),
            (std::vector<std::string>{"today", "two-days", "yesterday-late"}));
  // The third keyword selects only the 14 March log.
  EXPECT_EQ(Statuses(R"({"filter":{"time":"昨天"}})"),
            (std::vector<std::string>{"yesterday-late"}));
}

// Groups logs by the date of their time and counts ids per day. Rows come back in day order,
// holding only the group key and the count field.
TEST_P(RecordStoreTest, GroupByDayWithCount) {
  NewLog("s", "a", std::nullopt, LocalTime(2023, 5, 2, 9));
  NewLog("s", "b", std::nullopt, LocalTime(2023, 5, 1, 9));
  NewLog("s", "c", std::nullopt, LocalTime(2023, 5, 2, 23));
  // One second past midnight still falls on 1 May, so that log counts toward that day.
  NewLog("s", "d", std::nullopt, LocalTime(2023, 5, 1, 0, 0, 1));
  NewLog("s", "e", std::nullopt, LocalTime(2023, 5, 3, 12));

  QueryOption o = Option(R"({
      "groupBy": {"day": {"$dateToString": {"format": "%Y-%m-%d", "date": "$time"}}},
      "groupFields": {"n": {"$count": "id"}},
      "withCount": true})");
  std::vector<Json> rows;
  auto count = db_.storage().FindFilter(ctx_, project(), service::storage::DriverInstructLogTable(),
                                        &rows, o);
  ASSERT_TRUE(count.ok()) << count.error().Error();
  // With grouping, the count is the number of groups, 3, not the 5 logs.
  EXPECT_EQ(*count, 3);
  ASSERT_EQ(rows.size(), 3u);
  const char* days[] = {"2023-05-01", "2023-05-02", "2023-05-03"};
  const int64_t ns[] = {2, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["day"], days[i]) << rows[i].dump();
    EXPECT_EQ(rows[i]["n"], ns[i]) << rows[i].dump();
    EXPECT_EQ(rows[i].size(), 2u) << rows[i].dump();
  }
}

// A project queried before any insert gives an empty list and count 0 rather than an error.
TEST_P(RecordStoreTest, ListsBeforeTheFirstInsertAreEmpty) {
  auto r = logs_->Query(ctx_, project(), Option(R"({"withCount":true,"filter":{"status":"x"}})"));
  ASSERT_TRUE(r.ok()) << r.error().Error();
  EXPECT_EQ(r->count, 0);
  EXPECT_TRUE(r->records.empty());
  auto rel = logs_->QueryRelations(ctx_, project(), QueryOption{});
  ASSERT_TRUE(rel.ok()) << rel.error().Error();
  EXPECT_TRUE(rel->records.empty());
}

TEST_P(RecordStoreTest, RelationsAreStoredAndListed) {
  // The empty id field lets Create generate a 24-character id.
  entity::DriverInstructRelation rel{"", "instruct-1", "serial-1"};
  ASSERT_TRUE(logs_->CreateInstructLogRelation(ctx_, project(), &rel).ok());
  EXPECT_EQ(rel.id.size(), 24u);
  auto r = logs_->QueryRelations(ctx_, project(), Option(R"({"filter":{"serialNo":"serial-1"}})"));
  ASSERT_TRUE(r.ok()) << r.error().Error();
  ASSERT_EQ(r->records.size(), 1u);
  EXPECT_EQ(r->records[0].instruct_id, "instruct-1");
}

// Runs the suite once for every kind from AllKinds, naming each instance with KindName.
INSTANTIATE_TEST_SUITE_P(Databases, RecordStoreTest, service::storage::testing::AllKinds(),
                         service::storage::testing::KindName);

}  // namespace
}  // namespace driver::model
