#pragma once

// Unary-call middlewares of the gRPC server. gRPC's own interceptors cannot replace a failed call
// by a normal reply, which the error translation needs, so the chain wraps the handlers: every
// unary handler of a registered service runs through Run(), outermost middleware first. Streams
// never pass through it.
//
// Built once at start; Run() is called from many threads.

#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace google::protobuf {
class Message;
}

namespace service::grpcserver {

struct UnaryCall {
  std::string full_method;  // "/driver.DriverService/ChangeCommand"
  common::Context context;  // deadline, incoming metadata; middlewares may replace it
  google::protobuf::Message* reply = nullptr;
};

using UnaryNext = std::function<common::Status(UnaryCall&)>;
using UnaryMiddleware = std::function<common::Status(UnaryCall&, const UnaryNext&)>;

class UnaryChain {
 public:
  explicit UnaryChain(std::vector<UnaryMiddleware> middlewares = {})
      : middlewares_(std::move(middlewares)) {}
  void Add(UnaryMiddleware middleware) { middlewares_.push_back(std::move(middleware)); }

  // Runs the middlewares and then `handler`. The result is the call's gRPC status: an error
  // becomes status UNKNOWN with the error's text.
  grpc::Status Run(UnaryCall& call, const UnaryNext& handler) const;

 private:
  std::vector<UnaryMiddleware> middlewares_;
};

// A thrown fault in later middlewares or the handler becomes an internal error.
UnaryMiddleware RecoveryUnaryMiddleware();

// The request context of a call: deadline = the client's deadline, shortened to `timeout` when
// that is set; incoming metadata with its (lower-case) keys.
common::Context CallContext(const grpc::ServerContextBase& server_context,
                            std::chrono::seconds timeout);

}  // namespace service::grpcserver
