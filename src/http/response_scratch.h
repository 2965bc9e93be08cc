// The buffers a thread reuses from one response to the next, so that a small
// answer (a scrape of /metrics) costs no allocation of its body's size,
// which would take a lock of the shared heap, and the current time's HTTP
// date, formatted once a second. One per thread that writes answers: each
// worker of the listener's pool has its own (made by the pool as the thread
// starts, see WorkerState), each I/O thread one that the listener owns; it is
// handed to the response writer of each answer that thread writes, never
// kept by a connection (an idle connection costs none of it).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "common/thread_pool.h"

namespace lpa::http {

// "Sun, 20 Dec 2026 05:10:02 GMT" for the current time, formatted again
// only when the second has changed.
class HttpDateCache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  char text_[40] = {};
  size_t size_ = 0;
};

struct ResponseScratch : WorkerState {
  // A kept buffer up to this capacity stays for the next response.
  static constexpr size_t kKeep = 16 * 1024;

  std::string body;     // the buffered body
  std::string headers;  // the header block
  std::string head;     // status line and header block as sent
  std::string wire;     // encrypted bytes on a TLS connection
  HttpDateCache date;
};

}  // namespace lpa::http
