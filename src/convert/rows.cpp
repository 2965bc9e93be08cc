#include "convert/rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/codec.h"

namespace lpa {
namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

inline uint64_t hashBytes(uint64_t h, std::string_view s) {
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  return (h ^ 0xffu) * kPrime;
}

inline uint64_t hashRun(uint64_t h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kPrime;
  return h;
}

// FNV-1a of four byte runs at once. Each chain waits on its multiplication,
// so running four side by side keeps the multiplier busy.
void hash4(const unsigned char* const p[4], const size_t n[4], uint64_t out[4]) {
  const size_t m = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
  uint64_t a = kOffsetBasis, b = kOffsetBasis, c = kOffsetBasis, d = kOffsetBasis;
  for (size_t i = 0; i < m; ++i) {
    a = (a ^ p[0][i]) * kPrime;
    b = (b ^ p[1][i]) * kPrime;
    c = (c ^ p[2][i]) * kPrime;
    d = (d ^ p[3][i]) * kPrime;
  }
  out[0] = hashRun(a, p[0] + m, n[0] - m);
  out[1] = hashRun(b, p[1] + m, n[1] - m);
  out[2] = hashRun(c, p[2] + m, n[2] - m);
  out[3] = hashRun(d, p[3] + m, n[3] - m);
}

void setHashText(HashText& h, uint64_t fp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char s[16];
  for (int i = 15; i >= 0; --i) {
    s[i] = kDigits[fp & 0xf];
    fp >>= 4;
  }
  h = std::string_view(s, 16);
}

inline bool before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Labels of one series as received, made into a label set in place: sorted
// by name, and of a repeated name only the last value kept. Gives the new
// count.
size_t normalise(LabelSet::Pair* p, size_t n) {
  auto byName = [](const LabelSet::Pair& x, const LabelSet::Pair& y) { return before(x.first, y.first); };
  if (n <= 32) {
    // Usual label counts: an insertion sort, stable and without a buffer.
    for (size_t i = 1; i < n; ++i) {
      const LabelSet::Pair x = p[i];
      size_t k = i;
      for (; k > 0 && byName(x, p[k - 1]); --k) p[k] = p[k - 1];
      p[k] = x;
    }
  } else {
    std::stable_sort(p, p + n, byName);
  }
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && p[i + 1].first == p[i].first) continue;  // a later one follows
    p[out++] = p[i];
  }
  return out;
}

// Rewrites the bytes of a series, [at, at + room), as its label set in name
// order, each name and value followed by 0xFF, and points the pairs at the
// new places; so the range is again the input of its fingerprint. The set
// never needs more bytes than the labels it came from. Gives the length.
size_t rewriteInOrder(char* at, size_t room, LabelSet::Pair* p, size_t n) {
  char local[2048];
  std::unique_ptr<char[]> heap;
  char* tmp = local;
  if (room > sizeof local) {
    heap = std::make_unique_for_overwrite<char[]>(room);
    tmp = heap.get();
  }
  char* w = tmp;
  for (size_t i = 0; i < n; ++i) {
    for (std::string_view* s : {&p[i].first, &p[i].second}) {
      if (!s->empty()) std::memcpy(w, s->data(), s->size());
      w[s->size()] = '\xff';
      w += s->size() + 1;
    }
  }
  const size_t len = static_cast<size_t>(w - tmp);
  std::memcpy(at, tmp, len);
  char* r = at;
  for (size_t i = 0; i < n; ++i) {
    p[i].first = std::string_view(r, p[i].first.size());
    r += p[i].first.size() + 1;
    p[i].second = std::string_view(r, p[i].second.size());
    r += p[i].second.size() + 1;
  }
  return len;
}

// The label sets of one request with everything they refer to; the rows
// share it.
struct RequestLabels {
  std::unique_ptr<char[]> bytes;
  std::vector<LabelSet::Pair> labels;
  std::vector<SeriesLabels> series;
};

// Fingerprints of series whose label bytes are their fingerprint's input,
// four at a time.
class HashQueue {
 public:
  explicit HashQueue(RequestLabels& r) : r_(r) {}

  void add(size_t series, const unsigned char* p, size_t n) {
    idx_[k_] = series;
    p_[k_] = p;
    n_[k_] = n;
    if (++k_ == 4) flush();
  }

  void flush() {
    uint64_t h[4];
    if (k_ == 4) {
      hash4(p_, n_, h);
    } else {
      for (size_t i = 0; i < k_; ++i) h[i] = hashRun(kOffsetBasis, p_[i], n_[i]);
    }
    for (size_t i = 0; i < k_; ++i) setHashText(r_.series[idx_[i]].hash, h[i]);
    k_ = 0;
  }

 private:
  RequestLabels& r_;
  size_t k_ = 0;
  size_t idx_[4];
  const unsigned char* p_[4];
  size_t n_[4];
};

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
  HashText h;
  setHashText(h, fp);
  return h.str();
}

WriteRows writesToLumrinRequest(protocol::WriteBatch&& batch) {
  auto owner = std::make_shared<RequestLabels>();
  owner->bytes = std::move(batch.bytes);
  owner->labels = std::move(batch.labels);
  owner->series.reserve(batch.series.size());  // never moves after this

  HashQueue queue(*owner);
  char* const bytes = owner->bytes.get();
  for (size_t i = 0; i < batch.series.size(); ++i) {
    const auto& s = batch.series[i];
    LabelSet::Pair* first = owner->labels.data() + s.firstLabel;
    size_t count = s.labelCount;
    size_t byteCount = s.byteCount;
    bool ordered = true;
    for (size_t k = 1; k < count && ordered; ++k) ordered = before(first[k - 1].first, first[k].first);
    if (!ordered) {
      count = normalise(first, count);
      byteCount = rewriteInOrder(bytes + s.firstByte, s.byteCount, first, count);
    }
    owner->series.emplace_back(LabelSet::borrowing({first, count}));
    // The bytes of the series are now the fingerprint's input.
    queue.add(i, reinterpret_cast<const unsigned char*>(bytes) + s.firstByte, byteCount);
  }
  queue.flush();

  WriteRows out;
  LumrinWriteRequest& req = out.request;
  req.rows.reserve(batch.samples.size());
  out.seriesSamples.reserve(batch.series.size());
  for (size_t i = 0; i < batch.series.size(); ++i) {
    const auto& s = batch.series[i];
    const SeriesLabels* labels = &owner->series[i];
    for (size_t k = s.firstSample; k < s.firstSample + s.sampleCount; ++k) {
      const protocol::Sample& smp = batch.samples[k];
      req.rows.push_back(LumrinRow{std::shared_ptr<const SeriesLabels>(owner, labels),
                                   TimePoint::fromMillis(smp.timestamp), smp.value,
                                   std::bit_cast<int64_t>(smp.value)});
    }
    out.seriesSamples.push_back(s.sampleCount);
  }
  return out;
}

WriteRows writesToLumrinRequest(const protocol::WriteRequest& req) {
  return writesToLumrinRequest(protocol::toWriteBatch(req));
}

namespace {

Error nulLabelError(size_t series) {
  return Error("invalid label in series " + std::to_string(series) +
               ": a label name or value holds a NUL byte, which the database cannot store");
}

}  // namespace

Result<WriteRows> decodeToLumrinRequest(std::string_view data) {
  if (auto batch = protocol::decodeWriteBatch(data)) {
    for (size_t i = 0; i < batch->series.size(); ++i) {
      const auto& s = batch->series[i];
      if (std::memchr(batch->bytes.get() + s.firstByte, '\0', s.byteCount)) return nulLabelError(i);
    }
    return writesToLumrinRequest(std::move(*batch));
  }
  // Anything unusual, malformed included: the full decoder has the answer.
  auto req = protocol::decodeWriteRequest(data);
  if (!req) return req.error();
  uint64_t histograms = 0;
  for (size_t i = 0; i < req->timeseries.size(); ++i) {
    const auto& ts = req->timeseries[i];
    histograms += ts.histograms.size();
    for (const auto& l : ts.labels) {
      if (l.name.find('\0') != std::string::npos || l.value.find('\0') != std::string::npos) return nulLabelError(i);
    }
  }
  WriteRows out = writesToLumrinRequest(*req);
  out.droppedHistogramSamples = histograms;
  return out;
}

}  // namespace lpa
