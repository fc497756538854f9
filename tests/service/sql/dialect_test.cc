/*
 * Checks the per-database Dialect rules and the error classification from db_error.
 * QuoteIdentifier wraps a name in the database's own quote character and doubles that character
 * inside it. Bind rewrites only real ? placeholders, numbers them for Postgres, expands list
 * values into comma-separated groups and flattens their elements into the parameter list. Errors
 * built by MakeDbError keep their native code through common wrapping, so Classify and NativeError
 * can still recover it.
 */
#include "service/sql/dialect.h"

#include <gtest/gtest.h>

#include "service/sql/db_error.h"

namespace service::sql {
namespace {

TEST(DialectTest, QuotesIdentifiersDoublingEmbeddedQuotes) {
  struct Case {
    DbKind kind;
    std::string name;
    std::string want;
  };
  // MySQL uses backticks, Postgres and SQLite double quotes; only the dialect's own quote is
  // doubled, so a double quote in a MySQL name or a backtick in a Postgres name passes through.
  // The last case expects a NUL byte to be dropped from the name instead of cutting it short.
  const Case cases[] = {
      {DbKind::kMySQL, "driver_event", "`driver_event`"},
      {DbKind::kMySQL, "a`b", "`a``b`"},
      {DbKind::kMySQL, "x`; DROP TABLE t; --", "`x``; DROP TABLE t; --`"},
      {DbKind::kMySQL, "say \"hi\"", "`say \"hi\"`"},
      {DbKind::kPostgres, "tableData", "\"tableData\""},
      {DbKind::kPostgres, "a\"b", "\"a\"\"b\""},
      {DbKind::kPostgres, "back`tick", "\"back`tick\""},
      {DbKind::kSQLite, "x\"; DROP TABLE t; --", "\"x\"\"; DROP TABLE t; --\""},
      {DbKind::kSQLite, std::string("nul\0cut", 7), "\"nulcut\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dialect::For(c.kind).QuoteIdentifier(c.name), c.want);
  }
}

// These names match the DBType strings that NewDB accepts.
TEST(DialectTest, NamesTheConfiguredTypes) {
  EXPECT_EQ(Dialect::For(DbKind::kMySQL).Name(), "mysql");
  EXPECT_EQ(Dialect::For(DbKind::kPostgres).Name(), "postgres");
  EXPECT_EQ(Dialect::For(DbKind::kSQLite).Name(), "sqlite3");
}

TEST(DialectTest, BindRewritesPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    DbKind kind;
    std::string sql;
    std::vector<Value> params;
    std::string want;
  };
  const Case cases[] = {
      {DbKind::kPostgres,
       "SELECT * FROM t WHERE a = ? AND b > ?",
       {1, 2},
       "SELECT * FROM t WHERE a = $1 AND b > $2"},
      {DbKind::kPostgres,
       "SELECT '?', \"q?\" FROM t WHERE a = ?",
       {1},
       "SELECT '?', \"q?\" FROM t WHERE a = $1"},
      {DbKind::kPostgres, "SELECT 'it''s ?' , ? -- why?\n", {1}, "SELECT 'it''s ?' , $1 -- why?\n"},
      {DbKind::kPostgres, "SELECT /* ? */ ?", {1}, "SELECT /* ? */ $1"},
      {DbKind::kPostgres, "SELECT E'\\'?' , ?", {1}, "SELECT E'\\'?' , $1"},
      {DbKind::kMySQL,
       "SELECT 'a\\'?' , `c?` FROM t WHERE x = ?",
       {1},
       "SELECT 'a\\'?' , `c?` FROM t WHERE x = ?"},
      {DbKind::kSQLite, "SELECT ? # not a comment here", {1}, "SELECT ? # not a comment here"},
      // Lists: bare and parenthesised placeholders, numbering continues after a list.
      {DbKind::kPostgres,
       "DELETE FROM t WHERE id IN ? AND n = ?",
       {Value::List({"a", "b", "c"}), 5},
       "DELETE FROM t WHERE id IN ($1,$2,$3) AND n = $4"},
      {DbKind::kMySQL,
       "SELECT 1 FROM t WHERE id NOT IN ( ? )",
       {Value::List({1, 2})},
       "SELECT 1 FROM t WHERE id NOT IN ( ?,? )"},
      {DbKind::kSQLite,
       "SELECT 1 FROM t WHERE id IN ?",
       {Value::List({})},
       "SELECT 1 FROM t WHERE id IN (NULL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The result holds the rewritten sql and the flattened params.
    auto st = Dialect::For(c.kind).Bind(c.sql, c.params);
    ASSERT_TRUE(st.ok()) << st.error().Error();
    EXPECT_EQ(st->sql, c.want);
  }
}

TEST(DialectTest, BindFlattensListParametersInOrder) {
  // Worked example: 0, the list {1,2}, and 3 flatten to params 0, 1, 2, 3, lining up with $1 to
  // $4, which the loop checks by index.
  auto st = Dialect::For(DbKind::kPostgres)
                .Bind("SELECT ? WHERE x IN ? AND y = ?", {0, Value::List({1, 2}), 3});
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->params.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(st->params[static_cast<size_t>(i)], Value(i));
}

TEST(DialectTest, BindRejectsWrongParameterCountAndNestedLists) {
  const Dialect& d = Dialect::For(DbKind::kMySQL);
  // Each mismatch fails: a placeholder with no value, a value where the only ? is quoted, two
  // placeholders for one value, and a list nested inside a list.
  EXPECT_FALSE(d.Bind("SELECT ?", {}).ok());
  EXPECT_FALSE(d.Bind("SELECT '?'", {1}).ok());
  EXPECT_FALSE(d.Bind("SELECT ?, ?", {1}).ok());
  EXPECT_FALSE(d.Bind("SELECT 1 WHERE a IN ?", {Value::List({Value::List({1})})}).ok());
}

TEST(DbErrorTest, ClassifiesByNativeCodeThroughWrapping) {
  struct Case {
    DbError info;
    Failure want;
  };
  // Each helper fills only its own database's native field and leaves the others at their
  // defaults, which the NativeError checks below compare field by field.
  auto my = [](int err) {
    DbError e;
    e.kind = DbKind::kMySQL;
    e.mysql_errno = err;
    e.message = "whatever the server says";
    return e;
  };
  auto pg = [](std::string state) {
    DbError e;
    e.kind = DbKind::kPostgres;
    e.sqlstate = std::move(state);
    e.message = "localised text";
    return e;
  };
  auto lite = [](int code, std::string message) {
    DbError e;
    e.kind = DbKind::kSQLite;
    e.sqlite_code = code;
    e.message = std::move(message);
    return e;
  };
  // For SQLite, code 1 is told apart by message text into missing table or missing column; both
  // UNIQUE-constraint codes count as duplicates, while a NOT NULL failure falls to kOther.
  const Case cases[] = {
      {my(1049), Failure::kMissingDatabase},
      {my(1146), Failure::kMissingTable},
      {my(1054), Failure::kMissingColumn},
      {my(1062), Failure::kDuplicateKey},
      {my(1213), Failure::kDeadlock},
      {my(1064), Failure::kOther},
      {pg("3F000"), Failure::kMissingDatabase},
      {pg("42P01"), Failure::kMissingTable},
      {pg("42703"), Failure::kMissingColumn},
      {pg("23505"), Failure::kDuplicateKey},
      {pg("0A000"), Failure::kStalePlan},
      {pg("40P01"), Failure::kDeadlock},
      {pg("42601"), Failure::kOther},
      {lite(1, "no such table: driver_event"), Failure::kMissingTable},
      {lite(1, "no such column: foo"), Failure::kMissingColumn},
      {lite(1, "table t has no column named foo"), Failure::kMissingColumn},
      {lite(2067, "UNIQUE constraint failed: t.id"), Failure::kDuplicateKey},
      {lite(1555, "UNIQUE constraint failed: t.id"), Failure::kDuplicateKey},
      {lite(1299, "NOT NULL constraint failed: t.time"), Failure::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.message + " " + c.info.sqlstate + std::to_string(c.info.mysql_errno));
    common::Error err = MakeDbError(c.info);
    // Wrapping with a response status and code must not hide the native error from Classify or
    // NativeError.
    common::Error wrapped = common::WrapResponseWithField(err, 400, "", 100030001,
                                                          common::EmptyObject(), "save failed");
    EXPECT_EQ(Classify(wrapped), c.want);
    auto native = NativeError(wrapped);
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(native->mysql_errno, c.info.mysql_errno);
    EXPECT_EQ(native->sqlstate, c.info.sqlstate);
    EXPECT_EQ(native->sqlite_code, c.info.sqlite_code);
  }
  // Matching text alone yields kNone: Classify needs the native error attached by MakeDbError.
  EXPECT_EQ(Classify(common::PlainError("no such table: t")), Failure::kNone);
}

TEST(DbErrorTest, TextsFollowTheDriverForms) {
  DbError my;
  my.kind = DbKind::kMySQL;
  my.mysql_errno = 1146;
  my.message = "Table 'p.t' doesn't exist";
  // MySQL text is "Error <errno>: <message>"; Postgres puts "ERROR: " before the message and the
  // SQLSTATE in parentheses after it.
  EXPECT_EQ(MakeDbError(my).Error(), "Error 1146: Table 'p.t' doesn't exist");
  DbError pg;
  pg.kind = DbKind::kPostgres;
  pg.sqlstate = "3F000";
  pg.message = "schema \"p\" does not exist";
  EXPECT_EQ(MakeDbError(pg).Error(), "ERROR: schema \"p\" does not exist (SQLSTATE 3F000)");
}

}  // namespace
}  // namespace service::sql
