#pragma once

// StreamSender: the sending side of one open driver stream as the registry and the round trips
// see it. The stream reactors implement it; the registry holds it without knowing gRPC. Safe to
// call from any thread; a handle stays valid after its stream has ended and then refuses sends.

#include <memory>

#include "common/result.h"

namespace driver::model {

template <class Request>
class StreamSender {
 public:
  virtual ~StreamSender() = default;
  // Queues `request` for writing on the stream and returns at once; the write itself happens in
  // the background, one at a time per stream. Fails when the stream has ended.
  virtual common::Status Send(Request request) = 0;
};

template <class Request>
using StreamSenderPtr = std::shared_ptr<StreamSender<Request>>;

}  // namespace driver::model
