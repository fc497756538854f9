#pragma once

// A bare driver.DriverService for comparisons: the same six streams with the least a callback
// server can do. Streams accept (initial metadata), echo every message back as the request type
// of the stream (same sizes as the link's requests when `echo_request` is set), and end when the
// client ends; HealthCheck answers SERVING.

#include <grpcpp/grpcpp.h>

#include <mutex>

#include "driver/driver.grpc.pb.h"

namespace bench {

// Echoes each message with at most one write in flight; replies are all alike, so a count of
// owed replies is the queue.
template <class In, class Out>
class EchoReactor final : public grpc::ServerBidiReactor<In, Out> {
 public:
  explicit EchoReactor(const Out* reply) : reply_(reply) {
    this->StartSendInitialMetadata();
    this->StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      std::unique_lock lock(mu_);
      reading_ = false;
      if (!writing_) {
        lock.unlock();
        this->Finish(grpc::Status::OK);
      }
      return;
    }
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (reply_ != nullptr) {
        ++owed_;
        if (!writing_) {
          writing_ = true;
          --owed_;
          start = true;
        }
      }
    }
    if (start) this->StartWrite(reply_);
    this->StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    bool next = false, finish = false;
    {
      std::lock_guard lock(mu_);
      if (ok && owed_ > 0) {
        --owed_;
        next = true;
      } else {
        writing_ = false;
        finish = !reading_;
      }
    }
    if (next) this->StartWrite(reply_);
    if (finish) this->Finish(grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  const Out* reply_;
  In in_;
  std::mutex mu_;
  int owed_ = 0;
  bool writing_ = false;
  bool reading_ = true;
};

class BareDriverService final : public ::driver::DriverService::CallbackService {
 public:
  // `run_reply` is what RunStream echoes (null: streams only read).
  explicit BareDriverService(const ::driver::RunRequest* run_reply = nullptr)
      : run_reply_(run_reply) {}

  grpc::ServerBidiReactor<::driver::SchemaResult, ::driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor<::driver::SchemaResult, ::driver::SchemaRequest>(nullptr);
  }
  grpc::ServerBidiReactor<::driver::StartResult, ::driver::StartRequest>* StartStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor<::driver::StartResult, ::driver::StartRequest>(nullptr);
  }
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor<::driver::RunResult, ::driver::RunRequest>(run_reply_);
  }
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor<::driver::RunResult, ::driver::RunRequest>(nullptr);
  }
  grpc::ServerBidiReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor<::driver::BatchRunResult, ::driver::BatchRunRequest>(nullptr);
  }
  grpc::ServerBidiReactor<::driver::Debug, ::driver::Debug>* DebugStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor<::driver::Debug, ::driver::Debug>(nullptr);
  }
  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context,
                                        const ::driver::HealthCheckRequest*,
                                        ::driver::HealthCheckResponse* response) override {
    response->set_status(::driver::HealthCheckResponse::SERVING);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const ::driver::RunRequest* run_reply_;
};

}  // namespace bench
