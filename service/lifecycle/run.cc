/*
 * Blocks the four termination signals, runs start-up, then waits for those signals synchronously
 * with sigwait. SIGHUP is logged and ignored. Any of the others ends the wait, runs the clean-up
 * and exits the process.
 */
#include "service/lifecycle/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "service/logger/logger.h"

namespace service::lifecycle {

namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

common::Status Run(const common::Context& ctx, const StartFunc& start, RunOptions options) {
  // Idempotent: makes sure the signals queue up even when main forgot to block them early.
  BlockTerminationSignals();
  auto cleanup = start();
  if (!cleanup.ok()) return cleanup.error();

  auto log = logger::WithContext(ctx);
  sigset_t set = TerminationSignals();
  for (;;) {
    int signal = 0;
    // An error from sigwait is retried rather than treated as a signal.
    if (sigwait(&set, &signal) != 0) continue;
    log.Infof("接收到信号[%s]", SignalName(signal));
    if (signal == SIGHUP) continue;
    break;
  }
  // An empty clean-up function is skipped.
  if (*cleanup) (*cleanup)();
  log.Infof("服务退出");
  std::this_thread::sleep_for(options.exit_delay);
  // _Exit skips static destructors and atexit handlers, so every stdio buffer is flushed by hand
  // first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace service::lifecycle
