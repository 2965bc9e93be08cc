/*
 * Sends bytes on a connection's socket without blocking and settles what happens to those the
 * socket refuses. On a TLS connection the plain parts first become records in the caller's buffer;
 * from there both kinds go through the same loop. It ends when all is sent, when the remainder has
 * moved to `kept`, or on an error. The two smaller senders take bytes as they are and never
 * encrypt.
 */
#include "http/connection_output.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "http/response_scratch.h"

namespace lpa::http {

namespace {

void keepAll(const iovec* parts, int count, std::string& kept) {
  for (int i = 0; i < count; ++i) kept.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
}

// Moves `parts` past `done` bytes sent.
void advance(iovec*& parts, int& count, size_t done) {
  // Empty parts are stepped over too. With parts of 5 and 10 bytes and 8 sent, the first is
  // passed, 3 remain, and the second then starts at its byte 3 with 7 left.
  while (count > 0 && done >= parts->iov_len) {
    done -= parts->iov_len;
    ++parts;
    --count;
  }
  if (count > 0) {
    parts->iov_base = static_cast<char*>(parts->iov_base) + done;
    parts->iov_len -= done;
  }
}

}  // namespace

Status ConnectionOutput::write(iovec* parts, int count, Rest rest, std::chrono::milliseconds stall, std::string& wire,
                               std::string& kept) {
  iovec one[1];
  if (tls_ != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (!tls_->write(parts[i].iov_base, parts[i].iov_len)) return Error("write to client: TLS session broken");
    }
    wire.clear();
    if (wire.capacity() > ResponseScratch::kKeep) wire.shrink_to_fit();
    tls_->takeOutput(wire);
    one[0] = iovec{wire.data(), wire.size()};
    parts = one;
    count = 1;
  }
  while (count > 0) {
    // Holds for Rest::wait too: sending now would overtake bytes kept by an earlier call, and TLS
    // records must arrive in the order they were made.
    if (!kept.empty()) {
      // Something is already kept for later: the rest goes after it.
      keepAll(parts, count, kept);
      return Status::ok();
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(count);
    // Never blocks, whatever the descriptor's mode: the stall time-out below
    // bounds every wait.
    ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (rest == Rest::keep) {
          // The client takes no more now: the rest is kept for the I/O
          // thread to send when it can.
          keepAll(parts, count, kept);
          return Status::ok();
        }
        pollfd p{fd(), POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(stall.count()));
        if (rc < 0 && errno == EINTR) continue;
        // Writable or in error: the next sendmsg tells which. Each wait gets the full stall time,
        // so a client that keeps taking some bytes is not timed out.
        if (rc > 0) continue;
        return Error(rc == 0 ? "write to client: timed out" : std::string("write to client: ") + std::strerror(errno));
      }
      return Error(std::string("write to client: ") + std::strerror(errno));
    }
    advance(parts, count, static_cast<size_t>(n));
  }
  return Status::ok();
}

// True does not mean all was sent: a full socket also ends with true, and the caller compares
// `sent` with the size to find the rest.
bool ConnectionOutput::writeNow(std::string_view bytes, size_t& sent, boost::system::error_code& ec) {
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return false;
  }
  return true;
}

void ConnectionOutput::sendNowOrDrop(std::string_view bytes) {
  if (bytes.empty()) return;
  (void)::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace lpa::http
