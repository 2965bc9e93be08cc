// The interface between the HTTP server and the handlers: a complete request
// (its body received, within the limits, before the handler runs), and a
// response writer in the manner of a streaming server (headers fixed once
// the status or the first body bytes are sent).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa::http {

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;
  virtual std::string_view target() const = 0;  // as received, query included
  virtual std::string_view path() const = 0;    // target without the query
  // Protocol version of the request: 10 for HTTP/1.0, 11 for HTTP/1.1.
  virtual unsigned version() const { return 11; }
  // First value of a header (case-insensitive name), if present.
  virtual std::optional<std::string_view> header(std::string_view name) const = 0;
  // The whole body. An error when it did not arrive whole: the client left,
  // paused too long or sent too slowly (malformed framing and oversize
  // bodies are answered before any handler runs).
  virtual Result<std::string> readBody() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Sets (replaces) a header; ignored once the header has been sent.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  // Fixes the status; a second call is ignored (the server notes it on stderr).
  virtual void writeHeader(int status) = 0;
  // Appends body bytes; sends status 200 first if no status was set.
  // Fails when the client cannot be written to.
  virtual Status write(std::string_view data) = 0;
  // True once the status (and headers) are fixed.
  virtual bool headerWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace lpa::http
