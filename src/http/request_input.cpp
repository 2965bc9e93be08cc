/*
 * Resets the per-request state and feeds buffered body bytes to the parser; fresh() must come
 * first, since there is no parser until then.
 */
#include "http/request_input.h"

#include <boost/beast/http/error.hpp>

#include "http/connection.h"

namespace lpa::http {

namespace bhttp = boost::beast::http;

RequestInput::RequestInput(const ConnectionSettings& s, ByteBudget& b, const BodyReservation::Executor& exec)
    : buffer(s.headerLimit + kBufferSlack),
      pace(BodyPaceRules{.stallTimeout = s.bodyStallTimeout,
                         .minRate = s.bodyMinRate,
                         .grace = s.bodyRateGrace,
                         .window = s.bodyRateWindow,
                         .deadline = s.bodyDeadline}),
      budget(b, exec) {}

// The read buffer is left alone: it may already hold bytes of the next request.
void RequestInput::fresh(const ConnectionSettings& s) {
  parser.emplace(s.headerLimit, s.fieldLimit, s.bodyLimit);
  continueSent = false;
  pace.reset();
}

void RequestInput::parseBufferedBody(boost::system::error_code& ec) {
  while (buffer.size() > 0 && !parser->is_done()) {
    size_t used = parser->put(buffer.data(), ec);
    buffer.consume(used);
    // What the parser did not use stays buffered until more arrives.
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    // Without progress the loop would never end.
    if (ec || used == 0) break;
  }
}

}  // namespace lpa::http
