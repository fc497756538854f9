// API forms of instructs, instruct logs and events and their conversions to rows.

#include <gtest/gtest.h>

#include "common/timetext.h"

#include "driver/entity/driver_event.h"
#include "driver/entity/driver_instruct.h"
#include "driver/entity/driver_instruct_log.h"

#include "tests/support/values.h"

namespace driver::entity {
namespace {

using testsupport::LocalTime;

using Json = common::json::Value;

// Decodes JSON text into the event's API form through the shared test helper.
DriverEventSchema EventForm(std::string_view json) {
  return testsupport::Decoded<DriverEventSchema>(json);
}

// Each case gives a form and expects either the stored data text and kind, or an error code and
// field. Numbers become float64 with six decimals, so 7 is stored as "7.000000". An empty string
// and null leave both columns unset. Arrays keep their order, with < and > escaped. Object keys
// come out sorted. A tableData that is an object without a string id, or that is a bare string, is
// refused, and so is an impossible time.
TEST(DriverEventTest, FormToRow) {
  const struct {
    const char* form;
    std::optional<std::string> data, kind;
    int code;  // 0: converts
    const char* field;
  } cases[] = {
      {R"({"data":3.5})", "3.500000", "float64", 0, ""},
      {R"({"data":7})", "7.000000", "float64", 0, ""},
      {R"({"data":"on"})", "on", "string", 0, ""},
      {R"({"data":""})", std::nullopt, std::nullopt, 0, ""},
      {R"({"data":[1,"<a>"]})", R"([1,"\u003ca\u003e"])", "array", 0, ""},
      {R"({"data":{"b":1,"a":2}})", R"({"a":2,"b":1})", "object", 0, ""},
      {R"({"data":false})", "false", "bool", 0, ""},
      {R"({"data":null})", std::nullopt, std::nullopt, 0, ""},
      {R"({"tableData":{"id":5}})", {}, {}, 130020011, "tableData"},
      {R"({"tableData":"r1"})", {}, {}, 130020011, "tableData"},
      {R"({"time":"2023-13-45 99:00:00"})", {}, {}, 130020010, "time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto row = ToEntity(EventForm(c.form));
    // Every refusal is a 400 that names the offending form field.
    if (c.code != 0) {
      ASSERT_FALSE(row.ok());
      EXPECT_EQ(row.error().Code, c.code);
      EXPECT_EQ(row.error().Field, c.field);
      EXPECT_EQ(row.error().StatusCode, 400);
      continue;
    }
    ASSERT_TRUE(row.ok()) << row.error().Error();
    EXPECT_EQ(row->data, c.data);
    EXPECT_EQ(row->data_type, c.kind);
  }

  // An empty table id is stored as an empty table, and tableData keeps only its id. The +08:00
  // offset is dropped, so the stored time is the wall time 10:00.
  auto full = ToEntity(EventForm(R"({"id":"e1","event":"alarm","table":{"id":""},
      "tableData":{"id":"r1","name":"x"},"time":"2023-05-01T10:00:00+08:00"})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->id, "e1");
  EXPECT_EQ(full->table, "");
  EXPECT_EQ(full->table_data, "r1");
  EXPECT_EQ(full->time, LocalTime(2023, 5, 1, 10));
}

// Each case stores data as text of a kind and expects either the JSON it turns back into or a
// refusal on tableData. bool takes "T" and "False" but not "yes", and int refuses "1.5". float32
// refuses 1e60, which is beyond its range. float64 "3.500000" reads back as 3.5. An unknown kind
// has a code of its own.
TEST(DriverEventTest, RowToForm) {
  const struct {
    const char* kind;
    const char* data;
    const char* json;  // nullptr: fails with `code`
    int code;
  } cases[] = {
      {"int", "-12", "-12", 0},
      {"int", "1.5", nullptr, 130020010},
      {"bool", "T", "true", 0},
      {"bool", "False", "false", 0},
      {"bool", "yes", nullptr, 130020010},
      {"float32", "0.1", "0.1", 0},
      {"float32", "1e60", nullptr, 130020010},
      {"float64", "3.500000", "3.5", 0},
      {"float64", "x", nullptr, 130020010},
      {"array", "[1,2]", "[1,2]", 0},
      {"object", "{\"a\":", nullptr, 130020010},
      {"string", "plain", "\"plain\"", 0},
      {"weird", "1", nullptr, 130020012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.data);
    // Columns in order are id, event, table, table data, data, kind and time; table and table data
    // come back wrapped as objects holding only an id.
    DriverEvent e{"e1", "alarm", "t1", "r1", c.data, c.kind, LocalTime(2023, 5, 1, 10)};
    auto form = FromEntity(&e);
    if (c.json == nullptr) {
      ASSERT_FALSE(form.ok());
      EXPECT_EQ(form.error().Code, c.code);
      EXPECT_EQ(form.error().Field, "tableData");
      continue;
    }
    ASSERT_TRUE(form.ok()) << form.error().Error();
    EXPECT_EQ(form->data, *common::json::Parse(c.json));
    EXPECT_EQ(form->table, Json({{"id", "t1"}}));
    EXPECT_EQ(form->table_data, Json({{"id", "r1"}}));
  }
  // A null row is refused with a code distinct from the data errors.
  EXPECT_EQ(FromEntity(static_cast<const DriverEvent*>(nullptr)).error().Code, 130020008);
}

// The instruct row keeps only ids: user and table by their id, tableData as a JSON array of its
// ids in order, and command as its JSON text. A tag missing from the form stays unset.
TEST(DriverInstructTest, FormToRowAndBack) {
  DriverInstructSchema form;
  auto st = common::json::Unmarshal(R"({"id":"i1","user":{"id":"u1","name":"n"},"table":{"id":""},
      "tableData":[{"id":"a"},{"id":"b"}],"command":{"name":"open"},"time":"2023-05-01 10:00:00"})",
                                    form);
  ASSERT_TRUE(st.ok());
  auto row = ToEntity(form);
  ASSERT_TRUE(row.ok()) << row.error().Error();
  EXPECT_EQ(row->user, "u1");
  EXPECT_EQ(row->table, std::optional<std::string>(""));
  EXPECT_EQ(row->table_data, std::optional<std::string>(R"(["a","b"])"));
  EXPECT_EQ(row->command, std::optional<std::string>(R"({"name":"open"})"));
  EXPECT_FALSE(row->tag.has_value());

  // Converting back rebuilds objects from ids alone, so the user's name given in the form does not
  // reappear.
  auto back = FromEntity(&*row);
  ASSERT_TRUE(back.ok());
  // "table" is written even when absent; ids of tableData keep their order.
  EXPECT_EQ(common::json::EncodeValue(*back),
            R"({"id":"i1","user":{"id":"u1"},"table":null,"tableData":[{"id":"a"},{"id":"b"}],)"
            R"("command":{"name":"open"},"time":")" +
                common::FormatRFC3339(LocalTime(2023, 5, 1, 10)) + R"("})");
}

// Every tableData entry must carry a string id, so one numeric id or one entry without an id
// refuses the whole list; an unreadable time is refused on time.
TEST(DriverInstructTest, Failures) {
  const struct {
    const char* form;
    int code;
    const char* field;
  } to_row[] = {
      {R"({"tableData":[{"id":"a"},{"id":5}]})", 130040011, "tableData"},
      {R"({"tableData":[{"name":"a"}]})", 130040011, "tableData"},
      {R"({"time":"yesterday"})", 130040010, "time"},
  };
  for (const auto& c : to_row) {
    SCOPED_TRACE(c.form);
    DriverInstructSchema form;
    ASSERT_TRUE(common::json::Unmarshal(c.form, form).ok());
    auto row = ToEntity(form);
    ASSERT_FALSE(row.ok());
    EXPECT_EQ(row.error().Code, c.code);
    EXPECT_EQ(row.error().Field, c.field);
  }

  // Columns in order are id, user, table, table data, command, tag and time. Command text that is
  // not JSON fails on command. A tableData array of numbers rather than id strings fails on
  // tableData.
  DriverInstruct bad_command{"i", "u", std::nullopt, std::nullopt, "{oops", std::nullopt, {}};
  EXPECT_EQ(FromEntity(&bad_command).error().Field, "command");
  DriverInstruct bad_ids{"i", "u", std::nullopt, R"([1,2])", std::nullopt, std::nullopt, {}};
  EXPECT_EQ(FromEntity(&bad_ids).error().Code, 130040010);
  EXPECT_EQ(FromEntity(&bad_ids).error().Field, "tableData");
  EXPECT_EQ(FromEntity(static_cast<const DriverInstruct*>(nullptr)).error().Code, 130040012);
}

// Z, +01:00 and no offset all give the same 10:00 local time, because the offset is ignored and
// the wall time kept.
TEST(TimeTextTest, OneWallTimeInThreeForms) {
  for (const char* text :
       {"2023-05-01T10:00:00Z", "2023-05-01T10:00:00+01:00", "2023-05-01 10:00:00"}) {
    SCOPED_TRACE(text);
    DriverInstructSchema form;
    form.time = text;
    auto row = ToEntity(form);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->time, LocalTime(2023, 5, 1, 10));
  }
  // A log's unreadable time is left out rather than refused.
  DriverInstructLogSchema log{"l1", "驱动", "s1", "ok", "", "soon"};
  EXPECT_FALSE(ToEntity(log).time.has_value());
  // A null log converts to an empty form rather than to an error.
  EXPECT_TRUE(FromEntity(static_cast<const DriverInstructLog*>(nullptr)).id.empty());
}

}  // namespace
}  // namespace driver::entity
