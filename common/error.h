#pragma once

// ResponseError: the one error value of the service. A record carries the HTTP status, the
// nine-digit business code, the message, an optional cause, the request field it is about and
// template data for localisation; a plain error (Kind::kPlain) carries only its text, like an
// error from a library. Values are cheap to copy: the cause, the data and the stack are shared.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/format.h"
#include "common/stack.h"

namespace common {

class ResponseError;
using Error = ResponseError;
using ErrorPtr = std::shared_ptr<const ResponseError>;
using JsonPtr = std::shared_ptr<const nlohmann::json>;

class ResponseError {
 public:
  enum class Kind { kPlain, kRecord };

  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  ErrorPtr ERR;  // the cause, absent for plain errors made from a text
  std::string Field;
  JsonPtr Data;

  Kind kind = Kind::kRecord;
  CallStackPtr stack;  // where the cause was wrapped (or the plain error made)

  // The error's text: the cause's text when there is a cause, otherwise the message.
  std::string Error() const;
  // The text followed by the call stacks of the error and its causes ("%+v").
  std::string Verbose() const;

  bool IsPlain() const { return kind == Kind::kPlain; }
  // True when this error or one of its causes carries `code`.
  bool HasCode(int code) const;
};

// An empty JSON object, the template data of most 400 records.
JsonPtr EmptyObject();
JsonPtr MakeData(nlohmann::json data);

// A plain error with the given text (Go's errors.New).
ResponseError PlainError(std::string text);
// A plain error with its call stack attached (for "%+v" printing).
ResponseError PlainErrorWithStack(std::string text);
// A plain error whose text names what failed and keeps the cause ("what: cause").
ResponseError WrapPlain(const ResponseError& cause, std::string_view what);

template <class... Args>
ResponseError Errorf(std::string_view format, const Args&... args) {
  return PlainError(Sprintf(format, args...));
}

ResponseError MakeResponse(int status, std::string field, int code, JsonPtr data,
                           std::string message);
ResponseError MakeWrapped(const ResponseError* cause, int status, std::string field, int code,
                          JsonPtr data, std::string message);

template <class... Args>
ResponseError NewResponse(int status, int code, JsonPtr data, std::string_view format,
                          const Args&... args) {
  return MakeResponse(status, {}, code, std::move(data), Sprintf(format, args...));
}

template <class... Args>
ResponseError NewResponseWithField(int status, std::string field, int code, JsonPtr data,
                                   std::string_view format, const Args&... args) {
  return MakeResponse(status, std::move(field), code, std::move(data), Sprintf(format, args...));
}

template <class... Args>
ResponseError New400Response(int code, std::string_view format, const Args&... args) {
  return MakeResponse(400, {}, code, EmptyObject(), Sprintf(format, args...));
}

// Keeps `cause` (with the current call stack attached) and sets the record's own message. A
// null cause gives a record without cause.
template <class... Args>
ResponseError WrapResponseWithField(const ResponseError* cause, int status, std::string field,
                                    int code, JsonPtr data, std::string_view format,
                                    const Args&... args) {
  return MakeWrapped(cause, status, std::move(field), code, std::move(data),
                     Sprintf(format, args...));
}
template <class... Args>
ResponseError WrapResponseWithField(const ResponseError& cause, int status, std::string field,
                                    int code, JsonPtr data, std::string_view format,
                                    const Args&... args) {
  return MakeWrapped(&cause, status, std::move(field), code, std::move(data),
                     Sprintf(format, args...));
}

// Predefined records, built once and shared; copies may be changed, the originals never are.
const ResponseError& ErrBadRequest();
const ResponseError& ErrInvalidParent();
const ResponseError& ErrNotAllowDeleteWithChild();
const ResponseError& ErrNotAllowDelete();
const ResponseError& ErrInvalidUserName();
const ResponseError& ErrInvalidPassword();
const ResponseError& ErrInvalidUser();
const ResponseError& ErrUserDisable();
const ResponseError& ErrNoPerm();
const ResponseError& ErrInvalidToken();
const ResponseError& ErrNotToken();
const ResponseError& ErrNotFound();
const ResponseError& ErrMethodNotAllow();
const ResponseError& ErrTooManyRequests();
const ResponseError& ErrInternalServer();
// The router's answer for an unknown path: 404, 100030003, "未找到请求路由".
const ResponseError& ErrNoRoute();

}  // namespace common

template <>
struct fmt::formatter<common::ResponseError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const common::ResponseError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Error(), ctx);
  }
};
