#pragma once

// Reply: one Redis reply copied out of the protocol reader, so it can outlive the connection it
// came from. Plain value type; safe to move between threads. The To* helpers turn a reply into
// the value a typed command expects, mapping an error reply to an error and a wrong reply type
// to a clear error instead of a crash.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace service::redis {

struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  std::string str;  // kStatus, kError, kString
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray

  static Reply Nil() { return Reply{}; }
  static Reply Status(std::string text) { return Reply{Type::kStatus, std::move(text), 0, {}}; }
  static Reply Error(std::string text) { return Reply{Type::kError, std::move(text), 0, {}}; }
  static Reply Integer(int64_t value) { return Reply{Type::kInteger, {}, value, {}}; }
  static Reply String(std::string value) { return Reply{Type::kString, std::move(value), 0, {}}; }
  static Reply Array(std::vector<Reply> items) {
    return Reply{Type::kArray, {}, 0, std::move(items)};
  }

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  bool IsArray() const { return type == Type::kArray; }
  bool IsInteger() const { return type == Type::kInteger; }
  // A bulk string or a status text.
  bool IsText() const { return type == Type::kString || type == Type::kStatus; }

  // A readable form for logs and error texts ("(nil)", "OK", "(integer) 1", "[a, b]").
  std::string DebugString() const;
};

// The error carried by an error reply (its text as Redis sent it, e.g. "WRONGTYPE ...").
common::ResponseError ReplyError(const Reply& reply);

// Nil gives nullopt; a text gives its value.
common::Result<std::optional<std::string>> ReplyToOptionalString(const Reply& reply);
common::Result<int64_t> ReplyToInteger(const Reply& reply);
// Any non-error reply is success ("OK", "QUEUED", ...).
common::Status ReplyToStatus(const Reply& reply);
// Integer replies (0/1) and the replies of SET ... NX ("OK" or nil).
common::Result<bool> ReplyToBool(const Reply& reply);
common::Result<std::vector<std::optional<std::string>>> ReplyToOptionalStrings(const Reply& reply);
// A flat field/value array (HGETALL).
common::Result<std::map<std::string, std::string>> ReplyToStringMap(const Reply& reply);

}  // namespace service::redis
