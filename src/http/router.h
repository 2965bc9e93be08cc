// The HTTP router: exact paths, a catch-all "/", and redirects of
// non-canonical paths. It looks at the path only, never at the method.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace lpa::http {

struct Route {
  std::string path;
  Handler handler;
};

// Installed in order; a later route for the same path replaces an earlier one.
using RouteTable = std::vector<Route>;

class Router {
 public:
  explicit Router(RouteTable routes);

  // Target "*" gets 400; a non-canonical path (other than for CONNECT) a
  // 301 to its canonical form; an exact match its handler; anything else
  // the handler of "/".
  void serve(ResponseWriter& w, Request& r) const;

  // A handler that calls serve(); the router must outlive it.
  Handler handler() const;

 private:
  const Handler* find(std::string_view path) const;
  RouteTable routes_;
};

// The canonical form of a request path: a leading "/", "." and ".."
// segments resolved, repeated slashes collapsed, a trailing slash kept.
std::string canonicalPath(std::string_view path);

}  // namespace lpa::http
