// The label set of one series made from its labels as received: sorted by
// name in byte order, of a repeated name the last value kept, in place and
// without allocating. Used by the write rows (rows.cpp) once per series.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/labels.h"

namespace lpa::label_order {

using Pair = LabelSet::Pair;

// A word loaded from memory as the number whose order is the byte order.
template <class U>
inline U byteOrdered(U x) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 8) return __builtin_bswap64(x);
    if constexpr (sizeof(U) == 4) return __builtin_bswap32(x);
  }
  return x;
}

// Byte order of names, compared in place: names are short and mostly differ
// early, where a call to the library's comparison costs more than the loop.
// Eight and then four bytes at a time, as big-endian numbers, while both
// have that many left.
inline bool before(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return byteOrdered(x) < byteOrdered(y);
  }
  if (i + 4 <= n) {
    uint32_t x, y;
    std::memcpy(&x, a.data() + i, 4);
    std::memcpy(&y, b.data() + i, 4);
    if (x != y) return byteOrdered(x) < byteOrdered(y);
    i += 4;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The first eight bytes of a name as a number in their byte order, zeros
// past its end: names whose keys differ are in the order of their keys, so
// most comparisons while sorting take one instruction. `end` bounds the
// bytes that may be read after the name (null: none).
inline uint64_t nameKey(std::string_view n, const char* end) {
  const size_t len = n.size();
  if (len == 0) return 0;
  uint64_t x = 0;
  if (len >= 8 || (end && end - n.data() >= 8)) {
    std::memcpy(&x, n.data(), 8);
    x = byteOrdered(x);
    return len >= 8 ? x : x & (~uint64_t{0} << (8 * (8 - len)));
  }
  for (size_t i = 0; i < len; ++i) x |= uint64_t{static_cast<unsigned char>(n[i])} << (56 - 8 * i);
  return x;
}

// Of pairs sorted by name, drops each whose name the next one repeats, so
// that of a repeated name the last value stays; `inOrder(i, j)` tells
// whether the name of p[i] comes before that of p[j]. Gives the new count.
template <class InOrder>
size_t dropRepeats(Pair* p, size_t n, InOrder inOrder) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && !inOrder(i, i + 1)) continue;  // a later one follows
    p[out++] = p[i];
  }
  return out;
}

// The length of the run of pairs in name order at the start of p[0..n).
template <class InOrder>
size_t orderedRun(size_t n, InOrder inOrder) {
  size_t k = 1;
  while (k < n && inOrder(k - 1, k)) ++k;
  return k;
}

// Label counts up to which a series is put in order with the keys above.
constexpr size_t kKeyedLabels = 32;

// Labels of one series as received, made into a label set in place: sorted
// by name, and of a repeated name only the last value kept. Gives the new
// count. Up to kKeyedLabels labels, in name order already (as senders
// send them) or by an insertion sort, stable and without a buffer, over the
// names' keys; beyond, by the library's stable sort.
inline size_t normalise(Pair* p, size_t n, const char* end) {
  if (n > kKeyedLabels) {
    auto inOrder = [p](size_t i, size_t j) { return before(p[i].first, p[j].first); };
    if (orderedRun(n, inOrder) >= n) return n;
    std::stable_sort(p, p + n, [](const Pair& x, const Pair& y) { return before(x.first, y.first); });
    return dropRepeats(p, n, inOrder);
  }
  uint64_t key[kKeyedLabels];
  for (size_t i = 0; i < n; ++i) key[i] = nameKey(p[i].first, end);
  auto keyedBefore = [](uint64_t ka, std::string_view a, uint64_t kb, std::string_view b) {
    return ka != kb ? ka < kb : before(a, b);
  };
  auto inOrder = [&](size_t i, size_t j) { return keyedBefore(key[i], p[i].first, key[j], p[j].first); };
  const size_t k = orderedRun(n, inOrder);
  if (k >= n) return n;
  for (size_t i = k; i < n; ++i) {
    const Pair x = p[i];
    const uint64_t kx = key[i];
    size_t j = i;
    for (; j > 0 && keyedBefore(kx, x.first, key[j - 1], p[j - 1].first); --j) {
      p[j] = p[j - 1];
      key[j] = key[j - 1];
    }
    p[j] = x;
    key[j] = kx;
  }
  return dropRepeats(p, n, inOrder);
}

}  // namespace lpa::label_order
