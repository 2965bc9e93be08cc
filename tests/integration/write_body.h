// Remote-write bodies and a small keep-alive HTTP client, for the write-path
// tests and the load generator.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec.h"
#include "protocol/messages.h"

namespace lpa::testing::write {

namespace pbw {
// Base-128 with the lowest seven bits first; the high bit marks every byte but the last. 300
// (0x12C) gives 0xAC, then 300 >> 7 = 2 gives 0x02. Zero still takes one byte.
inline void varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Appends the tag, the length and then the bytes. Wire type 2 is length-delimited, so field 1 has
// tag 0x0A and field 2 has 0x12.
inline void bytesField(std::string& out, int field, std::string_view b) {
  varint(out, (static_cast<uint64_t>(field) << 3) | 2);
  varint(out, b.size());
  out.append(b);
}
}  // namespace pbw

// The Protocol Buffers encoding of a WriteRequest (labels and samples).
inline std::string encodeWriteRequest(const protocol::WriteRequest& req) {
  // Messages are built from the inside out, because each length precedes its content: a label or
  // sample in `part`, its series in `ts`, the request in `out`. The first two are reused, so they
  // must be cleared before each message.
  std::string out, ts, part;
  for (const auto& s : req.timeseries) {
    ts.clear();
    for (const auto& l : s.labels) {
      part.clear();
      pbw::bytesField(part, 1, l.name);
      pbw::bytesField(part, 2, l.value);
      pbw::bytesField(ts, 1, part);
    }
    for (const auto& smp : s.samples) {
      part.clear();
      part.push_back(0x09);  // field 1, 64-bit
      uint64_t bits;
      std::memcpy(&bits, &smp.value, 8);
      // Shifting yields little-endian order on any host: 1.0 becomes six zero bytes, then F0 3F.
      for (int k = 0; k < 8; ++k) part.push_back(static_cast<char>(bits >> (8 * k)));
      part.push_back(0x10);  // field 2, varint
      // A negative timestamp wraps to a large unsigned value and takes ten bytes, as Protocol
      // Buffers encodes a negative int64.
      pbw::varint(part, static_cast<uint64_t>(smp.timestamp));
      pbw::bytesField(ts, 2, part);
    }
    pbw::bytesField(out, 1, ts);
  }
  return out;
}

inline std::string snappyWriteBody(const protocol::WriteRequest& req) {
  return protocol::compressBody(encodeWriteRequest(req));
}

// An HTTP error such as 500 is still a completed exchange: its text is in `body`, and `error`
// stays empty.
struct HttpAnswer {
  int status = 0;  // 0: the exchange failed
  std::string body;
  std::string error;
};

// One keep-alive connection to 127.0.0.1:port.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}

  // Connects on first use and after a close. Exceptions from the exchange end up in `error` with
  // status 0, and nothing is retried.
  HttpAnswer post(const std::string& target, std::string body, std::string_view method = "POST") {
    namespace http = boost::beast::http;
    HttpAnswer a;
    try {
      if (!sock_.is_open()) {
        boost::asio::ip::tcp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port_);
        sock_.connect(to);
      }
      http::request<http::string_body> req{http::string_to_verb(boost::beast::string_view(method.data(), method.size())), target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/x-protobuf");
      req.set(http::field::content_encoding, "snappy");
      req.set("X-Prometheus-Remote-Write-Version", "0.1.0");
      req.body() = std::move(body);
      // Derives Content-Length from the body, so it must come after the body is set.
      req.prepare_payload();
      http::write(sock_, req);
      http::response<http::string_body> resp;
      // The buffer outlives the call because a read may take in bytes past the end of this
      // response.
      http::read(sock_, buf_, resp);
      a.status = static_cast<int>(resp.result_int());
      a.body = std::move(resp.body());
      if (!resp.keep_alive()) close();
    } catch (const std::exception& e) {
      a.status = 0;
      a.error = e.what();
      close();
    }
    return a;
  }

  // The error_code overload does not throw, which matters inside post()'s catch block. Leftover
  // bytes are dropped so that they cannot be parsed as the next connection's answer.
  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
    buf_.clear();
  }

 private:
  uint16_t port_;
  // Must be declared before the socket, which is constructed from it and destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
  boost::beast::flat_buffer buf_;
};

}  // namespace lpa::testing::write
