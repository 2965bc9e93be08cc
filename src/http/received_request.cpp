/*
 * Turns a finished parser into the request a handler sees: the constructor moves the fields and
 * body out and works out the path once, and the accessors then serve from what is held.
 */
#include "http/received_request.h"

#include <boost/beast/http/verb.hpp>
#include <utility>

namespace lpa::http {

std::string_view pathOf(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: drop scheme and authority.
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

std::optional<std::string_view> authorizationOf(const RequestParser::Fields& fields) {
  const std::string* v = findField(fields, "Authorization");
  if (v == nullptr) return std::nullopt;
  return std::string_view(*v);
}

ReceivedRequest::ReceivedRequest(RequestParser& parser, std::optional<Error> bodyError)
    : method_(parser.methodString()),
      target_(parser.target()),
      version_(parser.version()),
      fields_(std::move(parser.fields())),
      body_(std::move(parser.body())),
      bodyError_(std::move(bodyError)) {
  // A CONNECT target such as "h:443" has no path. Otherwise path_ may point into target_, which
  // must therefore stay unchanged.
  path_ = parser.method() == boost::beast::http::verb::connect && !target_.starts_with("/") ? std::string_view()
                                                                                            : pathOf(target_);
}

std::optional<std::string_view> ReceivedRequest::header(std::string_view name) const {
  const std::string* v = findField(fields_, name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(*v);
}

Result<std::string> ReceivedRequest::readBody() {
  // Copied, not moved, so a repeated call reports the error again.
  if (bodyError_) return *bodyError_;
  return std::move(body_);  // a second call gets the empty rest
}

}  // namespace lpa::http
