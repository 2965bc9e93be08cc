// Label sets, points in time and fingerprint texts, shared by the messages,
// the rows and the database layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lpa {

// A map from label name to label value. Names and values are byte strings as
// received (not validated as UTF-8). Kept sorted by name in byte order, names
// unique; set() of an existing name replaces its value.
//
// A set either owns its bytes (everything made with set()) or borrows pairs
// and bytes that a longer-lived owner keeps, as the write path does for all
// series of one request (see borrowing()). Copies always own their bytes.
class LabelSet {
 public:
  using Pair = std::pair<std::string_view, std::string_view>;

  LabelSet() = default;
  LabelSet(const LabelSet& o) { copyFrom(o); }
  LabelSet(LabelSet&& o) noexcept { moveFrom(o); }
  LabelSet& operator=(const LabelSet& o) {
    if (this != &o) {
      LabelSet tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  LabelSet& operator=(LabelSet&& o) noexcept {
    if (this != &o) {
      own_.clear();
      chunks_.clear();
      moveFrom(o);
    }
    return *this;
  }
  ~LabelSet() = default;

  // A set over `pairs`, which must be sorted by name with unique names, and
  // whose pairs and bytes outlive the set and all its moves.
  static LabelSet borrowing(std::span<const Pair> pairs) {
    LabelSet s;
    s.data_ = pairs.data();
    s.size_ = pairs.size();
    return s;
  }

  void reserve(size_t n) {
    makeOwned();
    own_.reserve(n);
    data_ = own_.data();
  }

  void set(std::string_view name, std::string_view value) {
    makeOwned();
    const Pair p{keep(name), keep(value)};
    if (own_.empty() || own_.back().first < p.first) {  // names mostly arrive in order
      own_.push_back(p);
    } else {
      auto it = std::lower_bound(own_.begin(), own_.end(), p.first,
                                 [](const Pair& q, std::string_view n) { return q.first < n; });
      if (it != own_.end() && it->first == p.first) {
        it->second = p.second;
      } else {
        own_.insert(it, p);
      }
    }
    data_ = own_.data();
    size_ = own_.size();
  }

  // The value of `name`, or null.
  const std::string_view* find(std::string_view name) const {
    const auto ps = pairs();
    auto it =
        std::lower_bound(ps.begin(), ps.end(), name, [](const Pair& p, std::string_view n) { return p.first < n; });
    if (it != ps.end() && it->first == name) return &it->second;
    return nullptr;
  }

  // The pairs in ascending byte order of their names.
  std::span<const Pair> pairs() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const LabelSet& a, const LabelSet& b) {
    return std::equal(a.pairs().begin(), a.pairs().end(), b.pairs().begin(), b.pairs().end());
  }

 private:
  // Turns a borrowing set into an owning one with the same pairs.
  void makeOwned() {
    if (size_ != 0 && data_ != own_.data()) {
      LabelSet tmp;
      tmp.copyFrom(*this);
      *this = std::move(tmp);
    }
  }

  void copyFrom(const LabelSet& o) {
    size_t bytes = 0;
    for (const auto& [n, v] : o.pairs()) bytes += n.size() + v.size();
    if (bytes != 0) {
      chunks_.push_back({std::make_unique_for_overwrite<char[]>(bytes), bytes, 0});
    }
    own_.reserve(o.size_);
    for (const auto& [n, v] : o.pairs()) own_.emplace_back(keep(n), keep(v));
    data_ = own_.data();
    size_ = own_.size();
  }

  void moveFrom(LabelSet& o) noexcept {
    const bool borrowed = o.data_ != o.own_.data();
    own_ = std::move(o.own_);
    chunks_ = std::move(o.chunks_);
    data_ = borrowed ? o.data_ : own_.data();
    size_ = o.size_;
    o.own_.clear();
    o.chunks_.clear();
    o.data_ = nullptr;
    o.size_ = 0;
  }

  // Copies `s` into the set's own storage, which never moves.
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < s.size()) {
      const size_t n = std::max<size_t>(s.size(), 256);
      chunks_.push_back({std::make_unique_for_overwrite<char[]>(n), n, 0});
    }
    Chunk& c = chunks_.back();
    char* dst = c.bytes.get() + c.used;
    std::memcpy(dst, s.data(), s.size());
    c.used += s.size();
    return {dst, s.size()};
  }

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size;
    size_t used;
  };

  const Pair* data_ = nullptr;
  size_t size_ = 0;
  std::vector<Pair> own_;
  std::vector<Chunk> chunks_;
};

// A point in time in UTC: whole seconds since the Unix epoch (negative before
// it) and a nanosecond remainder in [0, 999999999]. Wide enough for every
// signed 64-bit millisecond count.
struct TimePoint {
  int64_t seconds = 0;
  int32_t nanos = 0;

  static TimePoint fromMillis(int64_t ms) {
    int64_t s = ms / 1000;
    int64_t rem = ms % 1000;
    if (rem < 0) {
      rem += 1000;
      s -= 1;
    }
    return TimePoint{s, static_cast<int32_t>(rem * 1000000)};
  }

  // Year 1, January 1, 00:00:00 UTC.
  static constexpr TimePoint zeroTime() { return TimePoint{-62135596800, 0}; }

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// The text of a label fingerprint. The usual 16 hexadecimal digits are kept
// inline, without a heap block; a longer text (only read back from a
// database) goes to the heap. data() is always followed by a NUL byte, as
// the database client reads text parameters up to one.
class HashText {
 public:
  HashText() = default;
  HashText(std::string_view s) { assign(s); }
  HashText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  const char* data() const { return long_.empty() ? inline_ : long_.data(); }
  size_t size() const { return long_.empty() ? len_ : long_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const HashText& a, const HashText& b) { return a.view() == b.view(); }
  friend bool operator==(const HashText& a, std::string_view b) { return a.view() == b; }

 private:
  static constexpr size_t kInline = 16;

  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memmove(inline_, s.data(), s.size());
      inline_[s.size()] = '\0';
      len_ = static_cast<uint8_t>(s.size());
      std::string().swap(long_);
    } else {
      long_.assign(s);
      len_ = 0;
    }
  }

  char inline_[kInline + 1] = {};
  uint8_t len_ = 0;
  std::string long_;
};

}  // namespace lpa
