// decodeWriteBatch: the walk of write_walk.h into the batch form.
#include "protocol/write_fast.h"

#include <algorithm>
#include <cstring>

#include "protocol/write_walk.h"

namespace lpa::protocol {
namespace {

// The batch form's lists, filled by the walk.
class BatchBuilder {
 public:
  BatchBuilder(WriteBatch& b, size_t bytes, size_t series) : b_(b), bytes_(bytes) {
    // The label bytes never exceed the message: each label costs at least
    // two bytes of framing more than its name and value, we add two.
    b_.bytes = std::make_unique_for_overwrite<char[]>(bytes + 1);
    base_ = out_ = b_.bytes.get();
    b_.series.reserve(series);
    series_ = series;
  }

  // Starts are kept as positions, not pointers, so they stay right when labels and samples
  // reallocate while growing. endSeries() subtracts them from the then current ends to get the
  // counts.
  void beginSeries() {
    cur_ = WriteBatch::Series{};
    cur_.firstLabel = b_.labels.size();
    cur_.firstByte = static_cast<size_t>(out_ - base_);
    cur_.firstSample = b_.samples.size();
  }
  // Copies the pair into the block, so the stored views do not depend on the request's bytes. The
  // block itself is never reallocated, which keeps earlier views valid. Name "a" with value "bc"
  // writes five bytes, a FF b c FF, while its usual encoding takes nine.
  void label(std::string_view name, std::string_view value) {
    char* n = out_;
    if (!name.empty()) std::memcpy(n, name.data(), name.size());
    n[name.size()] = '\xff';
    char* v = n + name.size() + 1;
    if (!value.empty()) std::memcpy(v, value.data(), value.size());
    v[value.size()] = '\xff';
    out_ = v + value.size() + 1;
    b_.labels.emplace_back(std::string_view(n, name.size()), std::string_view(v, value.size()));
  }
  void sample(int64_t ts, double value) { b_.samples.push_back(Sample{value, ts}); }
  void endSeries() {
    cur_.labelCount = b_.labels.size() - cur_.firstLabel;
    cur_.byteCount = static_cast<size_t>(out_ - base_) - cur_.firstByte;
    cur_.sampleCount = b_.samples.size() - cur_.firstSample;
    b_.series.push_back(cur_);
    // With 1000 series, 10 labels in the first and a 40000-byte message, this reserves min(10000,
    // 5001) = 5001 labels. The figure is only a hint: later series may still grow the lists. The
    // floor of 1 covers a first series without labels or samples.
    if (b_.series.size() == 1) {
      // Series of one request mostly look alike: size the lists after the
      // first, within what the bytes can hold.
      b_.labels.reserve(std::min(std::max<size_t>(cur_.labelCount, 1) * series_, bytes_ / 8 + 1));
      b_.samples.reserve(std::min(std::max<size_t>(cur_.sampleCount, 1) * series_, bytes_ / 16 + 1));
    }
  }

 private:
  WriteBatch& b_;
  size_t bytes_;
  size_t series_ = 0;
  char* base_;
  char* out_;
  WriteBatch::Series cur_;
};

}  // namespace

// countSeries() has to run first, because the walk steps over each top-level key without checking
// it. Empty input gives an empty batch, not nullopt. When the walk gives up, the partly filled
// batch is dropped whole.
std::optional<WriteBatch> decodeWriteBatch(std::string_view data) {
  const int64_t series = countSeries(data);
  if (series < 0) return std::nullopt;
  WriteBatch b;
  BatchBuilder builder(b, data.size(), static_cast<size_t>(series));
  if (!walkWriteRequest(data, builder)) return std::nullopt;
  // Moving the batch hands over the heap block without relocating it, so the label views still
  // point at the right bytes.
  return b;
}

// Sums the sizes first because the block cannot grow later without breaking the views into it.
// Exemplars, histograms and metadata are not carried over.
WriteBatch toWriteBatch(const WriteRequest& req) {
  WriteBatch b;
  size_t bytes = 0, labels = 0, samples = 0;
  for (const auto& ts : req.timeseries) {
    labels += ts.labels.size();
    samples += ts.samples.size();
    // The 2 is for the 0xFF after the name and the one after the value.
    for (const auto& l : ts.labels) bytes += l.name.size() + l.value.size() + 2;
  }
  b.bytes = std::make_unique_for_overwrite<char[]>(bytes + 1);
  b.labels.reserve(labels);
  b.samples.reserve(samples);
  b.series.reserve(req.timeseries.size());
  char* out = b.bytes.get();
  for (const auto& ts : req.timeseries) {
    WriteBatch::Series s;
    s.firstLabel = b.labels.size();
    s.firstByte = static_cast<size_t>(out - b.bytes.get());
    s.firstSample = b.samples.size();
    for (const auto& l : ts.labels) {
      char* n = out;
      std::memcpy(n, l.name.data(), l.name.size());
      n[l.name.size()] = '\xff';
      char* v = n + l.name.size() + 1;
      std::memcpy(v, l.value.data(), l.value.size());
      v[l.value.size()] = '\xff';
      out = v + l.value.size() + 1;
      b.labels.emplace_back(std::string_view(n, l.name.size()), std::string_view(v, l.value.size()));
    }
    b.samples.insert(b.samples.end(), ts.samples.begin(), ts.samples.end());
    s.labelCount = ts.labels.size();
    s.byteCount = static_cast<size_t>(out - b.bytes.get()) - s.firstByte;
    s.sampleCount = ts.samples.size();
    b.series.push_back(s);
  }
  return b;
}

}  // namespace lpa::protocol
