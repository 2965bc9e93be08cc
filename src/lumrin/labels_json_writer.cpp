#include "lumrin/labels_json_writer.h"

#include "common/json.h"

namespace lpa::lumrin {

size_t labelsJsonRoom(std::span<const LabelSet::Pair> pairs) {
  // Every byte six bytes long at worst; quotes, colon and comma.
  size_t worst = 2;
  for (const auto& [name, value] : pairs) worst += 6 * (name.size() + value.size()) + 6;
  return worst;
}

char* writeLabelsJson(char* w, std::span<const LabelSet::Pair> pairs) {
  *w++ = '{';
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) *w++ = ',';
    first = false;
    w = writeJsonString(w, name);
    *w++ = ':';
    w = writeJsonString(w, value);
  }
  *w++ = '}';
  return w;
}

void appendLabelsJson(std::string& out, const LabelSet& labels) {
  // Room for the worst case, written through a pointer, then cut to what
  // was written.
  const size_t base = out.size();
  out.resize(base + labelsJsonRoom(labels.pairs()));
  char* const begin = out.data() + base;
  out.resize(base + static_cast<size_t>(writeLabelsJson(begin, labels.pairs()) - begin));
}

}  // namespace lpa::lumrin
