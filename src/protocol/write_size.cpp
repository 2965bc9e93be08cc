#include "protocol/write_size.h"

#include "protocol/messages.h"
#include "protocol/wire_reader.h"

namespace lpa::protocol {
namespace {

using wire::kBytes;
using wire::Key;
using wire::Reader;

// Every nested message takes at least two bytes of its parent (key and
// length), so a value of n bytes holds at most n/2 of them.
constexpr uint64_t kMinNestedBytes = 2;
// A histogram's repeated numbers grow up to eightfold when decoded (a
// one-byte varint becomes an int64), and twofold again while their lists
// grow by doubling.
constexpr uint64_t kHistogramGrowth = 16;

// Visits the length-delimited fields of the message in [p, end); skips the
// others. Stops at the first malformed field.
template <class Fn>
void eachBytesField(const uint8_t* p, const uint8_t* end, wire::Failure& f, Fn fn) {
  Reader r(p, end, f);
  Key k;
  while (r.more()) {
    if (!r.key(k, "")) return;
    if (k.wire != kBytes) {
      if (!r.skip(k)) return;
      continue;
    }
    const uint8_t* sub;
    if (!r.length(sub)) return;
    fn(k.field, static_cast<uint64_t>(sub - r.pos()), r.pos(), sub);
    r.seek(sub);
  }
}

}  // namespace

WriteCounts countWriteRequest(std::string_view data) {
  WriteCounts c;
  wire::Failure f;  // the texts are the decoder's business
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  eachBytesField(b, b + data.size(), f, [&](int32_t field, uint64_t n, const uint8_t* p, const uint8_t* end) {
    if (field == 1) {
      ++c.series;
      eachBytesField(p, end, f, [&](int32_t sf, uint64_t sn, const uint8_t*, const uint8_t*) {
        switch (sf) {
          case 1:
            ++c.labels;
            c.labelBytes += sn;
            break;
          case 2:
            ++c.samples;
            break;
          case 3:
            c.otherBytes += sizeof(Exemplar) + sn / kMinNestedBytes * sizeof(Label) + sn;
            break;
          case 4:
            c.otherBytes += sizeof(Histogram) + sn * kHistogramGrowth;
            break;
          default:
            break;
        }
      });
    } else if (field == 3) {
      c.otherBytes += sizeof(MetricMetadata) + n;
    }
  });
  return c;
}

}  // namespace lpa::protocol
