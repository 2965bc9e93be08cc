// Conversion of a write request into the rows stored in the database, one
// row per sample, with the fingerprint of each series' label set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/labels.h"
#include "lumrin/records.h"
#include "protocol/messages.h"
#include "protocol/write_fast.h"

namespace lpa {

// The 64-bit FNV-1a fingerprint of a label set: over the names in byte
// order, each name and each value followed by the byte 0xFF. The empty set
// gives the offset basis 0xcbf29ce484222325.
uint64_t fingerprint(const LabelSet& labels);

// A fingerprint as 16 lower-case hexadecimal digits, zero-padded.
std::string fingerprintText(uint64_t fp);

// The rows of a write request, and each series' number of samples in series
// order (0 for a series without samples), which the handler observes; and
// the number of native histogram samples, which are not stored.
struct WriteRows {
  LumrinWriteRequest request;
  std::vector<size_t> seriesSamples;
  uint64_t droppedHistogramSamples = 0;
};

// One row per sample, in series order and within a series in sample order;
// the rows of a series share one label set, and all label sets of a request
// live in one block that the rows keep alive together.
WriteRows writesToLumrinRequest(const protocol::WriteRequest& req);
WriteRows writesToLumrinRequest(protocol::WriteBatch&& batch);

// decodeWriteRequest followed by writesToLumrinRequest, with the same rows
// and the same errors, in one pass over the bytes for the usual encoding.
// The rows do not refer to `data`. Fails as well when a label name or value
// holds a NUL byte (no text value of the database can carry it).
Result<WriteRows> decodeToLumrinRequest(std::string_view data);

}  // namespace lpa
