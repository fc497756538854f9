/*
 * Unit tests for the reply conversion helpers and the argument builders, run on hand-built Reply
 * values with no server. They fix which reply shapes convert to optional strings, integers,
 * booleans and maps and which fail, how SetArgs and ExpireArgs choose between second and
 * millisecond units, and how ParseTransactionReplies reads the sequence of MULTI's reply, the
 * QUEUED replies and EXEC's reply.
 */
#include "service/redis/reply.h"

#include <gtest/gtest.h>

#include "service/redis/client.h"

namespace service::redis {
namespace {

TEST(ReplyTest, MissingValuesAreValuesAndErrorRepliesAreErrors) {
  // Nil becomes an empty optional, which differs from a present empty string.
  auto missing = ReplyToOptionalString(Reply::Nil());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto empty = ReplyToOptionalString(Reply::String(""));
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  // An error reply fails the conversion, and its text passes through unchanged.
  auto wrongtype = ReplyToOptionalString(Reply::Error("WRONGTYPE Operation against a key"));
  ASSERT_FALSE(wrongtype.ok());
  EXPECT_EQ(wrongtype.error().Error(), "WRONGTYPE Operation against a key");

  // A reply of the wrong shape fails rather than being coerced: a string is not taken as an
  // integer, and an integer is not taken as a map.
  EXPECT_FALSE(ReplyToInteger(Reply::String("1")).ok());
  EXPECT_FALSE(ReplyToStringMap(Reply::Integer(1)).ok());
  EXPECT_FALSE(ReplyToStatus(Reply::Error("ERR x")).ok());
}

TEST(ReplyTest, BoolCoversIntegerAndSetNxReplies) {
  struct Case {
    Reply reply;
    bool value;
  };
  // Integer replies map 1 to true and 0 to false; the OK status from a SET NX that wrote is true,
  // and the Nil from one that did not write is false.
  const Case cases[] = {{Reply::Integer(1), true},
                        {Reply::Integer(0), false},
                        {Reply::Status("OK"), true},
                        {Reply::Nil(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.DebugString());
    auto value = ReplyToBool(c.reply);
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, c.value);
  }
}

TEST(ReplyTest, FieldValueArrayBecomesAMap) {
  auto map = ReplyToStringMap(Reply::Array(
      {Reply::String("a"), Reply::String("1"), Reply::String("b"), Reply::String("")}));
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  // An odd-length array has a field with no value, so it fails.
  EXPECT_FALSE(ReplyToStringMap(Reply::Array({Reply::String("a")})).ok());
}

TEST(SetArgsTest, ChoosesTheExpiryUnit) {
  struct Case {
    std::chrono::milliseconds expiration;
    bool nx;
    Args words;
  };
  // Zero or negative expirations add no expiry words; whole seconds use EX (30 s gives EX 30),
  // anything else uses PX (1500 ms gives PX 1500), and NX comes after the expiry words.
  const Case cases[] = {
      {std::chrono::milliseconds(0), false, {"SET", "k", "v"}},
      {std::chrono::milliseconds(-5), false, {"SET", "k", "v"}},
      {std::chrono::seconds(30), false, {"SET", "k", "v", "EX", "30"}},
      {std::chrono::milliseconds(1500), false, {"SET", "k", "v", "PX", "1500"}},
      {std::chrono::milliseconds(0), true, {"SET", "k", "v", "NX"}},
      {std::chrono::seconds(2), true, {"SET", "k", "v", "EX", "2", "NX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration.count());
    EXPECT_EQ(SetArgs("k", "v", c.expiration, c.nx), c.words);
  }
  EXPECT_EQ(ExpireArgs("k", std::chrono::seconds(3)), (Args{"EXPIRE", "k", "3"}));
  EXPECT_EQ(ExpireArgs("k", std::chrono::milliseconds(250)), (Args{"PEXPIRE", "k", "250"}));
}

TEST(TransactionRepliesTest, ReturnsExecResultsOrTheRefusedCommand) {
  // MULTI's OK, one QUEUED per command, then EXEC's array; with a count of 2 the result is that
  // array, and per-command error replies stay inside it.
  auto done = ParseTransactionReplies(
      {Reply::Status("OK"), Reply::Status("QUEUED"), Reply::Status("QUEUED"),
       Reply::Array({Reply::Status("OK"), Reply::Error("WRONGTYPE x")})},
      2);
  ASSERT_TRUE(done.ok());
  ASSERT_EQ(done->size(), 2u);
  EXPECT_TRUE((*done)[1].IsError());

  // A command refused while queueing aborts everything; the caller learns which and why.
  auto aborted = ParseTransactionReplies(
      {Reply::Status("OK"), Reply::Status("QUEUED"),
       Reply::Error("ERR wrong number of arguments for 'get' command"),
       Reply::Error("EXECABORT Transaction discarded because of previous errors.")},
      2);
  ASSERT_FALSE(aborted.ok());
  // The returned error is the first command refused while queueing, not the EXECABORT that follows
  // it.
  EXPECT_EQ(aborted.error().Error(), "ERR wrong number of arguments for 'get' command");

  // A Nil in place of EXEC's array fails, and so does a sequence that ends before EXEC's reply.
  EXPECT_FALSE(ParseTransactionReplies({Reply::Status("OK"), Reply::Nil()}, 0).ok());
  EXPECT_FALSE(ParseTransactionReplies({Reply::Status("OK")}, 0).ok());
}

}  // namespace
}  // namespace service::redis
