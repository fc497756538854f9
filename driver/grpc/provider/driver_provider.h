#pragma once

// DriverProvider: the server side of driver.DriverService. The six streams get a StreamReactor
// each; the unary calls post their work to the worker pool (never blocking a gRPC thread) and
// run through the host's unary middleware chain, which does the token check of BatchCommand and
// ChangeCommand and translates errors.
//
// Built once by the injector and registered on the gRPC server, which it must outlive. The
// driver-control object, the worker pool, the chain and every seam must outlive the server and
// the pool's queued work. Seams may be null while their modules do not exist; the calls that
// need them then answer a "not available yet" error.

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "service/auth/auther.h"
#include "service/executor/thread_pool.h"
#include "service/grpc/unary_chain.h"

#include "driver/bll/driver.h"
#include "driver/driver.grpc.pb.h"
#include "driver/grpc/provider/collaborators.h"
#include "driver/grpc/provider/stream_reactor.h"

namespace driver::provider {

inline constexpr const char* kNoToken = "无Token认证信息";
inline constexpr const char* kNoProject = "无项目信息";
inline constexpr const char* kUnmarshalRequest = "unmarshal req data err,%s";
inline constexpr const char* kMarshalResult = "marshal run result err,%s";
inline constexpr const char* kRequestTypeService = "service";

struct DriverProviderDeps {
  bll::Driver& driver;
  service::executor::ThreadPool& workers;
  const service::grpcserver::UnaryChain& chain;
  const service::auth::Auther* auth = nullptr;
  InstanceLookup* instances = nullptr;
  Reloader* reloader = nullptr;
  EventSink* events = nullptr;
  CommandLogSink* command_logs = nullptr;
  TableDataUpdater* tables = nullptr;
  CommandRunner* commands = nullptr;
};

struct DriverProviderOptions {
  // Deadline of a unary call (the gRPC server's Timeout); zero keeps the caller's deadline.
  std::chrono::seconds unary_timeout{0};
};

class DriverProvider final : public ::driver::DriverService::CallbackService {
 public:
  explicit DriverProvider(DriverProviderDeps deps, DriverProviderOptions options = {});

  // ::driver::DriverService::CallbackService
  grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(
      grpc::CallbackServerContext* context) override;

  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context,
                                        const ::driver::HealthCheckRequest* request,
                                        ::driver::HealthCheckResponse* response) override;
  grpc::ServerUnaryReactor* Event(grpc::CallbackServerContext* context,
                                  const ::driver::Request* request,
                                  ::driver::Response* response) override;
  grpc::ServerUnaryReactor* CommandLog(grpc::CallbackServerContext* context,
                                       const ::driver::Request* request,
                                       ::driver::Response* response) override;
  grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* context,
                                            const ::driver::Request* request,
                                            ::driver::Response* response) override;
  grpc::ServerUnaryReactor* BatchCommand(grpc::CallbackServerContext* context,
                                         const ::api::CreateRequest* request,
                                         ::api::Response* response) override;
  grpc::ServerUnaryReactor* ChangeCommand(grpc::CallbackServerContext* context,
                                          const ::api::UpdateRequest* request,
                                          ::api::Response* response) override;

 private:
  using Body = std::function<common::Status(const common::Context&)>;
  // Runs `body` on the worker pool through the middleware chain and finishes the call from there.
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* context, const char* method,
                                  google::protobuf::Message* response, Body body);

  common::Status DoHealthCheck(const ::driver::HealthCheckRequest& request,
                               ::driver::HealthCheckResponse& response);
  common::Status DoEvent(const common::Context& ctx, const ::driver::Request& request,
                         ::driver::Response& response);
  common::Status DoCommandLog(const common::Context& ctx, const ::driver::Request& request,
                              ::driver::Response& response);
  common::Status DoUpdateTableData(const common::Context& ctx, const ::driver::Request& request,
                                   ::driver::Response& response);
  common::Status DoChangeCommand(const common::Context& ctx, const ::api::UpdateRequest& request,
                                 ::api::Response& response);
  common::Status DoBatchCommand(const common::Context& ctx, const ::api::CreateRequest& request,
                                ::api::Response& response);

  // Steps shared by the two command calls: the caller's project and user from the metadata.
  struct Caller {
    std::string project_id;
    std::string user_id;
  };
  common::Result<Caller> IdentifyCaller(const common::Context& ctx) const;

  const DriverProviderDeps deps_;
  const DriverProviderOptions options_;
  const StreamDeps stream_deps_;
};

}  // namespace driver::provider
