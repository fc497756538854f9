/*
 * Builds the command words behind Client's typed commands and Pipeline, and reads transaction
 * replies. Each typed Client method builds Args and sends them through the virtual Do.
 * SVC_ASSIGN_OR_RETURN passes Do's error back unchanged; otherwise a ReplyTo helper converts the
 * reply into the result. Pipeline builders only append Args to commands_ and return *this for
 * chaining, and Exec hands the whole queue to the client's ExecPipeline. ParseTransactionReplies
 * maps the replies of MULTI, the queued commands and EXEC to one reply per command.
 */
#include "service/redis/client.h"

namespace service::redis {

namespace {

// Chooses between the second and millisecond forms: 2000 ms is whole (EX 2), while 1500 ms is not
// (PX 1500).
bool WholeSeconds(std::chrono::milliseconds d) { return d.count() % 1000 == 0; }

// The words are the name, the key, then every element of rest in order.
Args KeyCommand(const char* name, std::string_view key, const std::vector<std::string>& rest) {
  Args args;
  args.reserve(2 + rest.size());
  args.emplace_back(name);
  args.emplace_back(key);
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Flattens the pairs to field, value, field, value, in the vector's order.
Args HMSetArgs(std::string_view key, const FieldValues& values) {
  Args args;
  args.reserve(2 + 2 * values.size());
  args.emplace_back("HMSET");
  args.emplace_back(key);
  for (const auto& [field, value] : values) {
    args.push_back(field);
    args.push_back(value);
  }
  return args;
}

}  // namespace

Args SetArgs(std::string_view key, std::string_view value, std::chrono::milliseconds expiration,
             bool only_if_absent) {
  Args args{"SET", std::string(key), std::string(value)};
  // A zero or negative expiration adds no option, so the key gets no expiry. 90000 ms with
  // only_if_absent gives "SET k v EX 90 NX".
  if (expiration.count() > 0) {
    if (WholeSeconds(expiration)) {
      args.emplace_back("EX");
      args.push_back(std::to_string(expiration.count() / 1000));
    } else {
      args.emplace_back("PX");
      args.push_back(std::to_string(expiration.count()));
    }
  }
  if (only_if_absent) args.emplace_back("NX");
  return args;
}

// Unlike SetArgs, the value is sent whatever its sign; zero counts as whole and becomes "EXPIRE
// key 0".
Args ExpireArgs(std::string_view key, std::chrono::milliseconds expiration) {
  if (WholeSeconds(expiration)) {
    return {"EXPIRE", std::string(key), std::to_string(expiration.count() / 1000)};
  }
  return {"PEXPIRE", std::string(key), std::to_string(expiration.count())};
}

const Args& MultiCommand() {
  // Built once on first use, since function-local static initialisation is thread-safe. It is
  // returned by reference, so batches can point at one shared copy.
  static const Args multi{"MULTI"};
  return multi;
}

const Args& ExecCommand() {
  static const Args exec{"EXEC"};
  return exec;
}

common::Result<std::vector<Reply>> ParseTransactionReplies(std::vector<Reply> replies,
                                                           size_t queued) {
  // The replies must be MULTI's, then one per queued command, then EXEC's. With queued 2 there
  // must be four replies, and the commands' own are at indices 1 and 2.
  if (replies.size() != queued + 2) {
    return common::Errorf("redis: transaction got %d replies for %d commands", replies.size(),
                          queued);
  }
  // A refused MULTI means nothing was queued, so its error is the answer.
  if (replies.front().IsError()) return ReplyError(replies.front());
  Reply& exec = replies.back();
  // An array from EXEC holds each command's reply in order; a command that failed while running
  // stays an error reply inside it.
  if (exec.IsArray()) {
    if (exec.elements.size() != queued) {
      return common::Errorf("redis: EXEC returned %d replies for %d commands", exec.elements.size(),
                            queued);
    }
    return std::move(exec.elements);
  }
  // EXECABORT only says that something was refused; the refused command says what.
  for (size_t i = 1; i <= queued; ++i) {
    if (replies[i].IsError()) return ReplyError(replies[i]);
  }
  if (exec.IsError()) return ReplyError(exec);
  // Reached when EXEC's reply is neither an array nor an error.
  return common::PlainError("redis: transaction aborted");
}

// Pipeline

Pipeline& Pipeline::Do(Args args) {
  // Args are queued as given, unchecked; nothing is sent until Exec.
  commands_.push_back(std::move(args));
  return *this;
}

Pipeline& Pipeline::Get(std::string_view key) { return Do({"GET", std::string(key)}); }

Pipeline& Pipeline::Set(std::string_view key, std::string_view value,
                        std::chrono::milliseconds expiration) {
  return Do(SetArgs(key, value, expiration, false));
}

Pipeline& Pipeline::Del(std::string_view key) { return Do({"DEL", std::string(key)}); }

Pipeline& Pipeline::Exists(std::string_view key) { return Do({"EXISTS", std::string(key)}); }

Pipeline& Pipeline::Expire(std::string_view key, std::chrono::milliseconds expiration) {
  return Do(ExpireArgs(key, expiration));
}

Pipeline& Pipeline::HGet(std::string_view key, std::string_view field) {
  return Do({"HGET", std::string(key), std::string(field)});
}

Pipeline& Pipeline::HSet(std::string_view key, std::string_view field, std::string_view value) {
  return Do({"HSET", std::string(key), std::string(field), std::string(value)});
}

Pipeline& Pipeline::HMSet(std::string_view key, const FieldValues& values) {
  return Do(HMSetArgs(key, values));
}

Pipeline& Pipeline::HDel(std::string_view key, std::string_view field) {
  return Do({"HDEL", std::string(key), std::string(field)});
}

Pipeline& Pipeline::HGetAll(std::string_view key) { return Do({"HGETALL", std::string(key)}); }

common::Result<std::vector<Reply>> Pipeline::Exec(const common::Context& ctx) {
  // Moving the queue out and then clearing it leaves it empty even when ExecPipeline fails;
  // clearing is needed because a moved-from vector's contents are unspecified.
  std::vector<Args> commands = std::move(commands_);
  commands_.clear();
  // An empty queue gives no replies and never reaches the client.
  if (commands.empty()) return std::vector<Reply>();
  return client_->ExecPipeline(ctx, commands, transactional_);
}

// Client

common::Result<std::optional<std::string>> Client::Get(const common::Context& ctx,
                                                       std::string_view key) {
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, {"GET", std::string(key)}));
  return ReplyToOptionalString(reply);
}

common::Status Client::Set(const common::Context& ctx, std::string_view key, std::string_view value,
                           std::chrono::milliseconds expiration) {
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, SetArgs(key, value, expiration, false)));
  return ReplyToStatus(reply);
}

common::Result<bool> Client::SetNX(const common::Context& ctx, std::string_view key,
                                   std::string_view value, std::chrono::milliseconds expiration) {
  // The same SET words as Set with NX appended; ReplyToBool turns the reply into whether the key
  // was set.
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, SetArgs(key, value, expiration, true)));
  return ReplyToBool(reply);
}

common::Result<int64_t> Client::Del(const common::Context& ctx,
                                    const std::vector<std::string>& keys) {
  // An empty key list returns 0 without a round trip, so a DEL without keys is never sent.
  if (keys.empty()) return int64_t{0};
  Args args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, args));
  return ReplyToInteger(reply);
}

common::Result<int64_t> Client::Exists(const common::Context& ctx,
                                       const std::vector<std::string>& keys) {
  // As in Del, an empty list returns 0 without sending EXISTS.
  if (keys.empty()) return int64_t{0};
  Args args{"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, args));
  return ReplyToInteger(reply);
}

common::Result<bool> Client::Expire(const common::Context& ctx, std::string_view key,
                                    std::chrono::milliseconds expiration) {
  // ExpireArgs picks EXPIRE or PEXPIRE from the expiration.
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, ExpireArgs(key, expiration)));
  return ReplyToBool(reply);
}

common::Result<std::optional<std::string>> Client::HGet(const common::Context& ctx,
                                                        std::string_view key,
                                                        std::string_view field) {
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, {"HGET", std::string(key), std::string(field)}));
  return ReplyToOptionalString(reply);
}

common::Result<std::vector<std::optional<std::string>>> Client::HMGet(
    const common::Context& ctx, std::string_view key, const std::vector<std::string>& fields) {
  // No fields gives an empty result without a round trip.
  if (fields.empty()) return std::vector<std::optional<std::string>>();
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, KeyCommand("HMGET", key, fields)));
  return ReplyToOptionalStrings(reply);
}

common::Result<int64_t> Client::HSet(const common::Context& ctx, std::string_view key,
                                     std::string_view field, std::string_view value) {
  SVC_ASSIGN_OR_RETURN(Reply reply,
                       Do(ctx, {"HSET", std::string(key), std::string(field), std::string(value)}));
  return ReplyToInteger(reply);
}

common::Status Client::HMSet(const common::Context& ctx, std::string_view key,
                             const FieldValues& values) {
  // Sends the same words as Pipeline::HMSet.
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, HMSetArgs(key, values)));
  return ReplyToStatus(reply);
}

common::Result<bool> Client::HSetNX(const common::Context& ctx, std::string_view key,
                                    std::string_view field, std::string_view value) {
  SVC_ASSIGN_OR_RETURN(
      Reply reply, Do(ctx, {"HSETNX", std::string(key), std::string(field), std::string(value)}));
  return ReplyToBool(reply);
}

common::Result<int64_t> Client::HDel(const common::Context& ctx, std::string_view key,
                                     const std::vector<std::string>& fields) {
  // No fields gives 0 without sending HDEL.
  if (fields.empty()) return int64_t{0};
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, KeyCommand("HDEL", key, fields)));
  return ReplyToInteger(reply);
}

common::Result<std::map<std::string, std::string>> Client::HGetAll(const common::Context& ctx,
                                                                   std::string_view key) {
  SVC_ASSIGN_OR_RETURN(Reply reply, Do(ctx, {"HGETALL", std::string(key)}));
  return ReplyToStringMap(reply);
}

}  // namespace service::redis
