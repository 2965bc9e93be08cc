#include "app/landing.h"

namespace lpa {

void handleRoot(http::ResponseWriter& w, http::Request&) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(kLandingPage);  // a client that went away is no concern here
}

}  // namespace lpa
