// The write path's form of a WriteRequest: every label of every series in one
// byte block, the samples in one list, and per series where its labels and
// samples lie. Made straight from the bytes in one pass for the shapes that
// senders produce, or from decoded records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/labels.h"
#include "protocol/messages.h"

namespace lpa::protocol {

struct WriteBatch {
  struct Series {
    size_t firstLabel = 0;
    size_t labelCount = 0;
    size_t firstByte = 0;  // the series' labels in `bytes`
    size_t byteCount = 0;
    size_t firstSample = 0;
    size_t sampleCount = 0;
  };

  // The labels of every series in the order received, each as its name, the
  // byte 0xFF, its value and 0xFF again: for a series whose names came in
  // ascending order without repeats, its range is exactly the input of its
  // fingerprint. `labels` views these bytes.
  std::unique_ptr<char[]> bytes;
  std::vector<LabelSet::Pair> labels;
  std::vector<Sample> samples;
  std::vector<Series> series;
};

// The decompressed body of a write request, in storage that was not
// cleared before the decompression filled it.
struct RawBody {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

// decompressBody into a RawBody: the same checks, bytes and error.
Result<RawBody> decompressWriteBody(std::string_view body);

// Decodes `data` as a WriteRequest whose series hold only labels and samples
// in their usual encoding: every key in its one-byte form, no metadata,
// exemplars, histograms or unknown fields. Gives nothing for any other input,
// malformed or not; decodeWriteRequest then gives the same records, or the
// error. Whatever this accepts, decodeWriteRequest accepts with the same
// content.
std::optional<WriteBatch> decodeWriteBatch(std::string_view data);

// The same form from decoded records.
WriteBatch toWriteBatch(const WriteRequest& req);

}  // namespace lpa::protocol
