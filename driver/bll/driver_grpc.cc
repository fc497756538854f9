// The request round trips of Driver: register a fresh request id in the stream's table, send,
// wait for the answer with that id or the end of the caller's context, unpack the envelope.
//
// Every round trip is asynchronous underneath: the answer completes it on the stream's reader
// thread, the deadline on the timer's thread, a cancellation on the cancelling thread. The
// blocking operations wait for that completion on their caller's thread.

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <variant>

#include "common/ids.h"

#include "driver/bll/driver.h"
#include "driver/bll/grpc_result.h"

namespace driver::bll {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

enum class Failure { kNoStream, kSend, kTimeout };

struct ExchangeFailure {
  Failure failure;
  std::optional<common::ResponseError> cause;  // the send error
};

template <class Kind>
using ExchangeResult = std::variant<typename Kind::Result, ExchangeFailure>;

// One request on one stream, from its registration in the table to its single completion: the
// first of answer, send failure, deadline and cancellation wins; the others find it claimed. The
// request id is in the table exactly until the completion starts.
template <class Kind>
class Exchange final : public model::PendingWaiter<typename Kind::Result>,
                       public std::enable_shared_from_this<Exchange<Kind>> {
  using Result = typename Kind::Result;

 public:
  using Done = std::function<void(ExchangeResult<Kind>)>;

  static void Start(const common::Context& ctx, const model::ServiceSharedPtr& service,
                    service::executor::DeadlineTimer& timer, TimePoint deadline,
                    typename Kind::Request request, Done done) {
    auto sender = service->GetStreamServer<Kind>();
    if (!sender) {
      done(ExchangeFailure{Failure::kNoStream, std::nullopt});
      return;
    }
    auto self = std::make_shared<Exchange>(service, timer, std::move(done));
    service->GetRequest<Kind>().Add(self->id_, self);
    request.set_request(self->id_);
    auto sent = sender->Send(std::move(request));
    if (!sent.ok()) {
      if (self->Claim()) self->Finish(ExchangeFailure{Failure::kSend, std::move(sent).error()});
      return;
    }
    self->Arm(ctx, deadline);
  }

  Exchange(model::ServiceSharedPtr service, service::executor::DeadlineTimer& timer, Done done)
      : service_(std::move(service)),
        timer_(timer),
        id_(common::NewUUIDv4()),
        done_(std::move(done)) {}

  // model::PendingWaiter, on the stream's reader thread.
  bool Offer(Result result) override {
    if (!Claim()) return false;
    Finish(std::move(result));
    return true;
  }

 private:
  bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  void Expire() {
    if (Claim()) Finish(ExchangeFailure{Failure::kTimeout, std::nullopt});
  }

  // Watches the deadline and the caller's cancellation once the request is out. Either may fire
  // at once (a deadline already passed, a context already cancelled), so neither is registered
  // under the lock that Finish takes.
  void Arm(const common::Context& ctx, TimePoint deadline) {
    std::weak_ptr<Exchange> weak = this->weak_from_this();
    auto expire = [weak] {
      if (auto self = weak.lock()) self->Expire();
    };
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
    }
    auto timer_handle = timer_.Schedule(deadline, expire);
    bool finished = false;
    {
      std::lock_guard lock(mu_);
      finished = finished_;
      if (!finished) timer_handle_ = timer_handle;
    }
    if (finished) {
      timer_.Cancel(timer_handle);
      return;
    }
    auto cancel = ctx.OnCancel(expire);
    {
      std::lock_guard lock(mu_);
      if (!finished_) cancel_ = std::move(cancel);
    }
    // A registration not kept (finished meanwhile) is dropped here, outside the lock.
  }

  void Finish(ExchangeResult<Kind> outcome) {
    auto keep = this->shared_from_this();  // the table's reference goes with Delete
    service_->GetRequest<Kind>().Delete(id_);
    std::optional<service::executor::DeadlineTimer::Handle> timer_handle;
    std::unique_ptr<common::Context::CallbackHandle> cancel;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      timer_handle = timer_handle_;
      cancel = std::move(cancel_);
    }
    if (timer_handle) timer_.Cancel(*timer_handle);
    // Safe also when Finish runs inside that very cancel callback.
    cancel.reset();
    Done done = std::move(done_);
    done(std::move(outcome));
  }

  const model::ServiceSharedPtr service_;  // keeps the table alive
  service::executor::DeadlineTimer& timer_;
  const std::string id_;
  Done done_;  // taken by the one Finish
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  bool finished_ = false;
  std::optional<service::executor::DeadlineTimer::Handle> timer_handle_;
  std::unique_ptr<common::Context::CallbackHandle> cancel_;
};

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

// The outcome of a coded round trip (every kind but the schema).
template <class Kind>
common::Result<common::json::Value> Conclude(ExchangeResult<Kind> exchanged) {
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

common::Result<std::string> ConcludeSchema(ExchangeResult<model::SchemaKind> exchanged) {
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

// How much later than its own deadline a blocked caller stops waiting for the completion. The
// timer completes every round trip by its deadline; this only guards against a stalled timer.
constexpr auto kHandoverGrace = std::chrono::seconds(5);

// Runs an asynchronous round trip and waits for its completion on this thread.
template <class T, class StartFn>
T Await(TimePoint deadline, StartFn start, T on_stall) {
  // Shared with the completion, which may run after a stalled wait has given up.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  if (future.wait_until(deadline + kHandoverGrace) != std::future_status::ready) return on_stall;
  return future.get();
}

}  // namespace

TimePoint Driver::Deadline(const common::Context& ctx) const {
  auto bound = std::chrono::system_clock::now() + options_.default_wait;
  auto deadline = ctx.Deadline();
  return deadline && *deadline < bound ? *deadline : bound;
}

template <class Kind>
void Driver::RoundTripAsync(const common::Context& ctx, const std::string& service_id,
                            typename Kind::Request request, Completion done) {
  auto service = service_.GetServiceById(service_id);
  if (!service.ok()) {
    done(std::move(service).error());
    return;
  }
  Exchange<Kind>::Start(ctx, *service, timer_, Deadline(ctx), std::move(request),
                        [done = std::move(done)](ExchangeResult<Kind> exchanged) {
                          done(Conclude<Kind>(std::move(exchanged)));
                        });
}

template <class Kind>
common::Result<common::json::Value> Driver::RoundTrip(const common::Context& ctx,
                                                      const std::string& service_id,
                                                      typename Kind::Request request) {
  SVC_ASSIGN_OR_RETURN(auto service, service_.GetServiceById(service_id));
  const auto deadline = Deadline(ctx);
  // The envelope is decoded here rather than in the completion, so the stream's reader thread
  // only hands the answer over.
  auto exchanged = Await<ExchangeResult<Kind>>(
      deadline,
      [&](typename Exchange<Kind>::Done done) {
        Exchange<Kind>::Start(ctx, service, timer_, deadline, std::move(request), std::move(done));
      },
      ExchangeFailure{Failure::kTimeout, std::nullopt});
  return Conclude<Kind>(std::move(exchanged));
}

namespace {

::driver::RunRequest MakeRunRequest(const std::string& table_id, const std::string& id,
                                    const std::string& serial_no, std::string command) {
  ::driver::RunRequest request;
  request.set_tableid(table_id);
  request.set_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return request;
}

::driver::BatchRunRequest MakeBatchRunRequest(const std::string& table_id,
                                              const std::vector<std::string>& ids,
                                              const std::string& serial_no, std::string command) {
  ::driver::BatchRunRequest request;
  request.set_tableid(table_id);
  for (const auto& id : ids) request.add_id(id);
  request.set_serialno(serial_no);
  request.set_command(std::move(command));
  return request;
}

::driver::StartRequest MakeStartRequest(std::string config) {
  ::driver::StartRequest request;
  request.set_config(std::move(config));
  return request;
}

::driver::Debug MakeDebugRequest(std::string data) {
  ::driver::Debug request;
  request.set_data(std::move(data));
  return request;
}

}  // namespace

common::Status Driver::GrpcStart(const common::Context& ctx, const std::string& service_id,
                                 std::string config) {
  auto result = RoundTrip<model::StartKind>(ctx, service_id, MakeStartRequest(std::move(config)));
  if (!result.ok()) return std::move(result).error();
  return common::OkStatus();
}

common::Result<common::json::Value> Driver::GrpcRun(
    const common::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  return RoundTrip<model::RunKind>(ctx, service_id,
                                   MakeRunRequest(table_id, id, serial_no, std::move(command)));
}

common::Result<common::json::Value> Driver::GrpcWriteTag(
    const common::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::string& id, const std::string& serial_no, std::string command) {
  return RoundTrip<model::WriteTagKind>(
      ctx, service_id, MakeRunRequest(table_id, id, serial_no, std::move(command)));
}

common::Result<common::json::Value> Driver::GrpcBatchRun(
    const common::Context& ctx, const std::string& service_id, const std::string& table_id,
    const std::vector<std::string>& ids, const std::string& serial_no, std::string command) {
  return RoundTrip<model::BatchRunKind>(
      ctx, service_id, MakeBatchRunRequest(table_id, ids, serial_no, std::move(command)));
}

common::Result<common::json::Value> Driver::GrpcDebug(const common::Context& ctx,
                                                      const std::string& service_id,
                                                      std::string data) {
  return RoundTrip<model::DebugKind>(ctx, service_id, MakeDebugRequest(std::move(data)));
}

void Driver::GrpcStartAsync(const common::Context& ctx, const std::string& service_id,
                            std::string config, Completion done) {
  RoundTripAsync<model::StartKind>(
      ctx, service_id, MakeStartRequest(std::move(config)),
      [done = std::move(done)](common::Result<common::json::Value> result) {
        // The driver's result value of a configuration push means nothing.
        done(result.ok() ? common::Result<common::json::Value>(nullptr) : std::move(result));
      });
}

void Driver::GrpcRunAsync(const common::Context& ctx, const std::string& service_id,
                          const std::string& table_id, const std::string& id,
                          const std::string& serial_no, std::string command, Completion done) {
  RoundTripAsync<model::RunKind>(ctx, service_id,
                                 MakeRunRequest(table_id, id, serial_no, std::move(command)),
                                 std::move(done));
}

void Driver::GrpcWriteTagAsync(const common::Context& ctx, const std::string& service_id,
                               const std::string& table_id, const std::string& id,
                               const std::string& serial_no, std::string command, Completion done) {
  RoundTripAsync<model::WriteTagKind>(ctx, service_id,
                                      MakeRunRequest(table_id, id, serial_no, std::move(command)),
                                      std::move(done));
}

void Driver::GrpcBatchRunAsync(const common::Context& ctx, const std::string& service_id,
                               const std::string& table_id, const std::vector<std::string>& ids,
                               const std::string& serial_no, std::string command, Completion done) {
  RoundTripAsync<model::BatchRunKind>(
      ctx, service_id, MakeBatchRunRequest(table_id, ids, serial_no, std::move(command)),
      std::move(done));
}

common::Result<std::string> Driver::GrpcSchema(const common::Context& ctx,
                                               const std::string& project_id,
                                               const std::string& driver_id) {
  SVC_ASSIGN_OR_RETURN(auto service, service_.GetService(project_id, driver_id));
  const auto deadline = Deadline(ctx);
  auto exchanged = Await<ExchangeResult<model::SchemaKind>>(
      deadline,
      [&](Exchange<model::SchemaKind>::Done done) {
        Exchange<model::SchemaKind>::Start(ctx, service, timer_, deadline,
                                           ::driver::SchemaRequest(), std::move(done));
      },
      ExchangeFailure{Failure::kTimeout, std::nullopt});
  return ConcludeSchema(std::move(exchanged));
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
