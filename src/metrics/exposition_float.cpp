/*
 * Splits a double into the shortest digits that read back exactly and a decimal exponent, both
 * taken from std::to_chars, then lays the digits out again in exponent or plain form. NaN,
 * infinities and zero return early, so the digit code handles just finite nonzero values.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/exposition.h"

namespace lpa::metrics {

void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (v == 0) {  // -0 too
    out.push_back('0');
    return;
  }

  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  char digitBuf[32];
  size_t n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digitBuf[n++] = c;
  const std::string_view digits(digitBuf, n);
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars rejects a leading plus, which would leave exp at 0 for "e+05".
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  // 1234567 has exp 6 and prints as 1.234567e+06, with the exponent padded to two digits.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits.substr(1));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    char expBuf[8];
    auto er = std::to_chars(expBuf, expBuf + sizeof expBuf, a);
    out.append(expBuf, er.ptr);
    return;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // 0.00012 has digits "12" and dp -3: "0.", three zeros, "12". 1500 has digits "15" and dp 4, so
  // two zeros follow; 12.5 has dp 2 and is split after "12".
  if (dp <= 0) {
    out.append("0.").append(static_cast<size_t>(-dp), '0').append(digits);
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits.substr(0, static_cast<size_t>(dp))).append(".").append(digits.substr(static_cast<size_t>(dp)));
  }
}

std::string formatFloat(double v) {
  std::string out;
  appendFloat(out, v);
  return out;
}

}  // namespace lpa::metrics
