// The response writer of one request on a connection: buffers the body and
// sends it with a Content-Length when the handler is done, or switches to
// streaming (chunked for HTTP/1.1) once the body outgrows the buffer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <string>

#include "http/handler.h"

namespace lpa::http {

struct ResponseSettings {
  bool head = false;         // HEAD request: headers only
  unsigned version = 11;     // request version, 10 or 11
  bool keepAlive = true;     // what the request asked for
  size_t bufferSize = 64 * 1024;
};

class ConnectionResponseWriter : public ResponseWriter {
 public:
  ConnectionResponseWriter(boost::asio::ip::tcp::socket& socket, const ResponseSettings& settings);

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
  bool headerSent() const { return headerSent_; }

 private:
  Status sendHeader(bool streaming);
  Status sendRaw(std::string_view bytes);
  Status sendBodyPart(std::string_view bytes);
  bool bodyAllowed() const;

  boost::asio::ip::tcp::socket& socket_;
  ResponseSettings settings_;
  boost::beast::http::fields headers_;
  int status_ = 0;
  bool keepAlive_;
  bool headerSent_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::string buffer_;
  size_t headBytes_ = 0;
};

// "Sun, 20 Dec 2026 05:10:02 GMT" for the current time.
std::string httpDate();

}  // namespace lpa::http
