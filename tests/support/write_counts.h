// The check that the one pass over a write request counts its parts as the
// count over its framing does (protocol/write_size.h): the figures that
// admission sizes a request by and that its 413 text gives.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/write_size.h"

namespace lpa::testing {

// `got`, the one pass's counts of the usual-encoding body `bytes`, against
// countWriteRequest(bytes); such a body has nothing else the decoder keeps.
inline void expectCountsOfTheCount(const protocol::WriteCounts& got, std::string_view bytes, const std::string& what) {
  const protocol::WriteCounts want = protocol::countWriteRequest(bytes);
  EXPECT_EQ(got.series, want.series) << what;
  EXPECT_EQ(got.labels, want.labels) << what;
  EXPECT_EQ(got.labelBytes, want.labelBytes) << what;
  EXPECT_EQ(got.samples, want.samples) << what;
  EXPECT_EQ(got.otherBytes, 0u) << what;
  EXPECT_EQ(want.otherBytes, 0u) << what;
}

}  // namespace lpa::testing
