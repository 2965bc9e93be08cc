// Remote-write bodies and a small keep-alive client that posts them, for the
// write-path tests and the load generator.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "support/pb_builder.h"
#include "support/raw_http.h"

namespace lpa::testing::write {

// The Protocol Buffers encoding of a WriteRequest (labels and samples).
inline std::string encodeWriteRequest(const protocol::WriteRequest& req) {
  std::string out, ts, part;
  for (const auto& s : req.timeseries) {
    ts.clear();
    for (const auto& l : s.labels) {
      part.clear();
      pbtest::appendMsg(part, 1, l.name);
      pbtest::appendMsg(part, 2, l.value);
      pbtest::appendMsg(ts, 1, part);
    }
    for (const auto& smp : s.samples) {
      part.clear();
      pbtest::appendDbl(part, 1, smp.value);
      pbtest::appendUvar(part, 2, static_cast<uint64_t>(smp.timestamp));
      pbtest::appendMsg(ts, 2, part);
    }
    pbtest::appendMsg(out, 1, ts);
  }
  return out;
}

inline std::string snappyWriteBody(const protocol::WriteRequest& req) {
  return protocol::compressBody(encodeWriteRequest(req));
}

// A request of one series.
inline std::string oneSeriesWriteBody(std::vector<protocol::Label> labels, std::vector<protocol::Sample> samples) {
  protocol::WriteRequest wr;
  wr.timeseries.resize(1);
  wr.timeseries[0].labels = std::move(labels);
  wr.timeseries[0].samples = std::move(samples);
  return snappyWriteBody(wr);
}

// The header of a remote write on a connection of its own whose body is
// announced at `length` bytes.
inline std::string writeHeader(size_t length) {
  return "POST /write HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-protobuf\r\n"
         "Content-Encoding: snappy\r\nX-Prometheus-Remote-Write-Version: 0.1.0\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

struct HttpAnswer {
  int status = 0;  // 0: the exchange failed
  std::string body;
  std::string error;
};

// One keep-alive connection to 127.0.0.1:port, opened on the first request
// and again after the server closed it.
class HttpClient {
 public:
  // How long an answer may take before the client gives up: past the
  // dispatcher's 60 s and the waits for memory, with room for a sanitizer
  // build's slower server; only a broken server reaches it.
  static constexpr int kAnswerGuardSeconds = 300;

  explicit HttpClient(uint16_t port) : port_(port) {}

  // Posts `body` as a snappy-compressed protobuf message, the way a
  // remote-write sender does.
  HttpAnswer post(const std::string& target, std::string body, std::string_view method = "POST") {
    HttpAnswer a;
    if (!conn_) conn_ = std::make_unique<test::RawConnection>(port_, kAnswerGuardSeconds);
    if (!conn_->connected()) {
      a.error = "cannot connect to port " + std::to_string(port_);
      close();
      return a;
    }
    std::string req(method);
    req.append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    req.append("Content-Type: ").append(contentType_).append("\r\nContent-Encoding: snappy\r\n");
    req.append("X-Prometheus-Remote-Write-Version: 0.1.0\r\n");
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    req.append(body);
    if (!conn_->send(req)) {
      a.error = "the connection broke while sending";
      close();
      return a;
    }
    auto r = conn_->readResponse();
    if (!r) {
      a.error = "the connection ended before a whole answer";
      close();
      return a;
    }
    a.status = r->status;
    a.body = std::move(r->body);
    if (auto c = r->header("Connection"); c && *c == "close") close();
    return a;
  }

  void close() { conn_.reset(); }

  // The Content-Type of the requests from here on.
  void setContentType(std::string type) { contentType_ = std::move(type); }

 private:
  uint16_t port_;
  std::string contentType_ = "application/x-protobuf";
  std::unique_ptr<test::RawConnection> conn_;
};

}  // namespace lpa::testing::write
