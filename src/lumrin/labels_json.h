// The label set of a stored row, read back from the JSON text of its labels
// column.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/labels.h"

namespace lpa::lumrin {

// The JSON literal null gives the empty set. Otherwise the text must be one
// object whose members are strings (the label values) or null (an empty
// value); member names are taken as decoded, and a later duplicate name
// replaces an earlier one. An escape of a lone UTF-16 surrogate ("\ud800"),
// which the json type keeps as written, reads as U+FFFD. Anything else fails
// with a text naming the fault.
Result<LabelSet> parseLabelsJson(std::string_view json);

}  // namespace lpa::lumrin
