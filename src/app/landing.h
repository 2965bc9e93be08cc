// The landing page, answered for "/" and every path without a route of its own.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace lpa {

inline constexpr std::string_view kLandingPage =
    "<html>\n"
    "    <head><title>Lumrin Prometheus Adapter</title></head>\n"
    "    <body>\n"
    "    <h1>Lumrin Prometheus Adapter</h1>\n"
    "    </body>\n"
    "    </html>";

// Ignores the request and answers 200 with the landing page.
void handleRoot(http::ResponseWriter& w, http::Request& r);

}  // namespace lpa
