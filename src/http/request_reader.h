// The asynchronous reader of a connection's requests, on its I/O thread:
// waits, costing no thread, for a request's first byte; reads its header
// within the header time-out (counted from that first byte), answering 431,
// 413 or 400 for a header it cannot take; puts the header to the request
// gate (a quick look here, a slow one on a worker), answering the gate's
// refusal; then reads the body: its share of the body budget taken in steps
// (waiting in line for a bounded time, else 503), 100 Continue sent when
// asked for, and the body's pace watched (see BodyPace). It yields the
// complete request to the connection (Connection::dispatch), or a refusal.
//
// Ownership: runs on the I/O thread while the connection is idle, reading
// or waiting for budget; its RequestInput passes to the worker with the
// turn and comes back with it (a body begun there is resumed here). The
// gate is set once, in start(), then only read (also by workers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/error.h"
#include "http/body_pace.h"
#include "http/request_gate.h"
#include "http/request_input.h"

namespace lpa::http {

class Connection;

class RequestReader {
 public:
  explicit RequestReader(Connection& c);

  void setGate(std::shared_ptr<const RequestGate> gate) { gate_ = std::move(gate); }
  const RequestGate* gate() const { return gate_.get(); }
  RequestInput& input() { return in_; }

  // Waits for the next request (or begins it, when its bytes are here).
  void await();
  // Goes on with a body the worker began (NextRequestAtHand).
  void resumeBody();

 private:
  void onReadable(const boost::system::error_code& ec);
  void begin();
  void onHeader(const boost::system::error_code& ec);
  void headerComplete();
  void checkSlowly();
  void afterSlowCheck(bool passed);
  void admitted();
  void refuse();
  // What follows a body's budget step.
  enum class Next : uint8_t { sendContinue, readBody };
  void reserveBody(size_t total, Next next);
  void go(Next next);
  void onBudgetGranted();
  void onBudgetTimeout();
  void sendContinue();
  void readBody();
  void armBody();
  void onBody(const boost::system::error_code& ec);
  void bodyFailed(const boost::system::error_code& ec);

  Connection& c_;
  RequestInput in_;
  std::shared_ptr<const RequestGate> gate_;
  Next afterBudget_ = Next::readBody;
  BodyPace::Limit bodyLimitHit_ = BodyPace::Limit::stall;
};

}  // namespace lpa::http
