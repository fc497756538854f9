#pragma once

// StreamReactor<Kind>: the server side of one driver stream (SchemaStream, StartStream, ...).
// No thread is held per open stream: gRPC calls the reactions below on its callback threads.
//
// Life, in order: read the connection metadata (a bad one finishes the call at once); for a
// start stream, look the driver instance up on the worker pool; register the stream's outbox in
// the registry (the RAII registration); send the initial metadata, which tells the driver it has
// been accepted; then read results and hand each to the waiting request by id. When reading
// ends (the driver closed its side, or the call broke) the registration is dropped, which
// removes the whole driver service from the registry, the stream finishes, and OnDone deletes
// the reactor. Requests still waiting end by their own contexts.
//
// The registry, the worker pool and the seams in StreamDeps must outlive every reactor (the
// provider is registered on the server, whose shutdown ends all streams first).

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <type_traits>

#include "common/context.h"
#include "common/format.h"

#include "service/executor/thread_pool.h"
#include "service/logger/logger.h"

#include "driver/grpc/metadata/metadata.h"
#include "driver/grpc/provider/collaborators.h"
#include "driver/grpc/provider/stream_outbox.h"
#include "driver/model/driver_service_registry.h"
#include "driver/model/stream_kinds.h"

namespace driver::provider {

inline constexpr const char* kInstanceLookupFailed = "查询实例错误,%s";
inline constexpr const char* kStopping = "服务正在停止";

struct StreamDeps {
  model::DriverService& registry;
  service::executor::ThreadPool& workers;
  InstanceLookup* instances = nullptr;  // null: start streams are refused
  Reloader* reloader = nullptr;         // null: no configuration push on connect
};

// Posts the configuration push of a group beside the stream; its failure is only logged.
void PostReload(const StreamDeps& deps, const std::string& project_id, const std::string& group_id,
                const std::string& service_id, bool after_cleanup);

template <class Kind>
class StreamReactor final
    : public grpc::ServerBidiReactor<typename Kind::Result, typename Kind::Request>,
      public StreamWriter<typename Kind::Request> {
  using Request = typename Kind::Request;
  using Result = typename Kind::Result;
  static constexpr bool kIsStart = std::is_same_v<Kind, model::StartKind>;

 public:
  StreamReactor(grpc::CallbackServerContext* context, const StreamDeps& deps)
      : context_(context), deps_(deps), outbox_(std::make_shared<StreamOutbox<Request>>(this)) {
    auto read = metadata::GetMetaData(context->client_metadata());
    if (auto* refused = std::get_if<metadata::RefusedStream>(&read)) {
      this->Finish(refused->ToStatus());
      return;
    }
    meta_ = std::get<metadata::MetaData>(std::move(read));
    service::logger::Debugf("%s stream连接信息: %+v", Kind::kName, meta_);
    if constexpr (kIsStart) {
      // The instance store may block; the reactor's thread must not.
      if (!deps_.workers.Post([this] { LookUpInstanceThenBegin(); })) {
        this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kStopping));
      }
    } else {
      Begin();
    }
  }

  // grpc::ServerBidiReactor
  void OnReadDone(bool ok) override {
    if (ok) {
      registration_->service().template GetRequest<Kind>().Result(std::move(in_));
      in_.Clear();
      this->StartRead(&in_);
      return;
    }
    grpc::Status status = context_->IsCancelled()
                              ? grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled")
                              : grpc::Status::OK;
    CleanUp();
    outbox_->End(std::move(status));
  }
  void OnWriteDone(bool ok) override { outbox_->WriteDone(ok); }
  void OnDone() override { delete this; }

  // StreamWriter
  void StartRequestWrite(const Request* request) override { this->StartWrite(request); }
  void FinishStream(grpc::Status status) override { this->Finish(std::move(status)); }

 private:
  void LookUpInstanceThenBegin() {
    if (deps_.instances == nullptr) {
      this->Finish(grpc::Status(grpc::StatusCode::UNKNOWN,
                                common::Sprintf(kInstanceLookupFailed, kInstancesUnavailable)));
      return;
    }
    auto instance = deps_.instances->Get(common::Context(), meta_.ProjectId, meta_.ServiceId);
    if (!instance.ok()) {
      this->Finish(grpc::Status(grpc::StatusCode::UNKNOWN,
                                common::Sprintf(kInstanceLookupFailed, instance.error().Error())));
      return;
    }
    group_id_ = instance->GroupId;
    Begin();
    PostReload(deps_, meta_.ProjectId, group_id_, meta_.ServiceId, /*after_cleanup=*/false);
  }

  void Begin() {
    registration_ = std::make_unique<model::ServiceRegistration>(
        deps_.registry, deps_.registry.template AddStreamServer<Kind>(meta_, outbox_));
    this->StartSendInitialMetadata();
    outbox_->Open();
    this->StartRead(&in_);
  }

  void CleanUp() {
    service::logger::Debugf("清空%s %s 缓存流", Kind::kName, meta_.ServiceId);
    registration_.reset();
    if constexpr (kIsStart) {
      // The rest of the group gets its configuration again, without this service.
      PostReload(deps_, meta_.ProjectId, group_id_, meta_.ServiceId, /*after_cleanup=*/true);
    }
  }

  grpc::CallbackServerContext* const context_;
  const StreamDeps deps_;
  const std::shared_ptr<StreamOutbox<Request>> outbox_;
  metadata::MetaData meta_;
  std::string group_id_;
  std::unique_ptr<model::ServiceRegistration> registration_;
  Result in_;
};

using SchemaStreamReactor = StreamReactor<model::SchemaKind>;
using StartStreamReactor = StreamReactor<model::StartKind>;
using RunStreamReactor = StreamReactor<model::RunKind>;
using WriteTagStreamReactor = StreamReactor<model::WriteTagKind>;
using BatchRunStreamReactor = StreamReactor<model::BatchRunKind>;
using DebugStreamReactor = StreamReactor<model::DebugKind>;

}  // namespace driver::provider
