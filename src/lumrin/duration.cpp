/*
 * Reads a duration text from left to right as an optional sign followed by number and unit pairs,
 * adding each pair to one nanosecond total that is converted to the clock's own unit at the end.
 */
#include "lumrin/duration.h"

#include <cctype>
#include <string_view>

namespace lpa::lumrin {

std::optional<Clock::duration> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is taken after the sign is stripped, so "-0" passes too, while a sign alone is
  // rejected below.
  if (s == "0") return Clock::duration::zero();
  if (s.empty()) return std::nullopt;
  long double total = 0;  // nanoseconds
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0, frac = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    // The unit runs up to the next digit or dot, which is how "1h30m" splits into 3600e9 + 30 *
    // 60e9 = 5400e9 ns.
    size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return std::nullopt;
    total += (whole + frac / scale) * mult;
    s.remove_prefix(u);
  }
  // Kept just under the int64_t maximum of about 9.22e18, since converting a larger value would be
  // undefined.
  if (total > 9.2e18L) return std::nullopt;
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return std::chrono::duration_cast<Clock::duration>(ns);
}

}  // namespace lpa::lumrin
