#include "http/response_writer.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/diagnostics.h"

namespace lpa::http {

namespace bhttp = boost::beast::http;

namespace {

// The current time as an HTTP date, formatted once a second per thread:
// every response carries it.
std::string_view currentHttpDate() {
  struct Cached {
    std::time_t second = -1;
    char text[40];
    size_t size = 0;
  };
  thread_local Cached cached;
  std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cached.text, sizeof cached.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                          tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached.size = n > 0 ? static_cast<size_t>(n) : 0;
    cached.second = now;
  }
  return std::string_view(cached.text, cached.size);
}

}  // namespace

std::string httpDate() { return std::string(currentHttpDate()); }

namespace {

// The field at `pos` of a header block: its name, its value and where the
// next one begins.
struct FieldAt {
  std::string_view name, value;
  size_t next;
};

FieldAt fieldAt(const std::string& text, size_t pos) {
  size_t colon = text.find(':', pos);
  size_t end = text.find("\r\n", colon);
  return {std::string_view(text).substr(pos, colon - pos), std::string_view(text).substr(colon + 2, end - colon - 2),
          end + 2};
}

bool sameName(std::string_view a, std::string_view b) {
  return boost::beast::iequals(boost::beast::string_view(a.data(), a.size()),
                               boost::beast::string_view(b.data(), b.size()));
}

}  // namespace

void HeaderBlock::set(std::string_view name, std::string_view value) {
  // A field that would not read back as one field is not sent.
  if (name.empty() || name.find_first_of(":\r\n") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    writeDiagnostic("malformed response header field " + std::string(name) + " dropped");
    return;
  }
  erase(name);
  if (text_.empty()) text_.reserve(256);
  text_.append(name).append(": ").append(value).append("\r\n");
}

void HeaderBlock::erase(std::string_view name) {
  for (size_t pos = 0; pos < text_.size();) {
    FieldAt f = fieldAt(text_, pos);
    if (sameName(f.name, name)) {
      text_.erase(pos, f.next - pos);
    } else {
      pos = f.next;
    }
  }
}

std::optional<std::string_view> HeaderBlock::find(std::string_view name) const {
  for (size_t pos = 0; pos < text_.size();) {
    FieldAt f = fieldAt(text_, pos);
    if (sameName(f.name, name)) return f.value;
    pos = f.next;
  }
  return std::nullopt;
}

namespace {

// A response buffer up to this capacity stays with its thread for the next
// response, so that a small answer (a scrape of /metrics) costs no
// allocation of its body's size, which would take a lock of the shared heap.
constexpr size_t kKeptBuffer = 16 * 1024;
thread_local std::string tKeptBuffer, tKeptHeaders, tKeptHead, tKeptWire;

}  // namespace

ConnectionResponseWriter::ConnectionResponseWriter(int fd, const ResponseSettings& settings, TlsSession* tls)
    : fd_(fd), tls_(tls), settings_(settings), keepAlive_(settings.keepAlive) {
  buffer_.swap(tKeptBuffer);
  headers_.swapBuffer(tKeptHeaders);
  if (settings_.extraHeaders != nullptr) {
    for (const auto& [name, value] : *settings_.extraHeaders) headers_.set(name, value);
  }
}

ConnectionResponseWriter::~ConnectionResponseWriter() {
  if (buffer_.capacity() <= kKeptBuffer && buffer_.capacity() > tKeptBuffer.capacity()) {
    buffer_.clear();
    buffer_.swap(tKeptBuffer);
  }
  if (headers_.text().capacity() <= kKeptBuffer) headers_.swapBuffer(tKeptHeaders);
}

namespace {

iovec part(const void* p, size_t n) { return iovec{const_cast<void*>(p), n}; }

}  // namespace

// Sends every part, encrypted first on a TLS connection.
Status ConnectionResponseWriter::sendAll(iovec* parts, int count) {
  if (tls_ == nullptr) return sendWire(parts, count);
  if (failed_) return Error("write to client: connection closed");
  for (int i = 0; i < count; ++i) {
    if (!tls_->write(parts[i].iov_base, parts[i].iov_len)) {
      failed_ = true;
      return Error("write to client: TLS session broken");
    }
  }
  std::string& wire = tKeptWire;
  wire.clear();
  if (wire.capacity() > kKeptBuffer) wire.shrink_to_fit();
  tls_->takeOutput(wire);
  iovec one[1] = {part(wire.data(), wire.size())};
  return sendWire(one, 1);
}

// Sends every byte as it stands; waits for the client at most the stall
// time-out at a time.
Status ConnectionResponseWriter::sendWire(iovec* parts, int count) {
  if (failed_) return Error("write to client: connection closed");
  while (count > 0) {
    if (!unsent_.empty()) {
      // Something is already kept for later: the rest goes after it.
      for (int i = 0; i < count; ++i) unsent_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
      return Status::ok();
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<size_t>(count);
    // Never blocks, whatever the descriptor's mode: the stall time-out below
    // bounds every wait.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (settings_.neverWait) {
          // The client takes no more now: the rest is kept for the
          // connection to send when it can.
          for (int i = 0; i < count; ++i) unsent_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
          return Status::ok();
        }
        pollfd p{fd_, POLLOUT, 0};
        int rc = ::poll(&p, 1, static_cast<int>(settings_.writeStallTimeout.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0) continue;
        failed_ = true;
        return Error(rc == 0 ? "write to client: timed out" : std::string("write to client: ") + std::strerror(errno));
      }
      failed_ = true;
      return Error(std::string("write to client: ") + std::strerror(errno));
    }
    size_t done = static_cast<size_t>(n);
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
  return Status::ok();
}

void ConnectionResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (headerWritten()) return;
  headers_.set(name, value);
}

void ConnectionResponseWriter::writeHeader(int status) {
  if (headerWritten()) {
    writeDiagnostic("superfluous response status " + std::to_string(status) + " ignored: status " +
                    std::to_string(status_) + " already set");
    return;
  }
  if (status < 100 || status > 999) {
    writeDiagnostic("invalid response status " + std::to_string(status) + " replaced by 500");
    status = 500;
  }
  status_ = status;
}

bool ConnectionResponseWriter::bodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

Status ConnectionResponseWriter::sendRaw(std::string_view bytes) {
  iovec parts[1] = {part(bytes.data(), bytes.size())};
  return sendAll(parts, 1);
}

Status ConnectionResponseWriter::sendBodyPart(std::string_view bytes) {
  if (bytes.empty()) return Status::ok();
  if (!chunked_) return sendRaw(bytes);
  if (failed_) return Error("write to client: connection closed");
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  iovec parts[3] = {part(size, static_cast<size_t>(n)), part(bytes.data(), bytes.size()), part("\r\n", 2)};
  return sendAll(parts, 3);
}

Status ConnectionResponseWriter::sendHeader(bool streaming) {
  auto conn = headers_.find("Connection");
  if (conn && sameName(*conn, "close")) keepAlive_ = false;
  if (settings_.closing != nullptr && settings_.closing->load(std::memory_order_relaxed)) keepAlive_ = false;
  if (!headers_.find("Date")) headers_.set("Date", currentHttpDate());
  headers_.erase("Transfer-Encoding");

  bool handlerLength = headers_.find("Content-Length").has_value();
  if (!bodyAllowed()) {
    headers_.erase("Content-Length");
  } else if (settings_.head) {
    // Headers only; a length the handler declared for HEAD stands.
    if (!handlerLength || headBytes_ > 0) headers_.set("Content-Length", std::to_string(headBytes_));
  } else if (!streaming) {
    headers_.set("Content-Length", std::to_string(buffer_.size()));
  } else if (!handlerLength) {
    if (settings_.version >= 11) {
      chunked_ = true;
      headers_.set("Transfer-Encoding", "chunked");
    } else {
      keepAlive_ = false;  // the end of the body is the end of the connection
    }
  }

  if (!keepAlive_) {
    if (settings_.version >= 11) headers_.set("Connection", "close");
  } else if (settings_.version < 11) {
    headers_.set("Connection", "keep-alive");
  }

  // Built in the thread's own buffer, kept for its next response.
  std::string& head = tKeptHead;
  head.clear();
  if (head.capacity() > kKeptBuffer) head.shrink_to_fit();
  head.append("HTTP/1.1 ").append(std::to_string(status_)).push_back(' ');
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status_)));
  if (reason != "<unknown-status>") head.append(reason.data(), reason.size());
  head.append("\r\n").append(headers_.text()).append("\r\n");
  if (!streaming && bodyAllowed() && !settings_.head && !buffer_.empty()) {
    // Header and buffered body in one write.
    iovec parts[2] = {part(head.data(), head.size()), part(buffer_.data(), buffer_.size())};
    Status st = sendAll(parts, 2);
    buffer_.clear();
    return st;
  }
  return sendRaw(head);
}

Status ConnectionResponseWriter::write(std::string_view data) {
  if (!headerWritten()) writeHeader(200);
  if (failed_) return Error("write to client: connection closed");
  if (!bodyAllowed()) return Error("response status " + std::to_string(status_) + " does not allow a body");
  if (streaming_) return sendBodyPart(data);
  if (settings_.head) {
    // Only the length is kept: it becomes the Content-Length of the HEAD answer.
    headBytes_ += data.size();
    return Status::ok();
  }
  buffer_.append(data);
  if (buffer_.size() <= settings_.bufferSize) return Status::ok();
  streaming_ = true;
  if (Status st = sendHeader(true); !st) return st;
  std::string pending = std::move(buffer_);
  buffer_.clear();
  return sendBodyPart(pending);
}

void ConnectionResponseWriter::finish() {
  if (!headerWritten()) status_ = 200;
  if (failed_) return;
  if (!streaming_) {
    (void)sendHeader(false);
  } else if (chunked_) {
    (void)sendRaw("0\r\n\r\n");
  }
}

}  // namespace lpa::http
