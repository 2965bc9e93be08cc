// Conversion of a write request into the rows stored in the database, one
// row per sample, with the fingerprint of each series' label set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/labels.h"
#include "lumrin/records.h"
#include "protocol/messages.h"
#include "protocol/write_size.h"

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
// The counts of the message as countWriteRequest() gives them, when the
// one pass made the rows.
struct WriteRows {
  LumrinWriteRequest request;
  std::vector<size_t> seriesSamples;
  uint64_t droppedHistogramSamples = 0;
  protocol::WriteCounts counts;
};

// One row per sample, in series order and within a series in sample order;
// each series' label set (sorted by name, of a repeated name the last value)
// written once as JSON text beside its fingerprint text. A NUL byte in a
// label is taken as it is here; decodeToLumrinRequest refuses it.
WriteRows writesToLumrinRequest(const protocol::WriteRequest& req);

// decodeWriteRequest followed by writesToLumrinRequest, with the same rows
// and the same errors, in one pass over the bytes for the usual encoding:
// the decoding, the label JSON and the fingerprints together, without the
// records in between.
// The rows do not refer to `data`. Fails as well when a label name or value
// holds a NUL byte (no text value of the database can carry it).
Result<WriteRows> decodeToLumrinRequest(std::string_view data);

// The same through the full decoder's records alone, for bytes that the one
// pass already gave up on for their encoding.
Result<WriteRows> decodeRecordsToLumrinRequest(std::string_view data);

}  // namespace lpa

namespace lpa {

// What the one pass below may allocate for its rows and texts, per byte of
// the decompressed body, and beyond that: the usual bodies take about 1.2
// bytes per byte (the label JSON a little more than the labels' encoding, a
// row of 16 bytes per sample of some 15); bodies of many tiny samples or of
// labels that escape into long JSON take more.
inline constexpr uint64_t kOnePassBytesPerByte = 3;
inline constexpr uint64_t kOnePassFirstBytes = uint64_t{1} << 20;

// The one pass of decodeToLumrinRequest alone, allocating at most `maxBytes`
// for the rows and texts it makes, and, when `maxBytes` is not UINT64_MAX,
// at any point at most kOnePassBytesPerByte per byte walked so far plus
// kOnePassFirstBytes: nothing when `data` is not in the usual encoding or
// would take more than that (decodeToLumrinRequest then has the answer). The
// rows come with the message's counts; `invalid` is decodeToLumrinRequest's
// error for a label holding a NUL byte, which is the answer unless the counts
// refuse the request first.
struct OnePassRows {
  WriteRows rows;
  std::optional<Error> invalid;
};
// Why the pass gave nothing: something outside the usual encoding (the full
// decoder has the answer), or more than `maxBytes` allowed (the bytes seen
// so far were in the usual encoding).
enum class OnePassStop { encoding, bytes };
std::optional<OnePassRows> decodeUsualWrite(std::string_view data, uint64_t maxBytes, OnePassStop* why = nullptr);

}  // namespace lpa
