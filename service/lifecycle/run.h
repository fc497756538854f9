#pragma once

// The process's life after start-up: wait for termination signals, run the clean-up, exit.
//
// Signals are received synchronously: BlockTerminationSignals() blocks SIGHUP, SIGINT, SIGTERM
// and SIGQUIT in the calling thread, and every thread started afterwards inherits the mask, so a
// signal that arrives during start-up stays pending and is acted on once start-up has finished.
// Call it first thing in main, before any library starts a thread.

#include <chrono>
#include <functional>

#include "common/context.h"
#include "common/result.h"

namespace service::lifecycle {

using Cleanup = std::function<void()>;
using StartFunc = std::function<common::Result<Cleanup>()>;

void BlockTerminationSignals();

struct RunOptions {
  // Pause between the clean-up and the exit (lets in-flight log lines and replies drain).
  std::chrono::milliseconds exit_delay{1000};
};

// Runs `start`; if it fails, returns its error. Otherwise waits for signals: each is logged as
// "接收到信号[%s]"; SIGHUP is ignored; SIGINT, SIGTERM or SIGQUIT runs the clean-up, logs
// "服务退出", waits `exit_delay` and exits the process with status 0 (never returns).
common::Status Run(const common::Context& ctx, const StartFunc& start, RunOptions options = {});

// The name a signal is logged with ("hangup", "interrupt", "terminated", "quit").
const char* SignalName(int signal);

}  // namespace service::lifecycle
