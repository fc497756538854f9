/*
 * Turns Reply values into typed results and readable text. Each To* helper first maps an error
 * reply to an error carrying its text. It then accepts only the reply types it supports and
 * reports any other type by name through Unexpected.
 */
#include "service/redis/reply.h"

#include <string_view>

namespace service::redis {

namespace {

const char* TypeName(Reply::Type type) {
  switch (type) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kStatus:
      return "status";
    case Reply::Type::kError:
      return "error";
    case Reply::Type::kInteger:
      return "integer";
    case Reply::Type::kString:
      return "string";
    case Reply::Type::kArray:
      return "array";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

common::ResponseError Unexpected(const Reply& reply, std::string_view wanted) {
  return common::Errorf("redis: unexpected %s reply, want %s", TypeName(reply.type), wanted);
}

}  // namespace

// Arrays are printed recursively, so [String "a", Integer 1] becomes "[a, (integer) 1]". Status
// and bulk strings print the same.
std::string Reply::DebugString() const {
  switch (type) {
    case Type::kNil:
      return "(nil)";
    case Type::kStatus:
    case Type::kString:
      return str;
    case Type::kError:
      return "(error) " + str;
    case Type::kInteger:
      return "(integer) " + std::to_string(integer);
    case Type::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += elements[i].DebugString();
      }
      return out + "]";
    }
  }
  return {};
}

// The error text is the reply text exactly, with no prefix added.
common::ResponseError ReplyError(const Reply& reply) { return common::PlainError(reply.str); }

common::Result<std::optional<std::string>> ReplyToOptionalString(const Reply& reply) {
  if (reply.IsError()) return ReplyError(reply);
  if (reply.IsNil()) return std::optional<std::string>();
  if (reply.IsText()) return std::optional<std::string>(reply.str);
  // An integer reply becomes its decimal text, e.g. 42 becomes "42".
  if (reply.IsInteger()) return std::optional<std::string>(std::to_string(reply.integer));
  return Unexpected(reply, "string");
}

common::Result<int64_t> ReplyToInteger(const Reply& reply) {
  if (reply.IsError()) return ReplyError(reply);
  if (reply.IsInteger()) return reply.integer;
  return Unexpected(reply, "integer");
}

common::Status ReplyToStatus(const Reply& reply) {
  if (reply.IsError()) return ReplyError(reply);
  return common::OkStatus();
}

common::Result<bool> ReplyToBool(const Reply& reply) {
  if (reply.IsError()) return ReplyError(reply);
  // Any nonzero integer is true, e.g. 2.
  if (reply.IsInteger()) return reply.integer != 0;
  if (reply.IsNil()) return false;
  // A status other than "OK" gives false.
  if (reply.type == Reply::Type::kStatus) return reply.str == "OK";
  return Unexpected(reply, "integer");
}

common::Result<std::vector<std::optional<std::string>>> ReplyToOptionalStrings(const Reply& reply) {
  if (reply.IsError()) return ReplyError(reply);
  if (!reply.IsArray()) return Unexpected(reply, "array");
  std::vector<std::optional<std::string>> out;
  out.reserve(reply.elements.size());
  for (const Reply& item : reply.elements) {
    // A nil element becomes nullopt, as in MGET. The first element that cannot be converted fails
    // the whole list.
    SVC_ASSIGN_OR_RETURN(auto value, ReplyToOptionalString(item));
    out.push_back(std::move(value));
  }
  return out;
}

common::Result<std::map<std::string, std::string>> ReplyToStringMap(const Reply& reply) {
  if (reply.IsError()) return ReplyError(reply);
  if (!reply.IsArray()) return Unexpected(reply, "array");
  if (reply.elements.size() % 2 != 0) {
    return common::Errorf("redis: field/value reply has an odd length %d", reply.elements.size());
  }
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < reply.elements.size(); i += 2) {
    const Reply& field = reply.elements[i];
    const Reply& value = reply.elements[i + 1];
    // Only text is accepted here, unlike ReplyToOptionalString. The first non-text element of the
    // pair is the one reported.
    if (!field.IsText() || !value.IsText())
      return Unexpected(field.IsText() ? value : field, "string");
    // emplace keeps the first value when a field appears twice.
    out.emplace(field.str, value.str);
  }
  return out;
}

}  // namespace service::redis
