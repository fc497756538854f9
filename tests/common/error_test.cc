/*
 * Checks how response errors are built and read. A wrapped error reports its cause's text but
 * keeps its own message. Constructors format the message from printf-like verbs. Predefined
 * records carry a fixed status, code and message. A malformed format falls back to its text
 * instead of throwing, and the Result macro returns the first error up the call chain.
 */
#include "common/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/result.h"

namespace common {
namespace {

TEST(ResponseErrorTest, TextIsTheCausesTextOrTheMessage) {
  auto plain = PlainError("boom");
  EXPECT_TRUE(plain.IsPlain());
  EXPECT_EQ(plain.Error(), "boom");

  // Wrapping keeps plain as the cause, so Error() gives the cause's text and not the new message.
  auto wrapped = WrapResponseWithField(plain, 400, "", 130010001, nullptr, "运行失败");
  EXPECT_EQ(wrapped.Message, "运行失败");
  EXPECT_EQ(wrapped.Error(), "boom");
  EXPECT_NE(wrapped.stack, nullptr);

  // With a null cause, Error() falls back to Message.
  auto no_cause = WrapResponseWithField(nullptr, 400, "", 1, nullptr, "m");
  EXPECT_EQ(no_cause.ERR, nullptr);
  EXPECT_EQ(no_cause.Error(), "m");
}

TEST(ResponseErrorTest, ConstructorsFillTheRecord) {
  auto e = NewResponseWithField(404, "name", 100030002, nullptr, "记录%s不存在: %d", "x", 7);
  EXPECT_EQ(e.StatusCode, 404);
  EXPECT_EQ(e.Code, 100030002);
  EXPECT_EQ(e.Field, "name");
  EXPECT_EQ(e.Message, "记录x不存在: 7");
  ASSERT_NE(e.ERR, nullptr);
  EXPECT_EQ(e.ERR->Error(), "记录x不存在: 7");

  // Both %v and %+v print the bare value here, giving "1 and two"; this constructor also fills
  // Data with an empty JSON object.
  auto b = New400Response(130010002, "%v and %+v", 1, "two");
  EXPECT_EQ(b.StatusCode, 400);
  EXPECT_EQ(b.Message, "1 and two");
  ASSERT_NE(b.Data, nullptr);
  EXPECT_EQ(*b.Data, nlohmann::json::object());
}

TEST(ResponseErrorTest, PredefinedRecords) {
  struct Case {
    const ResponseError& e;
    int status;
    int code;
    const char* message;
    bool has_data;
  };
  const Case cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误", true},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员", true},
      {ErrNoPerm(), 401, 401, "无访问权限", false},
      {ErrNotFound(), 400, 100030002, "资源不存在", false},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许", false},
      {ErrInternalServer(), 500, 500, "服务器发生错误", false},
      {ErrNoRoute(), 404, 100030003, "未找到请求路由", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.e.StatusCode, c.status);
    EXPECT_EQ(c.e.Code, c.code);
    EXPECT_EQ(c.e.Message, c.message);
    EXPECT_EQ(c.e.Error(), c.message);
    EXPECT_EQ(c.e.Data != nullptr, c.has_data);
  }
  // The cause of the predefined not-found record carries a stack too.
  EXPECT_NE(ErrNotFound().ERR->stack, nullptr);
}

TEST(ResponseErrorTest, MalformedFormatNeverThrows) {
  EXPECT_EQ(Errorf("100%").Error(), "100%");
  EXPECT_EQ(Errorf("%d%%", 5).Error(), "5%");
  EXPECT_EQ(Errorf("%s|%v|%d|%.2f|%x|{}", 1, true, "s", 2.5, 255).Error(), "1|true|s|2.50|ff|{}");
  // With too few arguments for the verbs, the format text comes back unchanged.
  EXPECT_EQ(Errorf("%s %s", 1).Error(), "%s %s");
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd: %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  // When Half fails, the macro returns its error from Quarter at once: for 6, Half(6) gives 3 and
  // then Half(3) fails with "odd: 3".
  SVC_ASSIGN_OR_RETURN(int h, Half(v));
  SVC_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, PropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Error(), "odd: 3");
}

}  // namespace
}  // namespace common
