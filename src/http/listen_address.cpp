/*
 * Splits a listen address into host and port in one pass, with each malformed form returned as an
 * error that quotes the whole address. No name is looked up here.
 */
#include "http/listen_address.h"

#include <charconv>

namespace lpa::http {

Result<HostPort> splitListenAddress(std::string_view address) {
  if (address.empty()) return HostPort{"", 80};
  auto fail = [&](std::string_view why) { return Error("address " + std::string(address) + ": " + std::string(why)); };
  HostPort hp;
  std::string_view portText;
  if (address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    // For "[::1]:80" close is 4: the host is the 3 characters from index 1, the port text starts
    // at index 6.
    hp.host = std::string(address.substr(1, close - 1));
    portText = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    // "::1:80" ends up here: its last colon leaves "::1" as host, so IPv6 needs brackets.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    hp.host = std::string(host);
    portText = address.substr(colon + 1);
  }
  if (portText.empty()) {
    hp.port = 0;
    return hp;
  }
  if (portText == "http") {
    hp.port = 80;
    return hp;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // "80x" stops short of the end, "70000" exceeds the range.
  if (ec != std::errc() || ptr != portText.data() + portText.size() || value > 65535) {
    return fail("invalid port \"" + std::string(portText) + "\"");
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

}  // namespace lpa::http
