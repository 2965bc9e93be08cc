#include "lumrin/labels_json_writer.h"

#include "common/json.h"

namespace lpa::lumrin {

void appendLabelsJson(std::string& out, const LabelSet& labels) {
  // Room for the worst case (every byte six bytes long), written through a
  // pointer, then cut to what was written.
  size_t worst = 2;
  for (const auto& [name, value] : labels.pairs()) worst += 6 * (name.size() + value.size()) + 6;
  const size_t base = out.size();
  out.resize(base + worst);
  char* const begin = out.data() + base;
  char* w = begin;
  *w++ = '{';
  bool first = true;
  for (const auto& [name, value] : labels.pairs()) {
    if (!first) *w++ = ',';
    first = false;
    w = writeJsonString(w, name);
    *w++ = ':';
    w = writeJsonString(w, value);
  }
  *w++ = '}';
  out.resize(base + static_cast<size_t>(w - begin));
}

}  // namespace lpa::lumrin
