/*
 * Turns stop signals into a drain, then a cancellation, then an immediate end, all on one thread.
 * The signals are blocked first, so that they stay pending until the thread reads them from a
 * signalfd. The thread polls that descriptor together with an eventfd, through which the
 * destructor wakes it. The first stop signal sets a deadline, which then bounds the poll's wait
 * and also marks that a stop has begun.
 */
#include "app/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "common/log.h"

namespace lpa {

namespace {

// Blocking and the signalfd share this one set: a signal in only one of them would either take its
// default action or never be read.
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// A second stop signal: the process ends now, killed by that signal as if
// it had never been blocked.
[[noreturn]] void endAtOnce(int sig) {
  logger().warn("Stopping at once: a second stop signal", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  // Death by a signal flushes no stdio buffers, so this is done beforehand.
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the signal's default action ends the process
}

}  // namespace

Status blockStopSignals() {
  sigset_t set = stopSignalSet();
  if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return Error(std::string("block stop signals: ") + std::strerror(e));
  }
  return Status::ok();
}

// Whole seconds print as seconds, anything else as milliseconds: 30000 ms gives "30s", 1500 ms
// gives "1500ms".
std::string drainTimeText(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Result<std::unique_ptr<StopSignals>> StopSignals::start(StopSignalSettings settings) {
  sigset_t set = stopSignalSet();
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return Error(std::string("signalfd: ") + std::strerror(errno));
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    // Saved because close may overwrite errno.
    const int e = errno;
    ::close(sfd);
    return Error(std::string("eventfd: ") + std::strerror(e));
  }
  // From here the object owns both descriptors; if the thread cannot start, its destructor closes
  // them and skips the join.
  std::unique_ptr<StopSignals> s(new StopSignals(std::move(settings), sfd, efd));
  try {
    s->thread_ = std::thread([p = s.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("signal thread: ") + e.what());
  }
  return s;
}

StopSignals::StopSignals(StopSignalSettings settings, int signalFd, int wakeFd)
    : settings_(std::move(settings)), signalFd_(signalFd), wakeFd_(wakeFd) {}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  ::close(signalFd_);
  ::close(wakeFd_);
}

void StopSignals::run() {
  std::optional<Deadline> cancelAt;  // set by the first stop signal
  bool cancelled = false;
  for (;;) {
    int timeoutMs = -1;
    if (cancelAt && !cancelled) {
      // Rounded up, so that a last fraction of a millisecond does not become a busy loop of zero
      // timeouts. A 90 s drain waits 60 s, finds the deadline not reached, and waits again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*cancelAt - Clock::now()).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger().error("Failed to wait for signals", {{"err", std::strerror(errno)}});
      return;
    }
    // Checked before the signals, so a requested end wins over a signal that arrived with it.
    if (fds[1].revents != 0) return;
    if (n == 0 || fds[0].revents == 0) {
      if (cancelAt && !cancelled && Clock::now() >= *cancelAt) {
        cancelled = true;
        logger().warn("Cancelling the requests still in progress: the drain time is over",
                      {{"drain_time", drainTimeText(settings_.drainTime)}});
        settings_.stop.cancel();
      }
      continue;
    }
    signalfd_siginfo info{};
    const ssize_t got = ::read(signalFd_, &info, sizeof info);
    if (got != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGHUP) {
      logger().warn("Ignoring SIGHUP: the configuration is only read at start-up");
      continue;
    }
    if (cancelAt) endAtOnce(sig);
    logger().info("Stopping: finishing requests in progress", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"},
                                                               {"drain_time", drainTimeText(settings_.drainTime)}});
    // Set before the drain callback runs, so the callback's own time counts towards the drain
    // time.
    cancelAt = Clock::now() + settings_.drainTime;
    if (settings_.drain) settings_.drain();
  }
}

}  // namespace lpa
