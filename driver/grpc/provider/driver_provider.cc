/*
 * Serves the driver gRPC service. Each stream method gives a new reactor the shared StreamDeps.
 * Each unary method wraps its Do body in Serve, which posts the body to the worker pool, runs it
 * through the middleware chain and finishes the call from the worker thread. The Do bodies decode
 * the request's JSON data, check that the seam they need is present, call it and fill the reply
 * through Succeed. PostReload queues a group's configuration reload on the pool, so its caller
 * never waits for the drivers to answer.
 */
#include "driver/grpc/provider/driver_provider.h"

#include "common/json.h"

#include "service/auth/call_identity.h"
#include "service/logger/logger.h"

namespace driver::provider {

namespace {

constexpr const char* kMethodPrefix = "/driver.DriverService/";

// Method("Event") gives "/driver.DriverService/Event", the full name the middleware chain sees.
std::string Method(const char* name) { return std::string(kMethodPrefix) + name; }

template <class T>
common::Status Decode(const std::string& data, T& target) {
  // A decode error is returned before any seam is checked or called, so malformed data is reported
  // even when the seam is absent.
  return common::json::Unmarshal(data, target);
}

template <class Reply>
void Succeed(Reply& reply, std::string result = {}) {
  // Only success fills the reply: status true, code 200, empty info and the result text (empty for
  // Event and CommandLog). Failures instead return a status that the chain translates, leaving the
  // reply untouched.
  reply.set_status(true);
  reply.set_code(200);
  reply.set_info("");
  reply.set_result(std::move(result));
}

}  // namespace

void PostReload(const StreamDeps& deps, const std::string& project_id, const std::string& group_id,
                const std::string& service_id, bool after_cleanup) {
  // Without a reloader the push is only logged and skipped, and the stream carries on.
  if (deps.reloader == nullptr) {
    service::logger::Debugf("配置重载服务尚未提供, 跳过服务 %s 的配置推送", service_id);
    return;
  }
  Reloader* reloader = deps.reloader;
  // The lambda copies the strings and the reloader pointer, because it runs after the caller's
  // arguments may be gone. after_cleanup only chooses the wording of the error log.
  bool posted = deps.workers.Post([=] {
    // No deadline of its own: the round trips inside bound each wait.
    auto status = reloader->Reload(common::Context(), "grpc", project_id, group_id);
    if (status.ok()) return;
    if (after_cleanup) {
      service::logger::Errorf("清空start %s 缓存流后,重载配置错误, %s", service_id,
                              status.error().Error());
    } else {
      service::logger::Errorf("start steam conn %s,reload数据错误,%s", service_id,
                              status.error().Error());
    }
  });
  // Post fails only while the pool is stopping. The reload is then dropped with a warning, not
  // retried.
  if (!posted) service::logger::Warnf("服务正在停止, 服务 %s 的配置推送未执行", service_id);
}

DriverProvider::DriverProvider(DriverProviderDeps deps, DriverProviderOptions options)
    : deps_(deps),
      options_(options),
      stream_deps_{deps.driver.Service(), deps.workers, deps.instances, deps.reloader} {}

// ---- Streams ----

grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>*
DriverProvider::SchemaStream(grpc::CallbackServerContext* context) {
  // Each stream gets its own new reactor. All of them share the same stream_deps_.
  return new SchemaStreamReactor(context, stream_deps_);
}

grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* DriverProvider::StartStream(
    grpc::CallbackServerContext* context) {
  return new StartStreamReactor(context, stream_deps_);
}

grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* DriverProvider::RunStream(
    grpc::CallbackServerContext* context) {
  return new RunStreamReactor(context, stream_deps_);
}

grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* DriverProvider::WriteTagStream(
    grpc::CallbackServerContext* context) {
  return new WriteTagStreamReactor(context, stream_deps_);
}

grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>*
DriverProvider::BatchRunStream(grpc::CallbackServerContext* context) {
  return new BatchRunStreamReactor(context, stream_deps_);
}

grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DriverProvider::DebugStream(
    grpc::CallbackServerContext* context) {
  return new DebugStreamReactor(context, stream_deps_);
}

// ---- Unary calls ----

grpc::ServerUnaryReactor* DriverProvider::Serve(grpc::CallbackServerContext* context,
                                                const char* method,
                                                google::protobuf::Message* response, Body body) {
  // The context's default reactor lets the call finish later from a worker thread instead of on
  // the gRPC thread.
  auto* reactor = context->DefaultReactor();
  service::grpcserver::UnaryCall call{
      Method(method), service::grpcserver::CallContext(*context, options_.unary_timeout), response};
  bool posted =
      deps_.workers.Post([this, reactor, call = std::move(call), body = std::move(body)]() mutable {
        grpc::Status status = deps_.chain.Run(
            call, [&](service::grpcserver::UnaryCall& c) { return body(c.context); });
        reactor->Finish(status);
      });
  // When the pool refuses the work, the call finishes at once with UNAVAILABLE. The body never
  // runs.
  if (!posted) reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping));
  return reactor;
}

grpc::ServerUnaryReactor* DriverProvider::HealthCheck(grpc::CallbackServerContext* context,
                                                      const ::driver::HealthCheckRequest* request,
                                                      ::driver::HealthCheckResponse* response) {
  // Health checks ignore the call context; the lookup uses only the service id.
  return Serve(context, "HealthCheck", response, [this, request, response](const auto&) {
    return DoHealthCheck(*request, *response);
  });
}

grpc::ServerUnaryReactor* DriverProvider::Event(grpc::CallbackServerContext* context,
                                                const ::driver::Request* request,
                                                ::driver::Response* response) {
  return Serve(context, "Event", response, [this, request, response](const auto& ctx) {
    return DoEvent(ctx, *request, *response);
  });
}

grpc::ServerUnaryReactor* DriverProvider::CommandLog(grpc::CallbackServerContext* context,
                                                     const ::driver::Request* request,
                                                     ::driver::Response* response) {
  return Serve(context, "CommandLog", response, [this, request, response](const auto& ctx) {
    return DoCommandLog(ctx, *request, *response);
  });
}

grpc::ServerUnaryReactor* DriverProvider::UpdateTableData(grpc::CallbackServerContext* context,
                                                          const ::driver::Request* request,
                                                          ::driver::Response* response) {
  return Serve(context, "UpdateTableData", response, [this, request, response](const auto& ctx) {
    return DoUpdateTableData(ctx, *request, *response);
  });
}

grpc::ServerUnaryReactor* DriverProvider::BatchCommand(grpc::CallbackServerContext* context,
                                                       const ::api::CreateRequest* request,
                                                       ::api::Response* response) {
  return Serve(context, "BatchCommand", response, [this, request, response](const auto& ctx) {
    return DoBatchCommand(ctx, *request, *response);
  });
}

grpc::ServerUnaryReactor* DriverProvider::ChangeCommand(grpc::CallbackServerContext* context,
                                                        const ::api::UpdateRequest* request,
                                                        ::api::Response* response) {
  return Serve(context, "ChangeCommand", response, [this, request, response](const auto& ctx) {
    return DoChangeCommand(ctx, *request, *response);
  });
}

common::Status DriverProvider::DoHealthCheck(const ::driver::HealthCheckRequest& request,
                                             ::driver::HealthCheckResponse& response) {
  const std::string& service_id = request.service();
  service::logger::Debugf("收到服务 %s 健康检查心跳", service_id);
  auto found = deps_.driver.Service().GetServiceById(service_id);
  // An unknown service is answered as a normal reply with SERVICE_UNKNOWN and a Health error, not
  // as a failed call, so the driver still gets a body to read.
  if (!found.ok()) {
    service::logger::Errorf("健康检查服务 %s 错误 %s", service_id, found.error().Error());
    response.set_status(::driver::HealthCheckResponse::SERVICE_UNKNOWN);
    auto* error = response.add_errors();
    error->set_code(::driver::Error::Health);
    error->set_message(found.error().Error());
    return common::OkStatus();
  }
  response.set_status(::driver::HealthCheckResponse::SERVING);
  // Errors recorded for the service are moved into the reply, which reports SERVING even when some
  // are present.
  for (auto& error : deps_.driver.Error().Get(service_id)) {
    *response.add_errors() = std::move(error);
  }
  return common::OkStatus();
}

common::Status DriverProvider::DoEvent(const common::Context& ctx, const ::driver::Request& request,
                                       ::driver::Response& response) {
  DriverEvent event;
  SVC_RETURN_IF_ERROR(Decode(request.data(), event));
  if (deps_.events == nullptr) return common::PlainError(kEventsUnavailable);
  SVC_RETURN_IF_ERROR(deps_.events->Handler(ctx, request.project(), event));
  Succeed(response);
  return common::OkStatus();
}

common::Status DriverProvider::DoCommandLog(const common::Context& ctx,
                                            const ::driver::Request& request,
                                            ::driver::Response& response) {
  Log log;
  SVC_RETURN_IF_ERROR(Decode(request.data(), log));
  if (deps_.command_logs == nullptr) return common::PlainError(kCommandLogsUnavailable);
  SVC_RETURN_IF_ERROR(deps_.command_logs->Handler(ctx, request.project(), log));
  Succeed(response);
  return common::OkStatus();
}

common::Status DriverProvider::DoUpdateTableData(const common::Context& ctx,
                                                 const ::driver::Request& request,
                                                 ::driver::Response& response) {
  DriverTableData data;
  SVC_RETURN_IF_ERROR(Decode(request.data(), data));
  // The data field must be a JSON object or null. Any other type is refused with a message naming
  // the type found, before the seam is checked.
  if (!data.Data.is_null() && !data.Data.is_object()) {
    return common::Errorf("json: cannot unmarshal %s into field \"data\" of type object",
                          data.Data.type_name());
  }
  if (deps_.tables == nullptr) return common::PlainError(kTablesUnavailable);
  SVC_ASSIGN_OR_RETURN(auto updated, deps_.tables->UpdateTableData(ctx, request.project(),
                                                                   data.Table, data.Id, data.Data));
  // The updated record comes back to the driver as JSON text in the reply's result.
  SVC_ASSIGN_OR_RETURN(auto encoded, common::json::Marshal(updated));
  Succeed(response, std::move(encoded));
  return common::OkStatus();
}

common::Result<DriverProvider::Caller> DriverProvider::IdentifyCaller(
    const common::Context& ctx) const {
  // Checks run in a fixed order: token present, auth seam present, token parsed to a user, then
  // project present. A request with neither a project nor a valid token reports the token problem.
  SVC_ASSIGN_OR_RETURN(auto identity, service::auth::GetMetaData(ctx));
  if (identity.Token.empty()) return common::PlainError(kNoToken);
  if (deps_.auth == nullptr) return common::PlainError(kAuthUnavailable);
  SVC_ASSIGN_OR_RETURN(auto user, deps_.auth->ParseUserID(ctx, identity.Token));
  if (identity.ProjectId.empty()) return common::PlainError(kNoProject);
  return Caller{identity.ProjectId, user.UserId};
}

common::Status DriverProvider::DoChangeCommand(const common::Context& ctx,
                                               const ::api::UpdateRequest& request,
                                               ::api::Response& response) {
  SVC_ASSIGN_OR_RETURN(auto caller, IdentifyCaller(ctx));
  // The request data is parsed as generic JSON, and a parse error is wrapped in the
  // kUnmarshalRequest text.
  auto command = common::json::Parse(request.data());
  if (!command.ok()) return common::Errorf(kUnmarshalRequest, command.error().Error());
  if (deps_.commands == nullptr) return common::PlainError(kCommandsUnavailable);
  // The runner is called with the context tagged with the caller's user, request type "service"
  // and an empty address.
  SVC_ASSIGN_OR_RETURN(auto result,
                       deps_.commands->Run(ctx.WithUserId(caller.user_id), kRequestTypeService, "",
                                           caller.project_id, caller.user_id, *command));
  auto encoded = common::json::Marshal(result);
  if (!encoded.ok()) return common::Errorf(kMarshalResult, encoded.error().Error());
  Succeed(response, std::move(encoded).value());
  return common::OkStatus();
}

common::Status DriverProvider::DoBatchCommand(const common::Context& ctx,
                                              const ::api::CreateRequest& request,
                                              ::api::Response& response) {
  SVC_ASSIGN_OR_RETURN(auto caller, IdentifyCaller(ctx));
  auto config = common::json::Parse(request.data());
  if (!config.ok()) return common::Errorf(kUnmarshalRequest, config.error().Error());
  if (deps_.commands == nullptr) return common::PlainError(kCommandsUnavailable);
  SVC_ASSIGN_OR_RETURN(
      auto text, deps_.commands->BatchRun(ctx.WithUserId(caller.user_id), kRequestTypeService, "",
                                          caller.user_id, caller.project_id, *config));
  // The batch answer is plain text, so marshalling turns it into a JSON string and the reply's
  // result holds it in quotes.
  auto encoded = common::json::Marshal(text);
  if (!encoded.ok()) return common::Errorf(kMarshalResult, encoded.error().Error());
  Succeed(response, std::move(encoded).value());
  return common::OkStatus();
}

}  // namespace driver::provider
