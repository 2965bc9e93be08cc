#include "convert/rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "convert/fingerprint_batch.h"
#include "convert/label_order.h"
#include "lumrin/labels_json_writer.h"
#include "protocol/codec.h"
#include "protocol/write_walk.h"

namespace lpa {
namespace {

using Pair = LabelSet::Pair;
using fingerprints::FingerprintBatch;
using fingerprints::hashBytes;
using fingerprints::kOffsetBasis;
using fingerprints::writeHashText;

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
    const std::span<const Pair> set = labelSet();
    size_t len = 0;
    const char* run = fingerprintInput(set, len);
    if (!run || !writeText(set, run, len)) return;
    fingerprints_.add(len, req_.text.data(), cur_.json + cur_.jsonLength + 1);
    addSeries();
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
    fingerprints_.flush(req_.text.data());
    req_.text.resize(used_);
  }

 private:
  static constexpr size_t kCopySlack = 32;
  // Beyond the guess: the last series' plain copies may write past its end.
  static constexpr size_t kTextSlack = 64;

  // Whether `more` bytes may be allocated on top of what the lists hold.
  bool fits(uint64_t more) const {
    const uint64_t held = req_.text.size() + req_.rows.capacity() * sizeof(LumrinWriteRequest::Row) +
                          req_.series.capacity() * sizeof(LumrinWriteRequest::Series) +
                          out_.seriesSamples.capacity() * sizeof(size_t) + pairs_.capacity() * sizeof(Pair) +
                          fingerprints_.capacity();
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

  // The series' labels made into its label set, in place.
  std::span<const Pair> labelSet() {
    Pair* p = pairs_.data();
    return {p, label_order::normalise(p, pairs_.size(), bytesEnd_)};
  }

  // Writes the fingerprint's input of `set` (each name and value followed
  // by 0xFF, `len` bytes in all) after the pending ones: its start, or null
  // once the limit stops it.
  const char* fingerprintInput(std::span<const Pair> set, size_t& len) {
    len = 0;
    for (const auto& [name, value] : set) len += name.size() + value.size() + 2;
    char* const run = fingerprints_.room(len + kCopySlack, [this](size_t bytes) { return fits(bytes); });
    if (!run) {
      over_ = true;
      return nullptr;
    }
    char* h = run;
    for (const auto& [name, value] : set) {
      copy(h, name);
      h[name.size()] = '\xff';
      h += name.size() + 1;
      copy(h, value);
      h[value.size()] = '\xff';
      h += value.size() + 1;
    }
    return run;
  }

  // The series' text: its label set as JSON, a NUL, room for the
  // fingerprint text, a NUL. Names and values that JSON takes as they are,
  // the usual case, are copied from the fingerprint input `run`; the others
  // go through the escaper, and only they may hold a NUL. False once the
  // limit stops it.
  bool writeText(std::span<const Pair> set, const char* run, size_t len) {
    const bool plain = lumrin::plainLabelsRun(run, len, set.size());
    const size_t json = plain ? len + 4 * set.size() + 2 + lumrin::kPlainCopySlack : lumrin::labelsJsonRoom(set);
    if (!textRoom(json + 2 + LumrinWriteRequest::kHashLength)) return false;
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
    return true;
  }

  // Room for `room` bytes of text after what is used, the text doubling
  // when it grows; false once the limit stops it.
  bool textRoom(size_t room) {
    if (req_.text.size() - used_ >= room) return true;
    const size_t bigger = std::max(2 * req_.text.size(), used_ + room);
    if (!fits(bigger - req_.text.size())) {
      over_ = true;
      return false;
    }
    req_.text.resize(bigger);
    return true;
  }

  // The series and its number of samples into their lists; after the first
  // one, the rows sized for all.
  void addSeries() {
    cur_.rowCount = req_.rows.size() - cur_.firstRow;
    if (req_.series.size() == req_.series.capacity() && !grow(req_.series)) return;
    if (out_.seriesSamples.size() == out_.seriesSamples.capacity() && !grow(out_.seriesSamples)) return;
    req_.series.push_back(cur_);
    out_.seriesSamples.push_back(cur_.rowCount);
    if (req_.series.size() == 1 && rowsGuess_ == 0) sizeRowsAfter(cur_.rowCount);
  }

  // Series of one request mostly look alike: the rows sized after the first
  // series, within what the bytes can hold and the limit allows.
  void sizeRowsAfter(size_t firstRows) {
    const size_t want = std::min(std::max<size_t>(firstRows, 1) * series_, rowsBound_);
    if (want > req_.rows.capacity() && fits((want - req_.rows.capacity()) * sizeof(LumrinWriteRequest::Row))) {
      req_.rows.reserve(want);
    }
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
  FingerprintBatch fingerprints_;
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
