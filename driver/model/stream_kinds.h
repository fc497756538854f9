#pragma once

// The six kinds of driver stream: for each, the message this service sends (Request), the
// message the driver answers with (Result) and the word used in log lines. Round trips, the
// registry and the stream reactors are written once over these traits.

#include "driver/driver.pb.h"

namespace driver::model {

struct SchemaKind {
  using Request = ::driver::SchemaRequest;
  using Result = ::driver::SchemaResult;
  static constexpr const char* kName = "schema";
};
struct StartKind {
  using Request = ::driver::StartRequest;
  using Result = ::driver::StartResult;
  static constexpr const char* kName = "start";
};
struct RunKind {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
  static constexpr const char* kName = "run";
};
// Data-point writes share the command messages but travel on their own stream.
struct WriteTagKind {
  using Request = ::driver::RunRequest;
  using Result = ::driver::RunResult;
  static constexpr const char* kName = "writeTag";
};
struct BatchRunKind {
  using Request = ::driver::BatchRunRequest;
  using Result = ::driver::BatchRunResult;
  static constexpr const char* kName = "batchRun";
};
struct DebugKind {
  using Request = ::driver::Debug;
  using Result = ::driver::Debug;
  static constexpr const char* kName = "debug";
};

}  // namespace driver::model
