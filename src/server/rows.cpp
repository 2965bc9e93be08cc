#include "server/rows.h"

#include <bit>
#include <type_traits>
#include <utility>

#include "server/metrics.h"

namespace lpa {
namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

inline uint64_t hashBytes(uint64_t h, const std::string& s) {
  for (const unsigned char b : s) h = (h ^ b) * kPrime;
  return (h ^ 0xffu) * kPrime;
}

// Labels enter the set in order, so a later duplicate name replaces the
// earlier value. Senders usually order labels by name; appending is then the
// whole cost.
template <class Labels>
LabelSet makeLabelSet(Labels&& in) {
  LabelSet set;
  set.reserve(in.size());
  for (auto& l : in) {
    if constexpr (std::is_const_v<std::remove_reference_t<decltype(l)>>) {
      set.set(l.name, l.value);
    } else {
      set.set(std::move(l.name), std::move(l.value));
    }
  }
  return set;
}

// `Request` is const or non-const WriteRequest; a non-const one is emptied of
// its label strings.
template <class Request>
lumrinWriteRequest convert(Request& req) {
  auto& summary = metrics::adapterMetrics().writeSamples;
  lumrinWriteRequest out;
  // The exact row count, so the list is allocated once.
  size_t rows = 0;
  for (const auto& ts : req.timeseries) rows += ts.samples.size();
  out.rows.reserve(rows);

  for (auto& ts : req.timeseries) {
    auto series = std::make_shared<SeriesLabels>();
    series->labels = makeLabelSet(ts.labels);  // moves the strings from a non-const request
    series->hash = fingerprintText(fingerprint(series->labels));
    std::shared_ptr<const SeriesLabels> shared = std::move(series);
    for (const auto& s : ts.samples) {
      out.rows.push_back(lumrinRow{shared, TimePoint::fromMillis(s.timestamp), s.value,
                                   std::bit_cast<int64_t>(s.value)});
    }
    summary.observe(static_cast<double>(ts.samples.size()));
  }
  return out;
}

}  // namespace

uint64_t fingerprint(const LabelSet& labels) {
  // The pairs are kept sorted by name in byte order.
  uint64_t h = kOffsetBasis;
  for (const auto& [name, value] : labels.pairs()) {
    h = hashBytes(h, name);
    h = hashBytes(h, value);
  }
  return h;
}

std::string fingerprintText(uint64_t fp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kDigits[fp & 0xf];
    fp >>= 4;
  }
  return s;
}

lumrinWriteRequest writesToLumrinRequest(const protocol::WriteRequest& req) { return convert(req); }

lumrinWriteRequest writesToLumrinRequest(protocol::WriteRequest&& req) { return convert(req); }

}  // namespace lpa
