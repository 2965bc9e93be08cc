// What a connection holds of the request it is reading: the bytes read and
// not yet parsed, the parser of the request at hand, its body's pace and its
// share of the body budget. The request reader (on the I/O thread) and the
// worker's look for the next request both work on it, each while it holds
// the connection's turn, never both at once.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "http/body_pace.h"
#include "http/body_reservation.h"
#include "http/request_parser.h"

namespace lpa::http {

struct ConnectionSettings;

struct RequestInput {
  // Read buffer room above the header limit, for the bytes that follow a header.
  static constexpr size_t kBufferSlack = 64 * 1024;
  // Room in the read buffer while a body arrives: the size of one socket read.
  static constexpr size_t kBodyRead = 64 * 1024;
  // The first read of a request, made while the connection is idle.
  static constexpr size_t kIdleRead = 2048;
  // An idle connection keeps a read buffer up to this size; a larger one goes.
  static constexpr size_t kIdleBufferKeep = 16 * 1024;

  RequestInput(const ConnectionSettings& s, ByteBudget& budget, const BodyReservation::Executor& exec);

  // A parser for the next request under `s`, and its body not begun.
  void fresh(const ConnectionSettings& s);
  // Body bytes in the parser and the read buffer.
  uint64_t bodyAtHand() const { return parser->body().size() + buffer.size(); }
  // Feeds the body bytes in the read buffer to the parser; `ec` is its
  // verdict (wanting more is none).
  void parseBufferedBody(boost::system::error_code& ec);
  // The body's share of the budget, grown to its next step.
  size_t budgetTarget() const { return budget.target(bodyAtHand()); }
  std::optional<size_t> budgetStep() const { return budget.step(bodyAtHand()); }
  size_t bodyReadRoom() const { return budget.readRoom(bodyAtHand(), kBodyRead); }

  boost::beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  bool continueSent = false;
  BodyPace pace;
  BodyReservation budget;
};

}  // namespace lpa::http
