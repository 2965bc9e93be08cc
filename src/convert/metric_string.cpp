/*
 * Builds a text key from a label set: the metric name, then the other labels as sorted
 * name="value" pairs in braces. metricString writes the pairs into one buffer, quoting values with
 * appendQuotedValue, and notes where each lies. It then sorts those positions and copies the pairs
 * out in order, so the key does not depend on the order of distinct labels in the set.
 */
#include "convert/metric_string.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace lpa {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xf]);
}

// Letters, marks, numbers, punctuation and symbols, by the Unicode tables.
bool graphic(uint32_t cp) {
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kMask) != 0;
}

constexpr std::string_view kName = "__name__";

}  // namespace

void appendQuotedValue(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      // Printable ASCII: copy the whole run at once.
      size_t j = i + 1;
      while (j < value.size()) {
        const unsigned char d = static_cast<unsigned char>(value[j]);
        // Must stop at exactly the bytes the outer test refuses, or one needing an escape would be
        // copied raw.
        if (d < 0x20 || d >= 0x7f || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(value.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case 0x07:
          out.append("\\a");
          break;
        case 0x08:
          out.append("\\b");
          break;
        case 0x0c:
          out.append("\\f");
          break;
        case 0x0a:
          out.append("\\n");
          break;
        case 0x0d:
          out.append("\\r");
          break;
        case 0x09:
          out.append("\\t");
          break;
        case 0x0b:
          out.append("\\v");
          break;
        default:  // the other controls and U+007F
          out.append("\\x");
          appendHex(out, c, 2);
          break;
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = utf8Sequence(value, i, cp);
    if (n == 0) {
      out.append("\\x");
      // A byte that starts no valid sequence is escaped alone, 0xff as \xff, so distinct bad bytes
      // stay distinct in the key.
      appendHex(out, c, 2);
      ++i;
      continue;
    }
    if (graphic(cp)) {
      out.append(value.substr(i, n));
    } else if (cp <= 0xffff) {
      out.append("\\u");
      appendHex(out, cp, 4);
    } else {
      out.append("\\U");
      appendHex(out, cp, 8);
    }
    i += n;
  }
  out.push_back('"');
}

std::string metricString(const LabelSet& labels) {
  // Null means there is no name label, which differs from an empty name: without other labels the
  // first gives "{}" and the second an empty key.
  const std::string_view* name = nullptr;
  // The pair texts, one after another in one buffer, and where each begins.
  std::string buf;
  // Offsets rather than views, because the buffer may move while it grows.
  std::vector<std::pair<size_t, size_t>> spans;  // offset, length
  spans.reserve(labels.size());
  for (const auto& [n, v] : labels.pairs()) {
    if (n == kName) {
      name = &v;
      continue;
    }
    const size_t start = buf.size();
    buf.append(n).push_back('=');
    appendQuotedValue(buf, v);
    spans.emplace_back(start, buf.size() - start);
  }
  std::string key;
  if (name != nullptr) key.append(*name);
  if (spans.empty()) {
    if (name == nullptr) key.append("{}");
    return key;
  }
  // The view is taken once the buffer is complete; appending to it after this could leave the view
  // dangling.
  const std::string_view all(buf);
  const auto text = [&](const std::pair<size_t, size_t>& s) { return all.substr(s.first, s.second); };
  // Whole pair texts are compared, not names alone, so a1="x" comes before a="x" because '1' sorts
  // below '='.
  std::sort(spans.begin(), spans.end(), [&](const auto& a, const auto& b) { return text(a) < text(b); });
  // Room for the name, the pairs, two characters per separator and the two braces, so the appends
  // below need no further allocation.
  key.reserve(key.size() + buf.size() + 2 * spans.size() + 2);
  key.push_back('{');
  for (size_t k = 0; k < spans.size(); ++k) {
    if (k != 0) key.append(", ");
    key.append(text(spans[k]));
  }
  key.push_back('}');
  return key;
}

}  // namespace lpa
