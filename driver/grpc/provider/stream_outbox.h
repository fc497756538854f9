#pragma once

// StreamOutbox: the sending side of one driver stream, handed to the registry as its stream
// handle. Requests are queued and written one at a time (gRPC allows one write in flight per
// stream); each stays in the queue until its write has completed. The outbox also decides when
// the stream may be finished: never while a write is in flight, so the reactor outlives every
// write it was asked to start.
//
// Send() is called from round-trip threads; the other methods from the stream's reactor. No lock
// is held while calling into gRPC, because gRPC may run a completion (OnWriteDone) inline.

#include <grpcpp/grpcpp.h>

#include <deque>
#include <mutex>
#include <string>

#include "common/result.h"

#include "driver/model/stream_sender.h"

namespace driver::provider {

inline constexpr const char* kStreamEnded = "驱动流已关闭";

// What the outbox needs of its reactor.
template <class Request>
class StreamWriter {
 public:
  virtual void StartRequestWrite(const Request* request) = 0;
  virtual void FinishStream(grpc::Status status) = 0;

 protected:
  virtual ~StreamWriter() = default;
};

template <class Request>
class StreamOutbox : public model::StreamSender<Request> {
 public:
  explicit StreamOutbox(StreamWriter<Request>* writer) : writer_(writer) {}

  // model::StreamSender
  common::Status Send(Request request) override {
    const Request* next = nullptr;
    {
      std::lock_guard lock(mu_);
      if (ending_) return common::PlainError(kStreamEnded);
      queue_.push_back(std::move(request));
      if (!open_ || writing_) return common::OkStatus();
      writing_ = true;
      next = &queue_.front();
    }
    writer_->StartRequestWrite(next);
    return common::OkStatus();
  }

  // Writes may start (the initial metadata has been sent); flushes what was queued before.
  void Open() {
    const Request* next = nullptr;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      if (ending_ || writing_ || queue_.empty()) return;
      writing_ = true;
      next = &queue_.front();
    }
    writer_->StartRequestWrite(next);
  }

  // From the reactor's OnWriteDone.
  void WriteDone(bool ok) {
    const Request* next = nullptr;
    grpc::Status finish;
    bool do_finish = false;
    {
      std::lock_guard lock(mu_);
      queue_.pop_front();
      if (!ok) ending_ = true;  // the stream is broken; later writes could not succeed either
      if (ending_) {
        queue_.clear();
        writing_ = false;
        if (finish_wanted_ && !finish_started_) {
          finish_started_ = true;
          do_finish = true;
          finish = finish_status_;
        }
      } else if (!queue_.empty()) {
        next = &queue_.front();
      } else {
        writing_ = false;
      }
    }
    if (do_finish) writer_->FinishStream(std::move(finish));
    if (next != nullptr) writer_->StartRequestWrite(next);
  }

  // The stream is ending: refuse further sends, drop what is not yet written, and finish with
  // `status` once no write is in flight (now, or from WriteDone).
  void End(grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      if (finish_wanted_) return;
      finish_wanted_ = true;
      finish_status_ = status;
      if (writing_) {
        // Keep the message being written; drop the rest.
        while (queue_.size() > 1) queue_.pop_back();
        return;
      }
      queue_.clear();
      finish_started_ = true;
    }
    writer_->FinishStream(std::move(status));
  }

 private:
  StreamWriter<Request>* const writer_;
  std::mutex mu_;
  std::deque<Request> queue_;  // front is the message being written while writing_
  bool open_ = false;
  bool writing_ = false;
  bool ending_ = false;
  bool finish_wanted_ = false;
  bool finish_started_ = false;
  grpc::Status finish_status_;
};

}  // namespace driver::provider
