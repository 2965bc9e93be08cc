// The label set of a row as the JSON text of its labels column; the reverse
// of parseLabelsJson (labels_json.h).
#pragma once

#include <string>

#include "common/labels.h"

namespace lpa::lumrin {

// Appends the label set as a JSON object: no white space, members in byte
// order of the names; bytes that are not valid UTF-8 become \ufffd.
void appendLabelsJson(std::string& out, const LabelSet& labels);

}  // namespace lpa::lumrin
