// A listening socket on the IPv6 loopback whose accept queue is full: the
// kernel drops further connection requests, so a connect to it neither
// succeeds nor fails (a host that has gone silent).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace lpa::testing {

struct BlackHole {
  int listener = -1;
  std::vector<int> fillers;
  BlackHole() = default;
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  ~BlackHole() {
    for (int fd : fillers) ::close(fd);
    if (listener >= 0) ::close(listener);
  }
  // Listens on [::1]:port (0: a free port, see port()) and fills the queue.
  bool open(int port = 0) {
    listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    int one = 1;
    ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (::listen(listener, 0) != 0) return false;
    socklen_t len = sizeof sa;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
    }
    ::usleep(200 * 1000);
    return true;
  }
  uint16_t port() const {
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin6_port);
  }
};

}  // namespace lpa::testing
