// The request round trips of Driver: register a fresh request id in the stream's table, send,
// wait for the answer with that id or the end of the caller's context, unpack the envelope.

#include <optional>
#include <variant>

#include "common/ids.h"

#include "driver/bll/driver.h"
#include "driver/bll/grpc_result.h"

namespace driver::bll {

namespace {

enum class Failure { kNoStream, kSend, kTimeout };

struct ExchangeFailure {
  Failure failure;
  std::optional<common::ResponseError> cause;  // the send error
};

template <class Kind>
using ExchangeResult = std::variant<typename Kind::Result, ExchangeFailure>;

// Sends `request` on the service's stream of kind `Kind` and waits for its answer. The request id
// is in the table exactly while this runs.
template <class Kind>
ExchangeResult<Kind> Exchange(const common::Context& ctx, model::Service& service,
                              typename Kind::Request request,
                              std::chrono::system_clock::time_point bound) {
  auto sender = service.GetStreamServer<Kind>();
  if (!sender) return ExchangeFailure{Failure::kNoStream, std::nullopt};
  model::PendingRegistration<typename Kind::Result> pending(service.GetRequest<Kind>(),
                                                            common::NewUUIDv4());
  request.set_request(pending.id());
  auto sent = sender->Send(std::move(request));
  if (!sent.ok()) return ExchangeFailure{Failure::kSend, std::move(sent).error()};
  auto answer = pending.slot().Wait(ctx, bound);
  if (!answer) return ExchangeFailure{Failure::kTimeout, std::nullopt};
  return std::move(*answer);
}

// The envelope bytes of an answer.
template <class R>
const std::string& Envelope(const R& result) {
  if constexpr (std::is_same_v<R, ::driver::Debug>) {
    return result.data();
  } else {
    return result.message();
  }
}

common::ResponseError Wrap(const common::ResponseError& cause, int code) {
  return common::WrapResponseWithField(cause, 400, "", code, common::EmptyObject(), "%s",
                                       cause.Error());
}

}  // namespace

std::chrono::system_clock::time_point Driver::WaitBound() const {
  return std::chrono::system_clock::now() + options_.default_wait;
}

template <class Kind>
common::Result<common::json::Value> Driver::RoundTrip(const common::Context& ctx,
                                                      const std::string& service_id,
                                                      typename Kind::Request request) {
  SVC_ASSIGN_OR_RETURN(auto service, service_.GetServiceById(service_id));
  auto exchanged = Exchange<Kind>(ctx, *service, std::move(request), WaitBound());
  if (auto* failed = std::get_if<ExchangeFailure>(&exchanged)) {
    switch (failed->failure) {
      case Failure::kNoStream:
        return common::New400Response(kCodeStreamMissing, "%s", kStreamMissing);
      case Failure::kSend:
        return Wrap(*failed->cause, kCodeSendFailed);
      case Failure::kTimeout:
        return common::New400Response(kCodeAnswerTimeout, "%s", kAnswerTimeout);
    }
  }
  auto envelope = DecodeGrpcResult(Envelope(std::get<0>(exchanged)));
  if (!envelope.ok()) return Wrap(envelope.error(), kCodeBadEnvelope);
  // The driver's text goes out unchanged, percent signs included.
  if (envelope->Code != kGrpcResultOk) {
    return common::New400Response(kCodeDriverFailed, "%s", envelope->Error);
  }
  return std::move(envelope->Result);
}

common::Status Driver::GrpcStart(const common::Context& ctx, const std::string& service_id,
                                 std::string config) {
  ::driver::StartRequest request;
  request.set_config(std::move(config));
  auto result = RoundTrip<model::StartKind>(ctx, service_id, std::move(request));
  if (!result.ok()) return std::move(result).error();
  return common::OkStatus();
}

common::Result<common::json::Value> Driver::GrpcRun(
    const common::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  ::driver::RunRequest request;
  request.set_tableid(table_id);
  request.set_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return RoundTrip<model::RunKind>(ctx, service_id, std::move(request));
}

common::Result<common::json::Value> Driver::GrpcWriteTag(
    const common::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  ::driver::RunRequest request;
  request.set_tableid(table_id);
  request.set_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return RoundTrip<model::WriteTagKind>(ctx, service_id, std::move(request));
}

common::Result<common::json::Value> Driver::GrpcBatchRun(
    const common::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::vector<std::string>& ids, const std::string& serial_no, std::string command) {
  ::driver::BatchRunRequest request;
  request.set_tableid(table_id);
  for (const auto& id : ids) request.add_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return RoundTrip<model::BatchRunKind>(ctx, service_id, std::move(request));
}

common::Result<common::json::Value> Driver::GrpcDebug(const common::Context& ctx,
                                                      const std::string& service_id,
                                                      std::string data) {
  ::driver::Debug request;
  request.set_data(std::move(data));
  return RoundTrip<model::DebugKind>(ctx, service_id, std::move(request));
}

common::Result<std::string> Driver::GrpcSchema(const common::Context& ctx,
                                               const std::string& project_id,
                                               const std::string& driver_id) {
  SVC_ASSIGN_OR_RETURN(auto service, service_.GetService(project_id, driver_id));
  auto exchanged =
      Exchange<model::SchemaKind>(ctx, *service, ::driver::SchemaRequest(), WaitBound());
  if (auto* failed = std::get_if<ExchangeFailure>(&exchanged)) {
    switch (failed->failure) {
      case Failure::kNoStream:
        return common::PlainError(kStreamMissing);
      case Failure::kSend:
        return common::Errorf(kSchemaSendFailed, failed->cause->Error());
      case Failure::kTimeout:
        return common::PlainError(kSchemaTimeout);
    }
  }
  auto envelope = DecodeGrpcResult(std::get<0>(exchanged).message());
  if (!envelope.ok()) return common::Errorf(kSchemaBadEnvelope, envelope.error().Error());
  if (envelope->Code != kGrpcResultOk) return common::PlainError(envelope->Error);
  if (!envelope->Result.is_string()) return common::PlainError(kSchemaNotText);
  return envelope->Result.get<std::string>();
}

common::Result<std::string> Driver::Schema(const common::Context& ctx,
                                           const std::string& project_id,
                                           const std::string& driver_id) {
  auto schema = GrpcSchema(ctx, project_id, driver_id);
  if (!schema.ok()) return Wrap(schema.error(), kCodeSchemaFailed);
  return schema;
}

common::Result<common::json::Value> Driver::Debug(const common::Context& ctx,
                                                  const std::string& project_id,
                                                  const std::string& group_id, std::string data) {
  if (instances_ == nullptr) return common::PlainError(kInstancesUnavailable);
  SVC_ASSIGN_OR_RETURN(auto instances,
                       instances_->QueryOneOrClusterInstance(ctx, project_id, group_id));
  for (const auto& instance : instances) {
    if (instance.Disable) continue;
    auto result = GrpcDebug(ctx, instance.Id, std::move(data));
    if (!result.ok()) return Wrap(result.error(), kCodeSchemaFailed);
    return result;
  }
  return model::ServiceNotFoundError();
}

}  // namespace driver::bll
