// Conversion of a decoded write request into the rows stored in the database,
// one row per sample, with the fingerprint of each series' label set.
#pragma once

#include <cstdint>
#include <string>

#include "common/labels.h"
#include "common/records.h"
#include "protocol/messages.h"

namespace lpa {

// The 64-bit FNV-1a fingerprint of a label set: over the names in byte
// order, each name and each value followed by the byte 0xFF. The empty set
// gives the offset basis 0xcbf29ce484222325.
uint64_t fingerprint(const LabelSet& labels);

// A fingerprint as 16 lower-case hexadecimal digits, zero-padded.
std::string fingerprintText(uint64_t fp);

// One row per sample, in series order and within a series in sample order;
// the rows of a series share one label set. Observes each series' number of
// samples on the writeSamples summary. The rvalue form moves the label
// strings out of the request instead of copying them.
lumrinWriteRequest writesToLumrinRequest(const protocol::WriteRequest& req);
lumrinWriteRequest writesToLumrinRequest(protocol::WriteRequest&& req);

}  // namespace lpa
