/*
 * Turns what a handler writes into one HTTP answer and sends it through the connection's output.
 * Body bytes gather in a buffer until they exceed the configured size; then the header goes out
 * and later writes pass straight through, while an answer that stays small leaves whole from
 * finish(), with its exact length. The framing is therefore settled only when the header is sent,
 * in sendHeader. The buffers and the cached date are borrowed from the writing thread's scratch.
 * After the first failed send nothing more is sent.
 */
#include "http/response_writer.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/diagnostics.h"

namespace lpa::http {

namespace bhttp = boost::beast::http;

// The view points into text_ and holds until a later call formats a new second. Nothing here
// locks, so a cache belongs to one thread.
std::string_view HttpDateCache::now() {
  std::time_t now = std::time(nullptr);
  if (now != second_) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The text is 29 characters long, so it fits text_ with its terminator. The names come from
    // the tables above and do not change with the locale.
    int n = std::snprintf(text_, sizeof text_, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                          months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    size_ = n > 0 ? static_cast<size_t>(n) : 0;
    second_ = now;
  }
  return std::string_view(text_, size_);
}

// The string is copied before the temporary cache, which owns the text, is destroyed.
std::string httpDate() { return std::string(HttpDateCache().now()); }

namespace {

// The field at `pos` of a header block: its name, its value and where the
// next one begins.
struct FieldAt {
  std::string_view name, value;
  size_t next;
};

// Relies on the form that set() writes, "name: value\r\n", and checks for no other. For "Date:
// x\r\n" at 0, colon is 4 and end is 7: the value is the 1 character at 6, and next is 9.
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
  // Replaces an earlier field of this name in any case. The arguments must not point into text_,
  // whose bytes move here before they are appended.
  erase(name);
  if (text_.empty()) text_.reserve(256);
  text_.append(name).append(": ").append(value).append("\r\n");
}

void HeaderBlock::erase(std::string_view name) {
  for (size_t pos = 0; pos < text_.size();) {
    FieldAt f = fieldAt(text_, pos);
    if (sameName(f.name, name)) {
      // The following field slides down to pos, so pos stays where it is.
      text_.erase(pos, f.next - pos);
    } else {
      pos = f.next;
    }
  }
}

// The view returned points into text_; the next set() or erase() may invalidate it.
std::optional<std::string_view> HeaderBlock::find(std::string_view name) const {
  for (size_t pos = 0; pos < text_.size();) {
    FieldAt f = fieldAt(text_, pos);
    if (sameName(f.name, name)) return f.value;
    pos = f.next;
  }
  return std::nullopt;
}

ConnectionResponseWriter::ConnectionResponseWriter(ConnectionOutput& out, ResponseScratch& scratch,
                                                   const ResponseSettings& settings)
    : out_(out), scratch_(scratch), settings_(settings), keepAlive_(settings.keepAlive) {
  buffer_.swap(scratch_.body);
  headers_.swapBuffer(scratch_.headers);
  // Set before the handler runs, so a handler's field of the same name replaces one of these.
  if (settings_.extraHeaders != nullptr) {
    for (const auto& [name, value] : *settings_.extraHeaders) headers_.set(name, value);
  }
}

ConnectionResponseWriter::~ConnectionResponseWriter() {
  // A buffer grown past kKeep is freed with the writer, so one large answer does not stay in the
  // thread's memory.
  if (buffer_.capacity() <= ResponseScratch::kKeep && buffer_.capacity() > scratch_.body.capacity()) {
    buffer_.clear();
    buffer_.swap(scratch_.body);
  }
  if (headers_.text().capacity() <= ResponseScratch::kKeep) headers_.swapBuffer(scratch_.headers);
}

namespace {

iovec part(const void* p, size_t n) { return iovec{const_cast<void*>(p), n}; }

}  // namespace

// Sends every part, encrypted first on a TLS connection; waits for the
// client at most the stall time-out at a time, unless it must never wait.
Status ConnectionResponseWriter::sendAll(iovec* parts, int count) {
  if (failed_) return Error("write to client: connection closed");
  Status st =
      out_.write(parts, count, settings_.neverWait ? ConnectionOutput::Rest::keep : ConnectionOutput::Rest::wait,
                 settings_.writeStallTimeout, scratch_.wire, unsent_);
  if (!st) failed_ = true;
  return st;
}

void ConnectionResponseWriter::setHeader(std::string_view name, std::string_view value) {
  if (headerWritten()) return;
  headers_.set(name, value);
}

// Only records the status; the header is sent later, by write() or finish(). The first status
// stands.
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
  // An empty chunk would read as the end of a chunked body.
  if (bytes.empty()) return Status::ok();
  if (!chunked_) return sendRaw(bytes);
  if (failed_) return Error("write to client: connection closed");
  char size[24];
  // The chunk size is hexadecimal: 26 bytes give "1a\r\n".
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  iovec parts[3] = {part(size, static_cast<size_t>(n)), part(bytes.data(), bytes.size()), part("\r\n", 2)};
  return sendAll(parts, 3);
}

// Settles the body's framing before the Connection field, because a body of unknown length for
// HTTP/1.0 turns keepAlive_ off.
Status ConnectionResponseWriter::sendHeader(bool streaming) {
  auto conn = headers_.find("Connection");
  if (conn && sameName(*conn, "close")) keepAlive_ = false;
  if (settings_.closing != nullptr && settings_.closing->load(std::memory_order_relaxed)) keepAlive_ = false;
  if (!headers_.find("Date")) headers_.set("Date", scratch_.date.now());
  // The framing is chosen below, so a handler's own value must not contradict it.
  headers_.erase("Transfer-Encoding");

  bool handlerLength = headers_.find("Content-Length").has_value();
  if (!bodyAllowed()) {
    headers_.erase("Content-Length");
  } else if (settings_.head) {
    // Headers only; a length the handler declared for HEAD stands.
    if (!handlerLength || headBytes_ > 0) headers_.set("Content-Length", std::to_string(headBytes_));
  } else if (!streaming) {
    // The buffered size is exact and overrides a length the handler declared.
    headers_.set("Content-Length", std::to_string(buffer_.size()));
  } else if (!handlerLength) {
    // HTTP/1.0 has no chunked coding.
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
  std::string& head = scratch_.head;
  head.clear();
  if (head.capacity() > ResponseScratch::kKeep) head.shrink_to_fit();
  head.append("HTTP/1.1 ").append(std::to_string(status_)).push_back(' ');
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status_)));
  // A status without a known reason keeps the space after its number, as in "HTTP/1.1 299 ".
  if (reason != "<unknown-status>") head.append(reason.data(), reason.size());
  head.append("\r\n").append(headers_.text()).append("\r\n");
  if (!streaming && bodyAllowed() && !settings_.head && !buffer_.empty()) {
    // Header and buffered body in one write.
    iovec parts[2] = {part(head.data(), head.size()), part(buffer_.data(), buffer_.size())};
    Status st = sendAll(parts, 2);
    // Cleared only after the send, since parts points into it.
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
  // With a bufferSize of 4096, 4096 bytes stay buffered and one more starts streaming.
  if (buffer_.size() <= settings_.bufferSize) return Status::ok();
  streaming_ = true;
  if (Status st = sendHeader(true); !st) return st;
  std::string pending = std::move(buffer_);
  // A moved-from string has unspecified content; clearing makes it surely empty.
  buffer_.clear();
  return sendBodyPart(pending);
}

// A handler that wrote nothing gets a 200 with Content-Length 0. A streamed body needs an end mark
// only when chunked; otherwise its declared length or the connection's close ends it.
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
