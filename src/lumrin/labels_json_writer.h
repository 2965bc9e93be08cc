// The label set of a row as the JSON text of its labels column; the reverse
// of parseLabelsJson (labels_json.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/labels.h"

namespace lpa::lumrin {

// The most bytes that writeLabelsJson() writes for `pairs`.
size_t labelsJsonRoom(std::span<const LabelSet::Pair> pairs);

// Writes the pairs, sorted by name without repeats, as a JSON object at `w`
// (room for labelsJsonRoom() bytes): no white space, members in the given
// order; bytes that are not valid UTF-8 become \ufffd. Gives the end.
char* writeLabelsJson(char* w, std::span<const LabelSet::Pair> pairs);

// The pairs' fingerprint input: each name and each value followed by the
// byte 0xFF, one after the other (`len` bytes in all). True when none of its
// names and values needs more than copying into JSON: no byte below 0x20,
// none of " \ < > &, and no byte from 0x80 on (none but the 0xFF after each).
bool plainLabelsRun(const char* run, size_t len, size_t pairs);

// writeLabelsJson() for pairs whose run plainLabelsRun() accepted, copied
// from the run. Both the run and `w` have kPlainCopySlack bytes of room
// after them, which the copies may read and write over.
inline constexpr size_t kPlainCopySlack = 32;
char* writePlainLabelsJson(char* w, std::span<const LabelSet::Pair> pairs, const char* run);

// The same for a label set, appended to `out`.
void appendLabelsJson(std::string& out, const LabelSet& labels);

}  // namespace lpa::lumrin
