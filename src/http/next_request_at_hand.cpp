#include "http/next_request_at_hand.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "http/connection.h"

namespace lpa::http {

namespace asio = boost::asio;

namespace {

// Whether the socket has bytes to read before `until`.
bool readableBy(int fd, std::chrono::steady_clock::time_point until) {
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd p{fd, POLLIN, 0};
  return ::ppoll(&p, 1, &ts, nullptr) > 0;
}

}  // namespace

NextRequestAtHand::Found NextRequestAtHand::look(int fd, const RequestGate* gate) {
  auto& buffer = in_.buffer;
  if (buffer.size() == 0) {
    const auto until = std::chrono::steady_clock::now() + ctx_.settings.nextRequestWait;
    for (;;) {
      boost::system::error_code ec;
      size_t n = io_.read_some(buffer.prepare(RequestInput::kIdleBufferKeep), ec);
      if (!ec && n > 0) {
        buffer.commit(n);
        break;
      }
      // Nothing in time, the end or an error: the I/O thread takes over and
      // meets the end or error again.
      if (ec != asio::error::would_block || stopping_ || ctx_.draining ||
          !(io_.holdsPlain() || readableBy(fd, until))) {
        return {};
      }
    }
  }
  const auto& s = ctx_.settings;
  in_.fresh(s);
  auto fallBack = [this]() -> Found {
    in_.parser.reset();
    in_.budget.release();
    return {};
  };
  auto& parser = *in_.parser;
  auto data = buffer.data();
  const char* bytes = static_cast<const char*>(data.data());
  boost::system::error_code ec;
  size_t used = parser.put(asio::buffer(bytes, data.size()), ec);
  if (ec || !parser.is_header_done()) return fallBack();
  // Anything but a quick pass is the I/O thread's to answer or to check.
  if (gate != nullptr && gate->quick(authorizationOf(parser.fields())) != GateVerdict::pass) return fallBack();
  if (!parser.is_done()) {
    if (parser.chunked() || findField(parser.fields(), "Expect") != nullptr) return fallBack();
    const uint64_t total = parser.announcedLength(s.bodyLimit);
    in_.budget.expect(total);
    if (total > s.bodyLimit) return fallBack();
    // The first step of budget, as on the I/O thread: the bytes at hand and
    // a first step more, at most the whole body; only if it is free now.
    const size_t first = std::min(in_.budget.target(data.size() - used), in_.budget.capacity());
    if (!in_.budget.tryHold(first)) return fallBack();
    parser.eager(true);
    buffer.consume(used);
    if (!readBody(fd)) {
      // The I/O thread reads the rest, under the body's limits, which count
      // from the first wait here.
      return {.request = nullptr, .settings = {}, .bodyPending = true};
    }
  } else {
    buffer.consume(used);
  }
  Found found;
  found.settings = responseSettingsFor(parser, false, ctx_, policy_);
  found.request = std::make_shared<ReceivedRequest>(parser, std::nullopt);
  in_.parser.reset();
  return found;
}

// Reads the body of the request whose header look() took, with non-blocking
// reads, while its bytes are at hand: true once it is whole. Its budget
// grows as on the I/O thread, when the budget has it free at once. False
// when nothing more is at hand, more budget would mean waiting, or anything
// else happens (the end, an error, a stop): what has been read is in the
// parser or the read buffer then, and the body's limits count from the
// start here.
bool NextRequestAtHand::readBody(int fd) {
  const auto begun = std::chrono::steady_clock::now();
  in_.pace.start(begun);
  const auto giveUp = begun + ctx_.settings.nextRequestWait;
  boost::system::error_code ec;
  for (;;) {
    in_.parseBufferedBody(ec);
    if (in_.parser->is_done()) return true;
    if (ec || in_.buffer.size() > 0 || stopping_) return false;
    if (auto step = in_.budgetStep(); step && *step > in_.budget.held()) {
      if (!in_.budget.tryHold(*step)) return false;
    }
    size_t n = io_.read_some(in_.buffer.prepare(in_.bodyReadRoom()), ec);
    if (ec == asio::error::would_block && (io_.holdsPlain() || readableBy(fd, giveUp))) {
      ec = {};
      continue;
    }
    if (ec || n == 0) return false;
    in_.buffer.commit(n);
    in_.pace.arrived(n, std::chrono::steady_clock::now());
  }
}

}  // namespace lpa::http
