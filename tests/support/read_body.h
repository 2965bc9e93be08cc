// Remote-read bodies for tests: a ReadRequest encoded and compressed, and a
// compressed ReadResponse read back into its records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "support/write_body.h"

namespace lpa::testing::read {

// The Protocol Buffers encoding of a ReadRequest (queries with their time
// range and matchers; hints and response types left out).
inline std::string encodeReadRequest(const protocol::ReadRequest& req) {
  std::string out;
  for (const auto& query : req.queries) {
    std::string q;
    if (query.startTimestampMs != 0) q += pbtest::uvar(1, static_cast<uint64_t>(query.startTimestampMs));
    if (query.endTimestampMs != 0) q += pbtest::uvar(2, static_cast<uint64_t>(query.endTimestampMs));
    for (const auto& matcher : query.matchers) {
      std::string m;
      if (matcher.type != protocol::LabelMatcher::Type::eq) {
        // int32 enumerations travel sign-extended to 64 bits.
        m += pbtest::uvar(1, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(matcher.type))));
      }
      if (!matcher.name.empty()) m += pbtest::msg(2, matcher.name);
      if (!matcher.value.empty()) m += pbtest::msg(3, matcher.value);
      q += pbtest::msg(3, m);
    }
    out += pbtest::msg(1, q);
  }
  return out;
}

inline std::string snappyReadRequest(const protocol::ReadRequest& req) {
  return protocol::compressBody(encodeReadRequest(req));
}

// A request of one query.
inline std::string snappyReadBody(const protocol::Query& q) {
  protocol::ReadRequest req;
  req.queries.push_back(q);
  return snappyReadRequest(req);
}

// A request of one query for the series named `name` between the two times.
inline std::string nameReadBody(const std::string& name, int64_t startMs, int64_t endMs) {
  protocol::Query q;
  q.startTimestampMs = startMs;
  q.endTimestampMs = endMs;
  q.matchers = {{protocol::LabelMatcher::Type::eq, "__name__", name}};
  return snappyReadBody(q);
}

// Reads a compressed ReadResponse. A QueryResult has the layout of a
// WriteRequest (repeated TimeSeries as field 1), so each result is decoded
// as one.
inline Result<protocol::ReadResponse> decodeReadResponse(std::string_view body) {
  auto raw = protocol::decompressBody(body);
  if (!raw) return raw.error();
  std::string_view s = *raw;
  protocol::ReadResponse resp;
  const auto readVarint = [&s](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
      const auto b = static_cast<unsigned char>(s.front());
      s.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  };
  while (!s.empty()) {
    uint64_t key = 0, len = 0;
    if (!readVarint(key) || key != 0x0a || !readVarint(len) || len > s.size()) {
      return Error("not a ReadResponse of results");
    }
    auto series = protocol::decodeWriteRequest(s.substr(0, len));
    if (!series) return series.error();
    resp.results.emplace_back().timeseries = std::move(series->timeseries);
    s.remove_prefix(len);
  }
  return resp;
}

}  // namespace lpa::testing::read
