#include "lumrin/labels_json_writer.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// Bytes of a name or value that JSON cannot take as they are (0xFF aside).
constexpr bool needsWork(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || (b >= 0x80 && b != 0xff);
}

// Copies n bytes from s to w; both have kPlainCopySlack bytes of room after
// them.
inline void copyWithSlack(char* w, const char* s, size_t n) {
  if (n <= kPlainCopySlack) {
    std::memcpy(w, s, kPlainCopySlack);
  } else {
    std::memcpy(w, s, n);
  }
}

#if defined(__SSE2__)
// The sum of the sixteen byte lanes.
inline uint64_t laneSum(__m128i v) {
  const __m128i s = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi16(s, 4));
}
#endif

}  // namespace

bool plainLabelsRun(const char* run, size_t len, size_t pairs) {
  const auto* p = reinterpret_cast<const unsigned char*>(run);
  size_t i = 0;
  uint64_t separators = 0;
#if defined(__SSE2__)
  const __m128i below20 = _mm_set1_epi8(0x1f);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xff));
  // The separators are counted per byte lane (each lane at most once per
  // block, so at most 255 blocks between sums) and summed every so often.
  __m128i lanes = _mm_setzero_si128();
  unsigned blocks = 0;
  for (; i + 16 <= len; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i escaped =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(b, below20), below20), _mm_cmpeq_epi8(b, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, backslash), _mm_cmpeq_epi8(b, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(b, gt), _mm_cmpeq_epi8(b, amp))));
    const __m128i isSep = _mm_cmpeq_epi8(b, ff);
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(b));
    const auto sep = static_cast<unsigned>(_mm_movemask_epi8(isSep));
    if ((static_cast<unsigned>(_mm_movemask_epi8(escaped)) | (high & ~sep)) != 0) return false;
    lanes = _mm_sub_epi8(lanes, isSep);
    if (++blocks == 255) {
      separators += laneSum(lanes);
      lanes = _mm_setzero_si128();
      blocks = 0;
    }
  }
  separators += laneSum(lanes);
#endif
  for (; i < len; ++i) {
    if (needsWork(p[i])) return false;
    separators += p[i] == 0xff;
  }
  // A 0xFF inside a name or value is no UTF-8.
  return separators == 2 * pairs;
}

char* writePlainLabelsJson(char* w, std::span<const LabelSet::Pair> pairs, const char* run) {
  *w++ = '{';
  for (const auto& [name, value] : pairs) {
    *w++ = '"';
    copyWithSlack(w, run, name.size());
    w += name.size();
    run += name.size() + 1;
    std::memcpy(w, "\":\"", 3);
    w += 3;
    copyWithSlack(w, run, value.size());
    w += value.size();
    run += value.size() + 1;
    std::memcpy(w, "\",", 2);
    w += 2;
  }
  if (pairs.empty()) {
    *w++ = '}';
  } else {
    w[-1] = '}';
  }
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
