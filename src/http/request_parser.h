// The parser of one HTTP/1.x request: the request line, the header fields
// and the body (with Content-Length or chunked, trailers read and dropped),
// held in memory that grows as bytes arrive, never from an announced length.
// Limits violations are parse errors, never exceptions.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/limits.h"

namespace lpa::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  // `fieldLimit` bounds one header field (name and value); a larger field
  // fails with error::header_limit. The body limit (error::body_limit) also
  // bounds a chunked body as it grows.
  RequestParser(uint32_t headerLimit, size_t fieldLimit, uint64_t bodyLimit);

  boost::beast::http::verb method() const { return verb_; }
  const std::string& methodString() const { return method_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  const Fields& fields() const { return fields_; }
  Fields& fields() { return fields_; }
  std::string& body() { return body_; }
  // Once the header is done: the body's announced length, else `otherwise`
  // (a chunked body).
  uint64_t announcedLength(uint64_t otherwise) const;
  const std::string& body() const { return body_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodStr,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameStr, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view ext, boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  size_t fieldLimit_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  std::string method_, target_;
  unsigned version_ = 11;
  Fields fields_;
  bool inTrailer_ = false;
  size_t trailerBytes_ = 0;
  uint32_t headerLimit_;
  std::string body_;
};

// First value of field `name` (case-insensitive), if present.
const std::string* findField(const RequestParser::Fields& fields, std::string_view name);

}  // namespace lpa::http
