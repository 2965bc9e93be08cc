#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

namespace lpa::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

RequestParser::RequestParser(uint32_t headerLimit, size_t fieldLimit, uint64_t bodyLimit)
    : fieldLimit_(fieldLimit), headerLimit_(headerLimit) {
  // The base class applies this to the header block; the copy in headerLimit_ bounds the trailers.
  header_limit(headerLimit);
  body_limit(bodyLimit);
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view methodStr, beast::string_view target,
                                    int version, beast::error_code&) {
  verb_ = method;
  method_.assign(methodStr.data(), methodStr.size());
  target_.assign(target.data(), target.size());
  // Stored as 10 or 11 only: anything below 11 counts as 10.
  version_ = version >= 11 ? 11 : 10;
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_version;  // never a response
}

void RequestParser::on_field_impl(bhttp::field, beast::string_view nameStr, beast::string_view value,
                                  beast::error_code& ec) {
  size_t size = nameStr.size() + value.size();
  // Checked before the field is stored, and for trailer fields too.
  if (size > fieldLimit_) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (inTrailer_) {
    // Trailer fields are read and dropped; together they are bounded like
    // the header block.
    trailerBytes_ += size;
    if (trailerBytes_ > headerLimit_) ec = bhttp::error::header_limit;
    return;
  }
  fields_.emplace_back(std::string(nameStr.data(), nameStr.size()), std::string(value.data(), value.size()));
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the request's transfer codings, over all its Transfer-Encoding
// fields, are exactly one "chunked" (in any case), the only coding read
// here. Anything else would leave the body's end unknown, or the body
// undecoded: "identity" (no longer a coding), a coding after "chunked", an
// unknown or misspelled one, "chunked" twice, an empty list.
bool onlyChunked(const RequestParser::Fields& fields) {
  size_t chunked = 0, codings = 0;
  for (const auto& [name, value] : fields) {
    if (!beast::iequals(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view coding = trimmed(rest.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        if (beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked")) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked == 1;
}

}  // namespace

void RequestParser::on_header_impl(beast::error_code& ec) {
  inTrailer_ = true;
  if (findField(fields_, "Transfer-Encoding") != nullptr && !onlyChunked(fields_)) {
    ec = bhttp::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  body_.append(body.data(), body.size());
  // The return value tells the parser how many bytes were consumed, here the whole piece.
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(beast::error_code&) {}

uint64_t RequestParser::announcedLength(uint64_t otherwise) const {
  auto length = content_length();
  return length ? *length : otherwise;
}

// The pointer refers into `fields` and is invalid once that vector changes; null means no match.
const std::string* findField(const RequestParser::Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return &v;
  }
  return nullptr;
}

}  // namespace lpa::http
