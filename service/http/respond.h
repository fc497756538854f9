#pragma once

// The HTTP edge of the error model: reading request bodies, writing JSON answers and error
// answers, recovering from thrown faults, and the not-found answer. Handlers call these and
// nothing else to talk HTTP.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

#include "service/http/router.h"

namespace service::http {

// Key of the per-request value store that keeps the final answer bytes.
inline constexpr const char* kResponseBodyKey = "service/res-body";
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

namespace internal {
// Replaces every single quote of a JSON text by the six characters u+0027.
std::string ReplaceQuotes(std::string_view json_text);
common::ResponseError BodyError(const common::ResponseError& cause, std::string_view format);
}  // namespace internal

// Decodes the request body into `target`, then stores every single quote of its texts as the
// six characters "u+0027" (the answers turn them back). Failures are 400 / 100020001 records.
template <class T>
common::Status ParseJSON(Ctx& c, T& target) {
  if (auto s = common::json::Unmarshal(c.request().body, target); !s.ok()) {
    return internal::BodyError(s.error(), "解析请求参数发生错误 - %s");
  }
  auto encoded = common::json::Marshal(target);
  if (!encoded.ok()) {
    return internal::BodyError(encoded.error(), "替换图片项目标识时序列化请求参数发生错误 - %s");
  }
  if (encoded->find('\'') == std::string::npos) return common::OkStatus();
  T replaced{};
  if (auto s = common::json::Unmarshal(internal::ReplaceQuotes(*encoded), replaced); !s.ok()) {
    return internal::BodyError(s.error(), "替换特殊符号时解序列化请求参数发生错误 - %s");
  }
  target = std::move(replaced);
  return common::OkStatus();
}

// Writes an already encoded JSON text as the answer: on GET, "__project_id__" becomes the
// request's project; "u+0027" becomes "'" again. Ends the chain.
void ResJSONText(Ctx& c, int status, std::string json_text);

// Encodes `value` with the project codec and answers it (see ResJSONText). A value that cannot be
// encoded throws, and the recovery middleware answers 500.
template <class T>
void ResJSON(Ctx& c, int status, const T& value) {
  ResJSONText(c, status, common::json::EncodeValue(value));
}

// Answers an error: the record as it is, a plain error as 400/400 with its text, no error as
// 500; `status` overrides the record's status for this answer only. Logs the cause (with its
// stack for statuses from 500 up) and localises the message by the record's code.
void ResError(Ctx& c, const std::optional<common::ResponseError>& error,
              std::optional<int> status = std::nullopt);

// Catches what later handlers throw: logs "[panic]: %v" with the stack and answers 500.
Handler RecoveryMiddleware();
// The not-found answer (404, 100030003).
Handler NoRouteHandler();

// The project of a request: header "x-request-project", else the query parameter, else
// "default".
std::string GetProjectName(const Ctx& c);

}  // namespace service::http
