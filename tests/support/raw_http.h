// A small blocking HTTP/1.x client over a plain socket for tests: it sends
// bytes exactly as given (so malformed requests and targets such as "*" or
// "//write" reach the server unchanged) and parses the answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lpa::test {

// One parsed answer. Headers keep the order and the repeats of the wire, with names spelled as
// received; header() returns a copy of the first match.
struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The sizes must match first: std::equal reads as many characters of `name` as `k` has.
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

// Owns one socket and a buffer of bytes received but not yet parsed. A recv can bring more than
// one answer, so what lies behind the current one stays in the buffer for the next readResponse.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port. Reads give up after `guardSeconds` so a
  // broken server fails the test instead of hanging it.
  explicit RawConnection(uint16_t port, int guardSeconds = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit holds for each recv, not for a whole answer.
    timeval tv{guardSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      // Marks the object as unconnected and keeps the destructor from closing the number again.
      fd_ = -1;
    }
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return instead of a SIGPIPE that could end the test
      // program.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; `head` for the answer to a HEAD request (no body).
  std::optional<RawResponse> readResponse(bool head = false) {
    RawResponse r;
    auto headerEnd = waitFor("\r\n\r\n");
    if (!headerEnd) return std::nullopt;
    std::string block = buf_.substr(0, *headerEnd);
    buf_.erase(0, *headerEnd + 4);
    size_t lineEnd = block.find("\r\n");
    std::string statusLine = block.substr(0, lineEnd);
    r.version = statusLine.substr(0, statusLine.find(' '));
    // For "HTTP/1.1 200 OK" the version has 8 characters, so the number starts at offset 9.
    r.status = std::atoi(statusLine.c_str() + r.version.size() + 1);
    size_t pos = lineEnd == std::string::npos ? block.size() : lineEnd + 2;
    while (pos < block.size()) {
      size_t e = block.find("\r\n", pos);
      // The block was cut before the blank line, so its last header has no line break.
      if (e == std::string::npos) e = block.size();
      std::string line = block.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    // These answers have no body even when they carry a Content-Length; waiting for one could
    // block until the guard time.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        auto e = waitFor("\r\n");
        if (!e) return std::nullopt;
        // Reads hexadecimal and stops at the first other character, so "1a;x=y" gives 26.
        size_t size = std::stoul(buf_.substr(0, *e), nullptr, 16);
        buf_.erase(0, *e + 2);
        // The two extra bytes are the line break behind the data: for "5\r\nhello\r\n" fill waits
        // for 7 bytes and 5 go to the body. With size 0 they are the empty line that ends the
        // answer.
        if (!fill(size + 2)) return std::nullopt;
        r.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = r.header("Content-Length")) {
      size_t size = std::stoul(*cl);
      if (!fill(size)) return std::nullopt;
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      while (readMore()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server has closed its side (reading gives end of file).
  bool peerClosed() {
    if (!buf_.empty()) return false;
    return !readMore();
  }

 private:
  // Blocks for the next bytes. End of file, an error and the time-out all give false.
  bool readMore() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Gives the marker's offset and leaves it in the buffer for the caller to erase. Each pass
  // searches the whole buffer, so a marker split over two reads is found.
  std::optional<size_t> waitFor(std::string_view marker) {
    for (;;) {
      auto p = buf_.find(marker);
      if (p != std::string::npos) return p;
      if (!readMore()) return std::nullopt;
    }
  }
  bool fill(size_t n) {
    while (buf_.size() < n) {
      if (!readMore()) return false;
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request and its answer on a fresh connection.
inline std::optional<RawResponse> exchange(uint16_t port, std::string_view request, bool head = false) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.readResponse(head);
}

// Each extra header has to bring its own "\r\n", and a body has to be appended by the caller.
inline std::string simpleRequest(std::string_view method, std::string_view target, std::string_view extraHeaders = "",
                                 std::string_view version = "HTTP/1.1") {
  std::string r(method);
  r.append(" ").append(target).append(" ").append(version).append("\r\nHost: test\r\n");
  r.append(extraHeaders);
  r.append("\r\n");
  return r;
}

}  // namespace lpa::test
