// The end of a connection that lets the peer still receive what was sent:
// stop sending (after the TLS close_notify alert, if the socket takes it at
// once), then read and drop what the peer has in flight for a short while
// (kLingerTime, at most kLingerBytes), so that closing with unread data
// does not reset the connection under the answer.
//
// Ownership: on the I/O thread only, once the last answer has gone out; its
// read buffer is allocated only for those moments.
#pragma once

#include <cstddef>
#include <memory>

namespace lpa::http {

class Connection;

class LingerClose {
 public:
  explicit LingerClose(Connection& c) : c_(c) {}
  void begin();

 private:
  void read();

  Connection& c_;
  static constexpr size_t kRead = 4096;
  std::unique_ptr<char[]> buf_;  // only while lingering
  size_t lingered_ = 0;
};

}  // namespace lpa::http
