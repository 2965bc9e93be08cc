// The response writer of one request on a connection: buffers the body and
// sends it with a Content-Length when the handler is done, or switches to
// streaming (chunked for HTTP/1.1) once the body outgrows the buffer. Its
// bytes go out through the connection's output (see ConnectionOutput), in
// the buffers of the thread that runs the handler (see ResponseScratch).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/connection_output.h"
#include "http/handler.h"
#include "http/response_scratch.h"

namespace lpa::http {

struct ResponseSettings {
  bool head = false;      // HEAD request: headers only
  unsigned version = 11;  // request version, 10 or 11
  bool keepAlive = true;  // what the request asked for
  size_t bufferSize = 64 * 1024;
  // Longest wait for the client to take more of the response; then the
  // write fails and the connection ends.
  std::chrono::milliseconds writeStallTimeout{30'000};
  // Never wait for the client: what it does not take at once is kept
  // (takeUnsent) for the caller to send, instead of waiting up to the stall
  // time-out. For a thread that must not block; the response is kept whole
  // in memory then, so only for small answers.
  bool neverWait = false;
  // When set and true by the time the header goes out, the response ends
  // the connection ("Connection: close"): the listener is draining.
  const std::atomic<bool>* closing = nullptr;
  // Header fields every response carries (set before the handler's, which
  // replace them); null: none.
  const std::vector<std::pair<std::string, std::string>>* extraHeaders = nullptr;
};

// The header fields of a response as they go on the wire, "Name: value\r\n"
// each in the order set, in one buffer: setting a name again replaces every
// field of that name (compared without regard to case) by one at the end.
class HeaderBlock {
 public:
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  std::optional<std::string_view> find(std::string_view name) const;
  const std::string& text() const { return text_; }
  // Trades the block's buffer with `other`, emptied (for reusing one).
  void swapBuffer(std::string& other) {
    text_.swap(other);
    text_.clear();
  }

 private:
  std::string text_;
};

class ConnectionResponseWriter : public ResponseWriter {
 public:
  // Writes through `out`, which nothing else uses while the response is
  // under way, in the buffers of `scratch` (the running thread's); never
  // blocks longer than the stall time-out.
  ConnectionResponseWriter(ConnectionOutput& out, ResponseScratch& scratch, const ResponseSettings& settings);
  ~ConnectionResponseWriter() override;
  ConnectionResponseWriter(const ConnectionResponseWriter&) = delete;
  ConnectionResponseWriter& operator=(const ConnectionResponseWriter&) = delete;

  void setHeader(std::string_view name, std::string_view value) override;
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  bool headerWritten() const override { return status_ != 0; }

  // Keep-alive ends after this response (set before the header goes out).
  void closeAfter() { keepAlive_ = false; }
  // Sends what is left; afterwards keepAlive() tells whether the
  // connection may serve another request.
  void finish();
  bool keepAlive() const { return keepAlive_ && !failed_; }
  // With neverWait: the bytes of the response not yet sent, in order.
  std::string takeUnsent() { return std::move(unsent_); }

 private:
  Status sendHeader(bool streaming);
  Status sendRaw(std::string_view bytes);
  Status sendBodyPart(std::string_view bytes);
  Status sendAll(iovec* parts, int count);
  bool bodyAllowed() const;

  ConnectionOutput& out_;
  ResponseScratch& scratch_;
  ResponseSettings settings_;
  HeaderBlock headers_;
  int status_ = 0;
  bool keepAlive_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string buffer_;
  std::string unsent_;
  size_t headBytes_ = 0;
};

// "Sun, 20 Dec 2026 05:10:02 GMT" for the current time.
std::string httpDate();

}  // namespace lpa::http
