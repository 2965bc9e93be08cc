/*
 * Writes a UTC time as text with milliseconds, assembled in a stack buffer and appended to the
 * output in one go.
 */
#include "lumrin/timestamp_text.h"

#include <charconv>
#include <cstring>

namespace lpa::lumrin {

namespace {

// Pads to at least `width` digits and never cuts: 7 at width 2 gives 07, while 12345 at width 4
// stays whole. Advances the caller's `w`.
void appendPadded(char*& w, int64_t v, int width) {
  char tmp[24];
  auto [e, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  int len = static_cast<int>(e - tmp);
  for (int k = len; k < width; ++k) *w++ = '0';
  std::memcpy(w, tmp, len);
  w += len;
}

}  // namespace

void appendTimestampText(std::string& out, const TimePoint& t) {
  // Civil date from the day count (proleptic Gregorian calendar).
  int64_t days = t.seconds / 86400;
  // Rounds down for times before 1970: second -1 becomes day -1, second 86399.
  int64_t sod = t.seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Counts days from 1 March of year 0, which puts the leap day at the end of a year. Day 0 gives
  // era 4, yoe 369, doy 306, hence 1970-01-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

  char buf[64];
  char* w = buf;
  const bool bc = y < 1;
  // Year 0 is written as 1 BC, and year -43 as 44 BC.
  appendPadded(w, bc ? 1 - y : y, 4);
  *w++ = '-';
  appendPadded(w, m, 2);
  *w++ = '-';
  appendPadded(w, d, 2);
  *w++ = ' ';
  appendPadded(w, sod / 3600, 2);
  *w++ = ':';
  appendPadded(w, sod / 60 % 60, 2);
  *w++ = ':';
  appendPadded(w, sod % 60, 2);
  *w++ = '.';
  appendPadded(w, t.nanos / 1000000, 3);
  std::memcpy(w, "+00", 3);
  w += 3;
  if (bc) {
    std::memcpy(w, " BC", 3);
    w += 3;
  }
  out.append(buf, w - buf);
}

}  // namespace lpa::lumrin
