// Splitting of a TCP listen address "host:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace lpa::http {

struct HostPort {
  std::string host;  // empty: every local interface
  uint16_t port = 0;
};

// ":9268" is port 9268 on every interface, "[::1]:80" an IPv6 host, the
// empty address port 80 on every interface, and an empty port ("host:")
// an ephemeral port.
Result<HostPort> splitListenAddress(std::string_view address);

}  // namespace lpa::http
