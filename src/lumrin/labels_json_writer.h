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

// The same for a label set, appended to `out`.
void appendLabelsJson(std::string& out, const LabelSet& labels);

}  // namespace lpa::lumrin
