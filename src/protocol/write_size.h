// What a WriteRequest will take once decoded, counted from its bytes before
// anything is decoded, so that a body can be refused before the memory for
// it is allocated.
#pragma once

#include <cstdint>
#include <string_view>

namespace lpa::protocol {

struct WriteCounts {
  uint64_t series = 0;      // TimeSeries messages
  uint64_t labels = 0;      // Label messages of those series
  uint64_t labelBytes = 0;  // encoded bytes of those Label messages
  uint64_t samples = 0;     // Sample messages of those series
  // A bound on the decoded size of everything else the decoder keeps:
  // exemplars, native histograms and metadata (never made into rows).
  uint64_t otherBytes = 0;
};

// Counts the parts of the WriteRequest in `data` (uncompressed). Walks only
// the framing of the request and of its series, never the labels and
// samples themselves. At anything malformed it stops and gives what it
// counted up to there, which bounds what a decoder builds before it fails at
// the same place.
WriteCounts countWriteRequest(std::string_view data);

}  // namespace lpa::protocol
