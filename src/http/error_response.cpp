#include "http/error_response.h"

#include <string>

namespace lpa::http {

void sendErrorResponse(ResponseWriter& w, std::string_view text, int code) {
  if (!w.headerWritten()) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHeader(code);
  }
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);  // the client may be gone; nothing more to do then
}

}  // namespace lpa::http
