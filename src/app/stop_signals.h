// The process's signals: SIGTERM and SIGINT begin a graceful stop (the
// listener drains; after the drain time the stop context is cancelled),
// a second one ends the process at once; SIGHUP is logged and ignored.
// They are taken on a thread of their own through a signalfd, never in a
// signal handler.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"

namespace lpa {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and in every
// thread it starts afterwards, so that only StopSignals takes them. Call on
// the main thread before any other thread exists.
Status blockStopSignals();

// The drain time as log lines show it ("30s", "1500ms").
std::string drainTimeText(Clock::duration d);

struct StopSignalSettings {
  Clock::duration drainTime = std::chrono::seconds(30);
  // Runs once, at the first SIGTERM or SIGINT (on the signal thread).
  std::function<void()> drain;
  // Cancelled when the drain time has passed since the first signal.
  Context stop = Context::background();
};

class StopSignals {
 public:
  // Starts the signal thread; the signals must be blocked already.
  static Result<std::unique_ptr<StopSignals>> start(StopSignalSettings settings);
  // Stops the signal thread and waits for it.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(StopSignalSettings settings, int signalFd, int wakeFd);
  void run();

  StopSignalSettings settings_;
  int signalFd_;
  int wakeFd_;  // an eventfd: readable when the thread is to end
  std::thread thread_;
};

}  // namespace lpa
