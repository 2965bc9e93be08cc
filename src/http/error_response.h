// The one way a handler answers with an error.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace lpa::http {

// Sets Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", sends `code`, and writes `text` and a line feed. When the
// response is already under way, only the text and line feed are appended.
void sendErrorResponse(ResponseWriter& w, std::string_view text, int code);

}  // namespace lpa::http
