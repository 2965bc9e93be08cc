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

// Copies n bytes from s to w; both have kPlainCopySlack bytes of room after
// them.
inline void copyWithSlack(char* w, const char* s, size_t n) {
  if (n <= kPlainCopySlack) {
    std::memcpy(w, s, kPlainCopySlack);
  } else {
    std::memcpy(w, s, n);
  }
}

}  // namespace

bool plainLabelsRun(const char* run, size_t len, size_t pairs) {
  const auto* p = reinterpret_cast<const unsigned char*>(run);
  size_t i = 0;
  uint64_t separators = 0;
#if defined(__SSE2__)
  // '"' and '&' differ in one bit only, so do '<' and '>': one comparison
  // each for both once that bit is set.
  const __m128i bit2 = _mm_set1_epi8(4), quoteOrAmp = _mm_set1_epi8('&');
  const __m128i bit1 = _mm_set1_epi8(2), ltOrGt = _mm_set1_epi8('>');
  const __m128i backslash = _mm_set1_epi8('\\'), below20 = _mm_set1_epi8(0x1f);
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xff));
  // Bits of one block's bytes that need work (jsonByteNeedsWork), its 0xFF
  // bytes left out; those as `sep`.
  auto classify = [&](__m128i b, __m128i& sep) {
    const __m128i escaped = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(b, bit2), quoteOrAmp), _mm_cmpeq_epi8(_mm_or_si128(b, bit1), ltOrGt)),
        _mm_or_si128(_mm_cmpeq_epi8(b, backslash), _mm_cmpeq_epi8(_mm_max_epu8(b, below20), below20)));
    sep = _mm_cmpeq_epi8(b, ff);
    return static_cast<unsigned>(_mm_movemask_epi8(escaped)) |
           (static_cast<unsigned>(_mm_movemask_epi8(b)) & ~static_cast<unsigned>(_mm_movemask_epi8(sep)));
  };
  // Separators counted per byte lane (a lane at most once per block) and
  // summed every 255 blocks at most.
  __m128i lanes = _mm_setzero_si128();
  unsigned blocks = 0;
  auto sum = [&lanes] {
    const __m128i s = _mm_sad_epu8(lanes, _mm_setzero_si128());
    lanes = _mm_setzero_si128();
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<uint64_t>(_mm_extract_epi16(s, 4));
  };
  for (; i + 16 <= len; i += 16) {
    __m128i sep;
    if (classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), sep) != 0) return false;
    lanes = _mm_sub_epi8(lanes, sep);
    if (++blocks == 255) {
      separators += sum();
      blocks = 0;
    }
  }
  if (i < len && len >= 16) {
    // The rest as the last sixteen bytes, of which only the new ones count.
    const int rest = static_cast<int>(len - i);
    const __m128i fresh = _mm_cmpgt_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                         _mm_set1_epi8(static_cast<char>(15 - rest)));
    __m128i sep;
    const unsigned work = classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + len - 16)), sep);
    if ((work & static_cast<unsigned>(_mm_movemask_epi8(fresh))) != 0) return false;
    lanes = _mm_sub_epi8(lanes, _mm_and_si128(sep, fresh));
    i = len;
  }
  separators += sum();
#endif
  for (; i < len; ++i) {
    if (p[i] == 0xff) {
      ++separators;
    } else if (jsonByteNeedsWork(p[i])) {
      return false;
    }
  }
  // 0xFF needs work as well (it is no UTF-8): every one beyond the
  // separators lies inside a name or value.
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
