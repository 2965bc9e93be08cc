// Serving one accepted connection: its requests one after another, with
// keep-alive, until the peer closes or the connection cannot go on.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "http/handler.h"

namespace lpa::http {

struct ConnectionSettings {
  // Response bodies up to this size are buffered and sent with a
  // Content-Length; larger ones are streamed.
  size_t responseBufferSize = 64 * 1024;
  // Largest request header block accepted.
  uint32_t headerLimit = 1 << 20;
};

// Runs on the calling thread until the connection ends (sending is shut
// down; the caller closes the socket); never throws.
void serveConnection(boost::asio::ip::tcp::socket& socket, const Handler& handler,
                     const ConnectionSettings& settings);

}  // namespace lpa::http
