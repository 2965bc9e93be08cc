// A complete request as the handler sees it: the request line and header
// fields taken from the parser, and the body read beforehand (or the error
// that ended its reading). Made by the thread holding the connection's turn
// once the request is whole, then owned by whoever runs its handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/handler.h"
#include "http/request_parser.h"

namespace lpa::http {

class ReceivedRequest : public Request {
 public:
  // Takes the fields and the body out of `parser`.
  ReceivedRequest(RequestParser& parser, std::optional<Error> bodyError);

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return path_; }
  unsigned version() const override { return version_; }
  std::optional<std::string_view> header(std::string_view name) const override;
  Result<std::string> readBody() override;
  // The body could not be read whole: the connection ends after the answer.
  bool broken() const { return bodyError_.has_value(); }

 private:
  std::string method_, target_;
  std::string_view path_;
  unsigned version_;
  RequestParser::Fields fields_;
  std::string body_;
  std::optional<Error> bodyError_;
};

// The path of a request target: an absolute form's scheme and authority
// dropped, and the query and fragment.
std::string_view pathOf(std::string_view target);

// The Authorization field of a request's header, if any.
std::optional<std::string_view> authorizationOf(const RequestParser::Fields& fields);

}  // namespace lpa::http
