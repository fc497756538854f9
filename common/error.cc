/*
 * Implements ResponseError and its builders. A ResponseError is either a plain text error or a
 * record with HTTP status, code, field and data. Records keep a cause chain through ERR, and each
 * link may carry a captured call stack. Error, Verbose and HasCode walk that chain. The predefined
 * errors are built once on first use and returned by reference.
 */
#include "common/error.h"

#include <nlohmann/json.hpp>

namespace common {

std::string ResponseError::Error() const {
  // A record with a cause reports its cause's text, not its own Message.
  if (kind == Kind::kRecord && ERR) return ERR->Error();
  return Message;
}

std::string ResponseError::Verbose() const {
  std::string out = Error();
  // Appends every stack along the cause chain, outermost first, after the top-level text.
  for (const ResponseError* e = this; e != nullptr; e = e->ERR.get()) {
    if (e->stack) {
      out += "\n";
      out += e->stack->ToString();
    }
  }
  return out;
}

bool ResponseError::HasCode(int code) const {
  for (const ResponseError* e = this; e != nullptr; e = e->ERR.get()) {
    // Plain links never match, even when their Code field holds the value.
    if (e->kind == Kind::kRecord && e->Code == code) return true;
  }
  return false;
}

JsonPtr EmptyObject() {
  // One shared empty JSON object serves every error that uses empty data.
  static const JsonPtr empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  return empty;
}

JsonPtr MakeData(nlohmann::json data) {
  return std::make_shared<const nlohmann::json>(std::move(data));
}

ResponseError PlainError(std::string text) {
  ResponseError e;
  e.kind = ResponseError::Kind::kPlain;
  e.Message = std::move(text);
  return e;
}

ResponseError PlainErrorWithStack(std::string text) {
  ResponseError e = PlainError(std::move(text));
  e.stack = CallStack::Capture(1);
  return e;
}

ResponseError WrapPlain(const ResponseError& cause, std::string_view what) {
  // Yields "what: cause" as a plain error, keeping the cause as ERR for HasCode and Verbose.
  ResponseError e = PlainError(std::string(what) + ": " + cause.Error());
  e.ERR = std::make_shared<const ResponseError>(cause);
  return e;
}

ResponseError MakeResponse(int status, std::string field, int code, JsonPtr data,
                           std::string message) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = status;
  e.Field = std::move(field);
  e.Data = std::move(data);
  // The cause is a plain copy of the message, with no stack.
  e.ERR = std::make_shared<const ResponseError>(PlainError(message));
  e.Message = std::move(message);
  return e;
}

ResponseError MakeWrapped(const ResponseError* cause, int status, std::string field, int code,
                          JsonPtr data, std::string message) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = status;
  e.Field = std::move(field);
  e.Data = std::move(data);
  e.Message = std::move(message);
  // The cause and a stack are attached only when a cause is given; a null cause gives a record
  // with neither.
  if (cause != nullptr) {
    e.ERR = std::make_shared<const ResponseError>(*cause);
    e.stack = CallStack::Capture(2);
  }
  return e;
}

namespace {

// With with_stack, the stack is captured once when the static is first built, so it shows that
// first caller's path.
ResponseError Predefined(int status, int code, const char* message, bool empty_data,
                         bool with_stack = false) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = status;
  e.Message = message;
  e.ERR = std::make_shared<const ResponseError>(with_stack ? PlainErrorWithStack(message)
                                                           : PlainError(message));
  // These errors carry an empty JSON object as data; the others leave Data unset.
  if (empty_data) e.Data = EmptyObject();
  return e;
}

}  // namespace

#define SVC_PREDEFINED_ERROR(name, ...)                     \
  const ResponseError& name() {                             \
    static const ResponseError e = Predefined(__VA_ARGS__); \
    return e;                                               \
  }

// Each name becomes a function holding a lazily built static, so concurrent first calls are
// initialized only once.
SVC_PREDEFINED_ERROR(ErrBadRequest, 400, 400, "请求发生错误", true)
SVC_PREDEFINED_ERROR(ErrInvalidParent, 400, 400, "无效的父级节点", true)
SVC_PREDEFINED_ERROR(ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true)
SVC_PREDEFINED_ERROR(ErrNotAllowDelete, 400, 400, "资源不允许删除", true)
SVC_PREDEFINED_ERROR(ErrInvalidUserName, 400, 400, "无效的用户名", true)
SVC_PREDEFINED_ERROR(ErrInvalidPassword, 400, 400, "无效的密码", true)
SVC_PREDEFINED_ERROR(ErrInvalidUser, 400, 400, "无效的用户", true)
SVC_PREDEFINED_ERROR(ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true)
SVC_PREDEFINED_ERROR(ErrNoPerm, 401, 401, "无访问权限", false)
SVC_PREDEFINED_ERROR(ErrInvalidToken, 401, 401, "令牌失效", false)
SVC_PREDEFINED_ERROR(ErrNotToken, 401, 401, "未找到令牌", false)
SVC_PREDEFINED_ERROR(ErrNotFound, 400, 100030002, "资源不存在", false, true)
SVC_PREDEFINED_ERROR(ErrMethodNotAllow, 405, 405, "方法不被允许", false)
SVC_PREDEFINED_ERROR(ErrTooManyRequests, 429, 429, "请求过于频繁", false)
SVC_PREDEFINED_ERROR(ErrInternalServer, 500, 500, "服务器发生错误", false)
SVC_PREDEFINED_ERROR(ErrNoRoute, 404, 100030003, "未找到请求路由", true)

#undef SVC_PREDEFINED_ERROR

}  // namespace common
