#include "convert/rows.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lumrin/labels_json_writer.h"
#include "protocol/codec.h"
#include "protocol/write_walk.h"

namespace lpa {
namespace {

using Pair = LabelSet::Pair;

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

void writeHashText(char* s, uint64_t fp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    s[i] = kDigits[fp & 0xf];
    fp >>= 4;
  }
}

// A word loaded from memory as the number whose order is the byte order.
template <class U>
inline U byteOrdered(U x) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 8) return __builtin_bswap64(x);
    if constexpr (sizeof(U) == 4) return __builtin_bswap32(x);
  }
  return x;
}

// Byte order of names, compared in place: names are short and mostly differ
// early, where a call to the library's comparison costs more than the loop.
// Eight and then four bytes at a time, as big-endian numbers, while both
// have that many left.
inline bool before(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return byteOrdered(x) < byteOrdered(y);
  }
  if (i + 4 <= n) {
    uint32_t x, y;
    std::memcpy(&x, a.data() + i, 4);
    std::memcpy(&y, b.data() + i, 4);
    if (x != y) return byteOrdered(x) < byteOrdered(y);
    i += 4;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The first eight bytes of a name as a number in their byte order, zeros
// past its end: names whose keys differ are in the order of their keys, so
// most comparisons while sorting take one instruction. `end` bounds the
// bytes that may be read after the name (null: none).
inline uint64_t nameKey(std::string_view n, const char* end) {
  const size_t len = n.size();
  if (len == 0) return 0;
  uint64_t x = 0;
  if (len >= 8 || (end && end - n.data() >= 8)) {
    std::memcpy(&x, n.data(), 8);
    x = byteOrdered(x);
    return len >= 8 ? x : x & (~uint64_t{0} << (8 * (8 - len)));
  }
  for (size_t i = 0; i < len; ++i) x |= uint64_t{static_cast<unsigned char>(n[i])} << (56 - 8 * i);
  return x;
}

// Of pairs sorted by name, drops each whose name the next one repeats, so
// that of a repeated name the last value stays; `inOrder(i, j)` tells
// whether the name of p[i] comes before that of p[j]. Gives the new count.
template <class InOrder>
size_t dropRepeats(Pair* p, size_t n, InOrder inOrder) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && !inOrder(i, i + 1)) continue;  // a later one follows
    p[out++] = p[i];
  }
  return out;
}

// The length of the run of pairs in name order at the start of p[0..n).
template <class InOrder>
size_t orderedRun(size_t n, InOrder inOrder) {
  size_t k = 1;
  while (k < n && inOrder(k - 1, k)) ++k;
  return k;
}

// Label counts up to which a series is put in order with the keys above.
constexpr size_t kKeyedLabels = 32;

// Labels of one series as received, made into a label set in place: sorted
// by name, and of a repeated name only the last value kept. Gives the new
// count. Up to kKeyedLabels labels, in name order already (as senders
// send them) or by an insertion sort, stable and without a buffer, over the
// names' keys; beyond, by the library's stable sort.
size_t normalise(Pair* p, size_t n, const char* end) {
  if (n > kKeyedLabels) {
    auto inOrder = [p](size_t i, size_t j) { return before(p[i].first, p[j].first); };
    if (orderedRun(n, inOrder) >= n) return n;
    std::stable_sort(p, p + n, [](const Pair& x, const Pair& y) { return before(x.first, y.first); });
    return dropRepeats(p, n, inOrder);
  }
  uint64_t key[kKeyedLabels];
  for (size_t i = 0; i < n; ++i) key[i] = nameKey(p[i].first, end);
  auto keyedBefore = [](uint64_t ka, std::string_view a, uint64_t kb, std::string_view b) {
    return ka != kb ? ka < kb : before(a, b);
  };
  auto inOrder = [&](size_t i, size_t j) { return keyedBefore(key[i], p[i].first, key[j], p[j].first); };
  const size_t k = orderedRun(n, inOrder);
  if (k >= n) return n;
  for (size_t i = k; i < n; ++i) {
    const Pair x = p[i];
    const uint64_t kx = key[i];
    size_t j = i;
    for (; j > 0 && keyedBefore(kx, x.first, key[j - 1], p[j - 1].first); --j) {
      p[j] = p[j - 1];
      key[j] = key[j - 1];
    }
    p[j] = x;
    key[j] = kx;
  }
  return dropRepeats(p, n, inOrder);
}

// Builds the request series by series: the label set's JSON text and its
// fingerprint text written once per series into the request's text, the
// samples as rows. Fed by the walk over the bytes or from decoded records.
// What it allocates for the rows and texts stays within `maxBytes`: once a
// list would grow beyond, it stops taking anything and stopped() says so.
class RequestWriter {
 public:
  // Names and values lie before `bytesEnd` (null when not known), so that
  // short ones may be copied in fixed-size moves that read past them.
  //
  // With `bytesBegin` as well, what it allocates also keeps in step with
  // the walk through the bytes: at most kOnePassBytesPerByte per byte walked
  // plus kOnePassFirstBytes, so that bytes which would decode into much
  // more than that (many tiny samples, say) are found out after their first
  // megabytes rather than after all of them.
  RequestWriter(WriteRows& out, size_t textGuess, size_t series, const char* bytesEnd = nullptr,
                uint64_t maxBytes = UINT64_MAX, const char* bytesBegin = nullptr)
      : out_(out), req_(out.request), bytesEnd_(bytesEnd), begin_(bytesBegin), at_(bytesBegin), maxBytes_(maxBytes) {
    series_ = series;
    size_t text = textGuess + kTextSlack;
    size_t lists = series;
    if (begin_) {
      // Within the first allowance; the rest grows with the walk.
      text = std::min<size_t>(text, kOnePassFirstBytes / 2);
      lists = std::min<size_t>(lists, kOnePassFirstBytes / 4 / (sizeof(LumrinWriteRequest::Series) + sizeof(size_t)));
    }
    if (!fits(text + lists * (sizeof(LumrinWriteRequest::Series) + sizeof(size_t)))) {
      over_ = true;
      return;
    }
    req_.text.resize(text);
    req_.series.reserve(lists);
    out_.seriesSamples.reserve(lists);
  }

  // Where the walk is in the bytes.
  void at(const char* p) { at_ = p; }

  void beginSeries() {
    pairs_.clear();
    cur_ = LumrinWriteRequest::Series{};
    cur_.firstRow = req_.rows.size();
  }
  void label(std::string_view name, std::string_view value) {
    if (begin_) at_ = std::max(at_, value.data());
    if (pairs_.size() == pairs_.capacity() && !grow(pairs_)) return;
    pairs_.emplace_back(name, value);
  }
  void sample(int64_t ts, double value) {
    if (req_.rows.size() == req_.rows.capacity() && !grow(req_.rows)) return;
    req_.rows.push_back(LumrinWriteRequest::Row{ts, value});
  }

  void endSeries() {
    if (over_) return;
    Pair* p = pairs_.data();
    const size_t n = normalise(p, pairs_.size(), bytesEnd_);
    const std::span<const Pair> set(p, n);

    // The fingerprint's input: each name and value followed by 0xFF.
    size_t len = 0;
    for (const auto& [name, value] : set) len += name.size() + value.size() + 2;
    const size_t start = hashUsed_;
    if (hashRoom_ - hashUsed_ < len + kCopySlack && !growHashInput(len + kCopySlack)) return;
    char* const run = hashInput_.get() + start;
    char* h = run;
    for (const auto& [name, value] : set) {
      copy(h, name);
      h[name.size()] = '\xff';
      h += name.size() + 1;
      copy(h, value);
      h[value.size()] = '\xff';
      h += value.size() + 1;
    }
    hashUsed_ += len;

    // Names and values that JSON takes as they are, the usual case, are
    // copied from the same bytes; the others go through the escaper. Such
    // bytes also tell whether a name or value holds a NUL.
    const bool plain = lumrin::plainLabelsRun(run, len, n);
    // The JSON, a NUL, room for the fingerprint text, a NUL.
    const size_t json = plain ? len + 4 * n + 2 + lumrin::kPlainCopySlack : lumrin::labelsJsonRoom(set);
    const size_t room = json + 2 + LumrinWriteRequest::kHashLength;
    if (req_.text.size() - used_ < room) {
      const size_t bigger = std::max(2 * req_.text.size(), used_ + room);
      if (!fits(bigger - req_.text.size())) {
        over_ = true;
        return;
      }
      req_.text.resize(bigger);
    }
    char* const begin = req_.text.data() + used_;
    char* w = plain ? lumrin::writePlainLabelsJson(begin, set, run) : lumrin::writeLabelsJson(begin, set);
    if (!plain && nulSeries_ < 0 && len > 0 && std::memchr(run, 0, len)) {
      nulSeries_ = static_cast<int64_t>(req_.series.size());
    }
    cur_.json = used_;
    cur_.jsonLength = static_cast<size_t>(w - begin);
    *w++ = '\0';
    w[LumrinWriteRequest::kHashLength] = '\0';
    used_ += cur_.jsonLength + 2 + LumrinWriteRequest::kHashLength;

    pending_[pendingCount_] = Pending{start, len, cur_.json + cur_.jsonLength + 1};
    if (++pendingCount_ == 4) flushHashes();

    cur_.rowCount = req_.rows.size() - cur_.firstRow;
    if (req_.series.size() == req_.series.capacity() && !grow(req_.series)) return;
    if (out_.seriesSamples.size() == out_.seriesSamples.capacity() && !grow(out_.seriesSamples)) return;
    req_.series.push_back(cur_);
    out_.seriesSamples.push_back(cur_.rowCount);
    if (req_.series.size() == 1 && rowsGuess_ == 0) {
      // Series of one request mostly look alike: size the rows after the
      // first series, within what the bytes can hold.
      const size_t want = std::min(std::max<size_t>(cur_.rowCount, 1) * series_, rowsBound_);
      if (want > req_.rows.capacity() && fits((want - req_.rows.capacity()) * sizeof(LumrinWriteRequest::Row))) {
        req_.rows.reserve(want);
      }
    }
  }

  // The rows of the request at most (a sample takes at least 11 bytes in the
  // usual encoding), or their exact number when known.
  void boundRows(size_t bound) { rowsBound_ = bound; }
  void knownRows(size_t rows) {
    rowsGuess_ = rows;
    req_.rows.reserve(rows);
  }

  // The series whose labels hold a NUL byte first, or -1.
  int64_t nulSeries() const { return nulSeries_; }

  // True once something would have grown beyond the byte limit.
  bool stopped() const { return over_; }

  void finish() {
    flushHashes();
    req_.text.resize(used_);
  }

 private:
  struct Pending {
    size_t input, length, hashAt;
  };

  static constexpr size_t kCopySlack = 32;
  // Beyond the guess: the last series' plain copies may write past its end.
  static constexpr size_t kTextSlack = 64;

  // Whether `more` bytes may be allocated on top of what the lists hold.
  bool fits(uint64_t more) const {
    const uint64_t held = req_.text.size() + req_.rows.capacity() * sizeof(LumrinWriteRequest::Row) +
                          req_.series.capacity() * sizeof(LumrinWriteRequest::Series) +
                          out_.seriesSamples.capacity() * sizeof(size_t) + pairs_.capacity() * sizeof(Pair) + hashRoom_;
    uint64_t limit = maxBytes_;
    if (begin_)
      limit =
          std::min<uint64_t>(limit, kOnePassBytesPerByte * static_cast<uint64_t>(at_ - begin_) + kOnePassFirstBytes);
    return held <= limit && more <= limit - held;
  }

  // Doubles the capacity of a full list, when the limit allows.
  template <class T>
  bool grow(std::vector<T>& v) {
    const size_t more = std::max<size_t>(v.capacity(), 16);
    // Once stopped, nothing grows again, however far the walk has come.
    if (over_ || !fits(more * sizeof(T))) {
      over_ = true;
      return false;
    }
    v.reserve(v.capacity() + more);
    return true;
  }

  // Copies `s` to `w`, which has kCopySlack bytes of room beyond it: a short
  // one in one fixed-size move, which may read past it within the bytes.
  void copy(char* w, std::string_view s) {
    if (s.size() <= kCopySlack && bytesEnd_ && bytesEnd_ - s.data() >= static_cast<ptrdiff_t>(kCopySlack)) {
      std::memcpy(w, s.data(), kCopySlack);
    } else if (!s.empty()) {
      std::memcpy(w, s.data(), s.size());
    }
  }

  // Room for `more` bytes of input beyond what is pending.
  bool growHashInput(size_t more) {
    const size_t room = std::max(2 * hashRoom_, hashUsed_ + more + 1024);
    if (!fits(room)) {
      over_ = true;
      return false;
    }
    auto bigger = std::make_unique_for_overwrite<char[]>(room);
    if (hashUsed_ > 0) std::memcpy(bigger.get(), hashInput_.get(), hashUsed_);
    hashInput_ = std::move(bigger);
    hashRoom_ = room;
    return true;
  }

  void flushHashes() {
    uint64_t h[4];
    const auto* base = reinterpret_cast<const unsigned char*>(hashInput_.get());
    if (pendingCount_ == 4) {
      const unsigned char* p[4];
      size_t n[4];
      for (int i = 0; i < 4; ++i) {
        p[i] = base + pending_[i].input;
        n[i] = pending_[i].length;
      }
      hash4(p, n, h);
    } else {
      for (size_t i = 0; i < pendingCount_; ++i)
        h[i] = hashRun(kOffsetBasis, base + pending_[i].input, pending_[i].length);
    }
    for (size_t i = 0; i < pendingCount_; ++i) writeHashText(req_.text.data() + pending_[i].hashAt, h[i]);
    pendingCount_ = 0;
    hashUsed_ = 0;
  }

  WriteRows& out_;
  LumrinWriteRequest& req_;
  const char* bytesEnd_;
  const char* begin_;
  const char* at_;
  const uint64_t maxBytes_;
  bool over_ = false;
  size_t used_ = 0;
  size_t series_ = 0;
  size_t rowsBound_ = 0;
  size_t rowsGuess_ = 0;
  int64_t nulSeries_ = -1;
  LumrinWriteRequest::Series cur_;
  std::vector<Pair> pairs_;
  // The fingerprint input of the pending series, one after the other.
  std::unique_ptr<char[]> hashInput_;
  size_t hashRoom_ = 0, hashUsed_ = 0;
  Pending pending_[4];
  size_t pendingCount_ = 0;
};

WriteRows fromRecords(const protocol::WriteRequest& req, int64_t* nulSeries) {
  WriteRows out;
  size_t text = 0, rows = 0;
  for (const auto& ts : req.timeseries) {
    for (const auto& l : ts.labels) text += l.name.size() + l.value.size() + 6;
    text += 20;
    rows += ts.samples.size();
  }
  RequestWriter w(out, text, req.timeseries.size());
  w.knownRows(rows);
  for (const auto& ts : req.timeseries) {
    w.beginSeries();
    for (const auto& l : ts.labels) w.label(l.name, l.value);
    for (const auto& s : ts.samples) w.sample(s.timestamp, s.value);
    w.endSeries();
  }
  w.finish();
  if (nulSeries) *nulSeries = w.nulSeries();
  return out;
}

Error nulLabelError(int64_t series) {
  return Error("invalid label in series " + std::to_string(series) +
               ": a label name or value holds a NUL byte, which the database cannot store");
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
  std::string s(16, '0');
  writeHashText(s.data(), fp);
  return s;
}

WriteRows writesToLumrinRequest(const protocol::WriteRequest& req) { return fromRecords(req, nullptr); }

std::optional<OnePassRows> decodeUsualWrite(std::string_view data, uint64_t maxBytes, OnePassStop* why) {
  if (why) *why = OnePassStop::encoding;
  const int64_t series = protocol::countSeries(data);
  if (series < 0) return std::nullopt;
  OnePassRows one;
  WriteRows& out = one.rows;
  // The JSON of a label takes two bytes more than its encoding; the
  // fingerprint text with its NULs some twenty per series.
  const size_t n = static_cast<size_t>(series);
  // Unbounded, the pass need not keep in step with the walk.
  RequestWriter w(out, data.size() + 32 * n, n, data.data() + data.size(), maxBytes,
                  maxBytes == UINT64_MAX ? nullptr : data.data());
  w.boundRows(data.size() / 11 + 1);
  if (w.stopped() || !protocol::walkWriteRequest(data, w, out.counts)) {
    if (why && w.stopped()) *why = OnePassStop::bytes;
    return std::nullopt;
  }
  w.finish();
  if (w.nulSeries() >= 0) one.invalid = nulLabelError(w.nulSeries());
  return one;
}

Result<WriteRows> decodeToLumrinRequest(std::string_view data) {
  if (auto one = decodeUsualWrite(data, UINT64_MAX)) {
    if (one->invalid) return *one->invalid;
    return std::move(one->rows);
  }
  // Anything unusual, malformed included: the full decoder has the answer.
  return decodeRecordsToLumrinRequest(data);
}

Result<WriteRows> decodeRecordsToLumrinRequest(std::string_view data) {
  auto req = protocol::decodeWriteRequest(data);
  if (!req) return req.error();
  uint64_t histograms = 0;
  for (const auto& ts : req->timeseries) histograms += ts.histograms.size();
  int64_t nul = -1;
  WriteRows out = fromRecords(*req, &nul);
  if (nul >= 0) return nulLabelError(nul);
  out.droppedHistogramSamples = histograms;
  return out;
}

}  // namespace lpa
