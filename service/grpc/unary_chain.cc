/*
 * Passes a call through the middlewares by recursion over an index. step(i) calls middleware i
 * with a next that runs step(i + 1), and the step past the last middleware calls the handler. The
 * resulting common::Status becomes the gRPC status. Exceptions that escape every middleware become
 * INTERNAL.
 */
#include "service/grpc/unary_chain.h"

#include <exception>

#include "service/logger/logger.h"

namespace service::grpcserver {

grpc::Status UnaryChain::Run(UnaryCall& call, const UnaryNext& handler) const {
  std::function<common::Status(UnaryCall&, size_t)> step = [&](UnaryCall& c,
                                                               size_t i) -> common::Status {
    if (i == middlewares_.size()) return handler(c);
    // Example: with middlewares A and B, A runs first, its next runs B, and B's next runs the
    // handler. A middleware that never calls next skips everything after it.
    return middlewares_[i](c, [&](UnaryCall& inner) { return step(inner, i + 1); });
  };
  common::Status status;
  try {
    status = step(call, 0);
  } catch (const std::exception& e) {
    logger::Errorf("[panic]: %s", e.what());
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
  if (!status.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, status.error().Error());
  return grpc::Status::OK;
}

UnaryMiddleware RecoveryUnaryMiddleware() {
  return [](UnaryCall& call, const UnaryNext& next) -> common::Status {
    try {
      return next(call);
    } catch (const std::exception& e) {
      logger::WithContext(call.context).Errorf("[panic]: %v", e.what());
      return common::Errorf("internal error: %s", e.what());
    } catch (...) {
      logger::WithContext(call.context).Errorf("[panic]: unknown fault");
      return common::PlainError("internal error");
    }
  };
}

common::Context CallContext(const grpc::ServerContextBase& server_context,
                            std::chrono::seconds timeout) {
  common::Context ctx;
  auto deadline = server_context.deadline();
  // gRPC reports a call without a deadline as a time near the largest time point. Anything within
  // a year of that maximum is treated as no deadline at all.
  if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
    ctx = ctx.WithDeadline(deadline);
  }
  if (timeout.count() > 0) ctx = ctx.WithTimeout(timeout);
  common::Context::Metadata metadata;
  for (const auto& [key, value] : server_context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return ctx.WithIncomingMetadata(std::move(metadata));
}

}  // namespace service::grpcserver
