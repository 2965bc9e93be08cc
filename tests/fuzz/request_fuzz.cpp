// libFuzzer target for request reading: the bytes of a connection (request
// lines, header fields, bodies with a length or chunked, trailers, several
// requests back to back) go through the request parser in two pieces split
// where the first input byte says, the way they arrive from a socket. The
// parser must never throw, and what it keeps must stay within its limits.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_parser.h"

namespace {

// Small limits, so that the fuzzer reaches them with short inputs.
constexpr uint32_t kHeaderLimit = 2048;
constexpr size_t kFieldLimit = 256;
constexpr uint64_t kBodyLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t available = std::min(split, stream.size());  // bytes "received" so far
  size_t used = 0;
  std::optional<lpa::http::RequestParser> parser;
  for (int requests = 0; requests < 64; ++requests) {
    parser.emplace(kHeaderLimit, kFieldLimit, kBodyLimit);
    for (;;) {
      boost::beast::error_code ec;
      std::string_view rest(stream.data() + used, available - used);
      size_t n = parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
      used += n;
      if (ec == boost::beast::http::error::need_more || (!ec && n == 0 && !parser->is_done())) {
        if (available == stream.size()) {
          // The peer closes; the parser learns of it only once a request began.
          boost::beast::error_code eof;
          if (parser->got_some()) parser->put_eof(eof);
          return 0;
        }
        available = stream.size();  // the second piece arrives
        continue;
      }
      if (ec) return 0;  // refused: the connection would end here
      if (parser->is_done()) break;
      if (n == 0) return 0;
    }
    for (const auto& [name, value] : parser->fields()) {
      if (name.size() + value.size() > kFieldLimit) __builtin_trap();
    }
    if (parser->body().size() > kBodyLimit) __builtin_trap();
    if (!parser->keep_alive()) return 0;
  }
  return 0;
}
