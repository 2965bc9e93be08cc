// The rows stored in table metrics, and the request and outcome records of
// a write and of a read, which the failover dispatcher carries to a
// database endpoint and back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/labels.h"

namespace lpa {

// The labels of one series together with their fingerprint text; shared by
// every row of the series on the write path.
struct SeriesLabels {
  LabelSet labels;
  HashText hash;  // labelsHash: 16 lower-case hexadecimal digits on the write path
};

// One stored sample.
struct LumrinRow {
  std::shared_ptr<const SeriesLabels> series;
  TimePoint timestamp;
  double value = 0;
  int64_t valueRaw = 0;

  const LabelSet& labels() const { return series->labels; }
  std::string_view labelsHash() const { return series->hash.view(); }
};

// Bytes that grow without being cleared first: what is written into them is
// all that is ever read. Growing keeps what they held; shrinking keeps the
// allocation (cutting a large block to size would leave its tail as a
// fragment of the heap for every request).
class TextBlock {
 public:
  TextBlock() = default;
  TextBlock(TextBlock&& o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  TextBlock& operator=(TextBlock&& o) noexcept {
    p_ = std::move(o.p_);
    n_ = std::exchange(o.n_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }
  TextBlock(const TextBlock& o) { append(std::string_view(o.data(), o.size())); }
  TextBlock& operator=(const TextBlock& o) {
    if (this != &o) {
      n_ = 0;
      append(std::string_view(o.data(), o.size()));
    }
    return *this;
  }

  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }

  void append(std::string_view s) {
    const size_t at = n_;
    resize(n_ + s.size());
    if (!s.empty()) std::memcpy(p_.get() + at, s.data(), s.size());
  }

  // To exactly `n` bytes of room when it has less.
  void resize(size_t n) {
    if (n > cap_) {
      // A large block usually grows in place or by moving its pages.
      void* q = std::realloc(p_.get(), n);
      if (!q) throw std::bad_alloc();
      (void)p_.release();
      p_.reset(static_cast<char*>(q));
      cap_ = n;
    }
    n_ = n;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p_;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// A write request as its batch sends it: each series' label set as JSON
// text and its fingerprint text, written once when the request is decoded,
// and one row per sample in series order.
struct LumrinWriteRequest {
  struct Series {
    size_t json = 0;  // offset in `text`: the JSON, a NUL, the 16-digit fingerprint, a NUL
    size_t jsonLength = 0;
    size_t firstRow = 0;
    size_t rowCount = 0;
  };
  struct Row {
    int64_t timestampMs = 0;  // milliseconds since the Unix epoch
    double value = 0;         // stored with its IEEE-754 bits as valueRaw
  };

  TextBlock text;
  std::vector<Series> series;
  std::vector<Row> rows;

  std::string_view json(const Series& s) const { return {text.data() + s.json, s.jsonLength}; }
  std::string_view hash(const Series& s) const { return {text.data() + s.json + s.jsonLength + 1, kHashLength}; }

  static constexpr size_t kHashLength = 16;
};

// What one read attempt has taken in so far.
struct ReadVolume {
  uint64_t rows = 0;
  uint64_t series = 0;      // distinct label sets
  uint64_t labelBytes = 0;  // the labels text of those sets
};

// A read ended by one of its own limits (the samples or memory it may take),
// not by the database: the status and text of the answer to its client.
struct ReadRefusal {
  int status = 0;
  std::string text;
};

// Asked whether a read that has taken in a given volume may go on: nothing
// when it may, else the refusal that ends it.
using ReadAdmit = std::function<std::optional<ReadRefusal>(const ReadVolume&)>;

struct LumrinReadRequest {
  LumrinReadRequest(std::string statement, ReadAdmit admitFn = {})
      : stmt(std::move(statement)), admit(std::move(admitFn)) {}

  std::string stmt;
  // When set, asked before the statement is sent (with nothing taken in)
  // and again as rows arrive: every few thousand rows, after each mebibyte
  // of new labels text, and once the last row is in. A refusal ends the
  // read with that refusal, and the rest of the result is not read.
  ReadAdmit admit{};
};

struct LumrinReadResponse {
  std::vector<LumrinRow> rows;
};

// What a read came to: every row of its result, or the refusal of its admit
// that ended it (and then no rows).
struct ReadOutcome {
  LumrinReadResponse response;
  std::optional<ReadRefusal> refusal;

  static ReadOutcome refused(ReadRefusal r) { return ReadOutcome{{}, std::move(r)}; }
};

// What a write came to: every row of the batch stored. A write has no limit
// of its own at the database (its limits admit it before it is sent), so it
// is never refused there.
struct WriteOutcome {};

}  // namespace lpa
