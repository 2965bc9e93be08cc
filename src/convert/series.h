// Assembly of the rows of a read into the time series of the answer.
#pragma once

#include <cstdint>
#include <vector>

#include "common/labels.h"
#include "lumrin/records.h"
#include "protocol/messages.h"

namespace lpa {

// Milliseconds since the Unix epoch of `t`: its count of nanoseconds divided
// by 1,000,000 with truncation toward zero (1.5 ms before the epoch gives
// -1), computed without forming the nanosecond count, so points outside the
// 64-bit nanosecond span come out exact as well (the zero time, year 1,
// gives -62135596800000). Points beyond the 64-bit millisecond span, which
// no database time reaches, give the nearest representable value.
int64_t timePointMillis(const TimePoint& t);

// The series of a read answer: one per distinct label set of the rows, its
// labels sorted by name and its samples in row order, each sample's value
// the float with the bits of valueRaw (NaN payloads kept). A row whose
// millisecond timestamp equals that of the sample before it in its series
// is dropped, whatever its value: each sample shows once, as first read
// (rows come in time order, so a series' repeats are adjacent). Series are ordered
// by metricString of their labels in byte order; distinct label sets that
// share one key text are ordered by their sorted pairs.
//
// Rows that share one SeriesLabels object are grouped without looking at
// their labels again; distinct objects with equal label sets still form one
// series. A row without labels belongs to the empty set.
std::vector<protocol::TimeSeries> responseToTimeseries(const LumrinReadResponse& resp);

}  // namespace lpa
