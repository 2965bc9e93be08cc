#include "http/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "http/diagnostics.h"
#include "http/response_writer.h"

namespace lpa::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Bytes of an unread request body that are read and dropped after the
// handler so the connection can serve the next request; beyond that the
// connection is closed instead.
constexpr size_t kDrainLimit = 256 * 1024;
constexpr size_t kChunk = 64 * 1024;

std::string_view pathOf(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: drop scheme and authority.
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

class ConnectionRequest : public Request {
 public:
  ConnectionRequest(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, std::vector<char>& scratch)
      : socket_(socket), buffer_(buffer), parser_(parser), scratch_(scratch) {
    const auto& msg = parser_.get();
    method_ = std::string_view(msg.method_string().data(), msg.method_string().size());
    target_ = std::string_view(msg.target().data(), msg.target().size());
    path_ = msg.method() == bhttp::verb::connect && !target_.starts_with("/") ? std::string_view() : pathOf(target_);
    auto expect = msg.find(bhttp::field::expect);
    expectContinue_ = msg.version() >= 11 && expect != msg.end() && beast::iequals(expect->value(), "100-continue");
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return path_; }
  unsigned version() const override { return parser_.get().version() >= 11 ? 11 : 10; }

  std::optional<std::string_view> header(std::string_view name) const override {
    const auto& msg = parser_.get();
    auto it = msg.find(beast::string_view(name.data(), name.size()));
    if (it == msg.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

  Result<std::string> readBody() override {
    if (bodyTaken_) return std::string();
    bodyTaken_ = true;
    if (parser_.is_done()) return std::string();
    if (expectContinue_) {
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      continueSent_ = true;
      if (ec) {
        broken_ = true;
        return Error("read request body: " + ec.message());
      }
    }
    // Large reads from the socket: the read buffer otherwise stays at the
    // size that the header needed and the body arrives in small pieces.
    if (buffer_.capacity() < kChunk) buffer_.reserve(kChunk);
    std::string body;
    if (auto len = parser_.content_length(); len && *len <= (64u << 20)) {
      // A body of known length goes straight to its place.
      body.resize(static_cast<size_t>(*len));
      size_t got = 0;
      while (!parser_.is_done() && got < body.size()) {
        auto& dst = parser_.get().body();
        dst.data = body.data() + got;
        dst.size = body.size() - got;
        boost::system::error_code ec;
        bhttp::read(socket_, buffer_, parser_, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        got = body.size() - dst.size;
        dst.data = nullptr;
        dst.size = 0;
        if (ec) {
          broken_ = true;
          return Error("read request body: " + ec.message());
        }
      }
      body.resize(got);
      if (parser_.is_done()) return body;
    }
    Status st = pull(SIZE_MAX, [&](const char* p, size_t n) { body.append(p, n); });
    if (!st) return st.error();
    return body;
  }

  // Reads and drops what the handler left of the body; false when the
  // connection cannot serve another request.
  bool drain() {
    if (broken_) return false;
    if (parser_.is_done()) return true;
    if (expectContinue_ && !continueSent_) return false;  // the client still waits to send it
    size_t dropped = 0;
    Status st = pull(kDrainLimit, [&](const char*, size_t n) { dropped += n; });
    return st.isOk() && parser_.is_done();
  }

  bool broken() const { return broken_; }

 private:
  template <class Sink>
  Status pull(size_t limit, Sink sink) {
    size_t total = 0;
    while (!parser_.is_done() && total < limit) {
      auto& body = parser_.get().body();
      body.data = scratch_.data();
      body.size = scratch_.size();
      boost::system::error_code ec;
      bhttp::read(socket_, buffer_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = scratch_.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec) {
        broken_ = true;
        return Error("read request body: " + ec.message());
      }
      sink(scratch_.data(), got);
      total += got;
    }
    return Status::ok();
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::vector<char>& scratch_;
  std::string_view method_, target_, path_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyTaken_ = false;
  bool broken_ = false;
};

// Answers a request that could not be parsed, then the connection ends.
void rejectRequest(tcp::socket& socket, int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason);
  std::string msg = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + text;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(msg), ec);
}

// Ends the connection so that the peer still receives what was sent (the
// owner closes the socket afterwards): stop sending, then
// read and drop what the peer has in flight for a short while, so that
// closing with unread data does not reset the connection under the answer.
void closeGracefully(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    int fd = socket.native_handle();
    char sink[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    size_t dropped = 0;
    while (dropped < kDrainLimit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

void serveConnection(tcp::socket& socket, const Handler& handler, const ConnectionSettings& settings) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  std::vector<char> scratch(kChunk);
  for (;;) {
    Parser parser;
    parser.header_limit(settings.headerLimit);
    // No body size limit. (An empty limit is mishandled by this Boost
    // version for bodies with a length, so the largest value stands in.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    bhttp::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        rejectRequest(socket, 431, "Request Header Fields Too Large");
      } else if (isParseError(ec)) {
        rejectRequest(socket, 400, "Bad Request");
      }
      break;
    }

    ConnectionRequest request(socket, buffer, parser, scratch);
    ResponseSettings rs;
    rs.head = parser.get().method() == bhttp::verb::head;
    rs.version = parser.get().version() >= 11 ? 11 : 10;
    rs.keepAlive = parser.get().keep_alive();
    rs.bufferSize = settings.responseBufferSize;
    ConnectionResponseWriter response(socket, rs);

    try {
      handler(response, request);
    } catch (const std::exception& e) {
      writeDiagnostic(std::string("handler failed: ") + e.what());
      if (!response.headerWritten()) response.writeHeader(500);
      response.closeAfter();
    } catch (...) {
      writeDiagnostic("handler failed");
      if (!response.headerWritten()) response.writeHeader(500);
      response.closeAfter();
    }

    // Whatever the handler left of the body is read before the answer goes
    // out, as long as it is small; otherwise this is the last request.
    if (!response.headerSent() && !request.drain()) response.closeAfter();
    response.finish();
    if (!response.keepAlive() || request.broken() || !request.drain()) break;
  }
  closeGracefully(socket);
}

}  // namespace lpa::http
