/*
 * Requests are routed by path: serve() first turns away the target "*", then compares the path
 * with what canonicalPath() makes of it and redirects when they differ, and only then looks for a
 * handler. Because the redirect comes before the lookup, a route stored under a non-canonical path
 * can be reached by CONNECT requests only. The table is filled at construction, and serve() itself
 * changes nothing in the router.
 */
#include "http/router.h"

namespace lpa::http {

namespace {

// Lexical clean-up of a rooted path (no trailing slash except for "/").
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the result never climbs above the root:
      // "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? std::string("/") : out;
}

void redirect(ResponseWriter& w, Request& r, const std::string& location) {
  w.setHeader("Location", location);
  if (r.method() == "GET" || r.method() == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    // The location is an already valid request path; only the characters
    // that matter in HTML are escaped.
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped.push_back(c);
      }
    }
    (void)w.write("<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
  } else {
    w.writeHeader(301);
  }
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = cleanRooted(rooted);
  // cleanRooted() loses the trailing slash, so it is put back here, except on the root: "/a//b/"
  // becomes "/a/b/", while "/a/b/.." becomes "/a".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

Router::Router(RouteTable routes) : routes_(std::move(routes)) {}

const Handler* Router::find(std::string_view path) const {
  const Handler* found = nullptr;
  for (const auto& route : routes_) {
    // No early exit: the scan runs on so that the last route with this path wins.
    if (route.path == path) found = &route.handler;
  }
  return found;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target() == "*") {
    if (r.version() >= 11) w.setHeader("Connection", "close");
    w.writeHeader(400);
    return;
  }
  std::string_view path = r.path();
  if (r.method() != "CONNECT") {
    std::string canonical = canonicalPath(path);
    if (canonical != path) {
      std::string_view target = r.target();
      auto q = target.find('?');
      // The query goes along unchanged, its "?" included: "/a//b?x=1" redirects to "/a/b?x=1".
      if (q != std::string_view::npos) canonical.append(target.substr(q));
      redirect(w, r, canonical);
      return;
    }
  }
  const Handler* h = path != "/" ? find(path) : nullptr;
  if (h == nullptr) h = find("/");
  // A route that matched but holds an empty handler also ends in 404; it does not fall back to
  // "/".
  if (h == nullptr || !*h) {
    w.writeHeader(404);
    return;
  }
  (*h)(w, r);
}

Handler Router::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace lpa::http
