/*
 * Waits in a loop around poll(), on the socket and, if there is one, the context's cancel
 * descriptor. Each turn starts by checking the context, so time-outs, signals and cancellation all
 * lead back to that one test.
 */
#include "lumrin/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lpa::lumrin {

Result<Want> waitSocket(int fd, Want want, const Context& ctx) {
  if (fd < 0) return Error("connection has no socket");
  const int cfd = ctx.cancelFd();
  for (;;) {
    if (auto e = ctx.err()) return *e;
    pollfd fds[2];
    fds[0].fd = fd;
    fds[0].events = 0;
    if (static_cast<int>(want) & static_cast<int>(Want::read)) fds[0].events |= POLLIN;
    if (static_cast<int>(want) & static_cast<int>(Want::write)) fds[0].events |= POLLOUT;
    fds[0].revents = 0;
    fds[1].fd = cfd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.remaining()).count();
    // Round up so that a wait never ends just before the deadline it serves.
    int timeout = static_cast<int>(std::min<int64_t>(left + 1, 60'000));
    int n = ::poll(fds, cfd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll failed: ") + std::strerror(errno));
    }
    if (n == 0) continue;  // re-check the deadline
    if (cfd >= 0 && (fds[1].revents & POLLIN)) {
      if (auto e = ctx.err()) return *e;
    }
    short r = fds[0].revents;
    int got = 0;
    if (r & (POLLIN | POLLHUP | POLLERR)) got |= static_cast<int>(Want::read);
    if (r & (POLLOUT | POLLERR | POLLHUP)) got |= static_cast<int>(Want::write);
    // An error or hang-up reports both directions (3 is both bits), even if only one was wanted,
    // so the caller wakes up and meets the failure in its next call.
    got &= static_cast<int>(want) | (r & (POLLERR | POLLHUP) ? 3 : 0);
    if (got) return static_cast<Want>(got);
  }
}

}  // namespace lpa::lumrin
