/*
 * Turns handler results into HTTP answers. JSON texts pass through ResJSONText, which fills the
 * project placeholder on GET and turns "u+0027" back into quotes, stores the bytes under
 * kResponseBodyKey and writes them. ResError normalises an optional error record, logs it by
 * status, localises its message and sends it through ResJSON. RecoveryMiddleware wraps the rest of
 * the chain and turns any thrown fault into the same 500 answer through ResError, and
 * NoRouteHandler answers through ResError as well.
 */
#include "service/http/respond.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "service/logger/logger.h"

namespace service::http {

namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and never advance, so it is a no-op.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resumes after the inserted text, so a replacement that contains the pattern is never
    // rescanned; in "a'b", scanning resumes just after the inserted "u+0027".
    pos += to.size();
  }
}

// The project text as it may appear inside a JSON string: the replacement lands inside encoded
// JSON, so quotes and control characters in a caller's header must not break out of it.
std::string JsonStringContent(const std::string& text) {
  std::string quoted = common::json::Encode(common::json::Value(text));
  // Encode wraps the text in quotes and applies JSON escapes; dropping the first and last
  // characters leaves only the escaped body, so a"b encodes as "a\"b" and yields a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

namespace internal {

std::string ReplaceQuotes(std::string_view json_text) {
  std::string out(json_text);
  ReplaceAll(out, "'", "u+0027");
  return out;
}

common::ResponseError BodyError(const common::ResponseError& cause, std::string_view format) {
  return common::WrapResponseWithField(cause, 400, "", 100020001, nullptr, format, cause.Error());
}

}  // namespace internal

std::string GetProjectName(const Ctx& c) {
  std::string project = c.request().headers.Get("x-request-project");
  if (project.empty()) project = c.request().Query("x-request-project");
  // The header wins over the query parameter, and only when both are empty does the fallback
  // apply.
  return project.empty() ? "default" : project;
}

void ResJSONText(Ctx& c, int status, std::string json_text) {
  if (c.request().method == "GET") {
    ReplaceAll(json_text, "__project_id__", JsonStringContent(GetProjectName(c)));
  }
  ReplaceAll(json_text, "u+0027", "'");
  // Kept in the per-request value store so code later in the chain can still read the exact answer
  // bytes after Write.
  c.Set(kResponseBodyKey, json_text);
  c.Write(status, kJsonContentType, std::move(json_text));
}

namespace {

struct ErrorItem {
  int64_t code = 0;
  std::string message;
  std::string field;
  std::string detail;
  static constexpr auto kJsonFields =
      std::make_tuple(common::json::Field("code", &ErrorItem::code),
                      common::json::Field("message", &ErrorItem::message),
                      common::json::Field("field", &ErrorItem::field),
                      common::json::Field("detail", &ErrorItem::detail));
};

}  // namespace

void ResError(Ctx& c, const std::optional<common::ResponseError>& error,
              std::optional<int> status) {
  common::ResponseError record;
  // No error becomes the generic internal-server record. A plain error is wrapped as 400 with its
  // own text and without a captured stack. A full record is used as given.
  if (!error) {
    record = common::ErrInternalServer();
  } else if (error->IsPlain()) {
    record = common::MakeWrapped(&*error, 400, "", 400, nullptr, error->Error());
    record.stack = nullptr;
  } else {
    record = *error;
  }
  // The override changes only this local copy, not the caller's record.
  if (status) record.StatusCode = *status;

  if (record.ERR) {
    if (record.Message.empty()) record.Message = record.ERR->Error();
    // From 500 up the log carries the cause's stack, 400 to 499 logs only the text, and lower
    // statuses are not logged at all.
    if (record.StatusCode >= 500) {
      logger::WithContext(c.context().WithStack(*record.ERR)).Errorf("%s", record.ERR->Error());
    } else if (record.StatusCode >= 400) {
      logger::WithContext(c.context()).Errorf("%s", record.ERR->Error());
    }
  }

  std::string message;
  if (c.localizer() != nullptr) {
    if (auto localized = c.localizer()->Localize(c.language(), record.Code, record.Data.get())) {
      message = *localized;
    }
  }
  // Message order: the localised catalogue text, then the record's message, then its error text.
  if (message.empty()) message = record.Message;
  if (message.empty()) message = record.Error();

  // Without a field name the answer is the fixed four-key item with an empty field. With one, the
  // message is repeated under a key named by the field, so Field "name" adds "name": message.
  if (record.Field.empty()) {
    ErrorItem item{record.Code, message, "", record.Error()};
    ResJSON(c, record.StatusCode, item);
    return;
  }
  common::json::Value body = common::json::Value::object();
  body["code"] = record.Code;
  body["message"] = message;
  body["detail"] = record.Error();
  body[record.Field] = message;
  ResJSON(c, record.StatusCode, body);
}

namespace {

std::string PanicStack() {
  auto stack = common::CallStack::Capture(2);
  std::string out;
  for (void* frame : stack->Frames()) {
    // Without debug line tables at run time the file and line are unknown.
    out += common::Sprintf("???:0 (0x%x)\n\t%s: ???\n", reinterpret_cast<uintptr_t>(frame),
                           common::SymbolName(frame));
  }
  return out;
}

}  // namespace

Handler RecoveryMiddleware() {
  return [](Ctx& c) {
    std::string what;
    try {
      // Returning here skips the fault path; anything thrown by later handlers lands in the catch
      // clauses below.
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown fault";
    }
    logger::WithContext(c.context()).WithField("stack", PanicStack()).Errorf("[panic]: %v", what);
    // Write replaces any answer a handler set before throwing, and it aborts the chain, so nothing
    // after the faulting handler runs.
    ResError(c, common::ErrInternalServer());
  };
}

Handler NoRouteHandler() {
  return [](Ctx& c) { ResError(c, common::ErrNoRoute()); };
}

}  // namespace service::http
