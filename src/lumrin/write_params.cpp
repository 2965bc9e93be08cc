#include "lumrin/write_params.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lumrin/labels_json_writer.h"
#include "lumrin/timestamp_text.h"
#include "lumrin/setup.h"

namespace lpa::lumrin {

namespace {

// Type OIDs of the built-in types that matter here.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701;

template <class T>
void appendBigEndian(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  char b[sizeof(T)];
  for (size_t k = 0; k < sizeof(T); ++k) b[k] = static_cast<char>(u >> (8 * (sizeof(T) - 1 - k)));
  out.append(b, sizeof(T));
}

void appendDoubleText(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "Infinity" : "-Infinity");
  } else {
    char tmp[32];
    auto [e, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, e - tmp);
  }
}

Error encodeError(int idx, const std::string& cause) {
  return Error("error building query " + std::string(kWriteStatementName) + ": failed to encode args[" +
               std::to_string(idx) + "]: " + cause);
}

// A double that is a whole number within [lo, hi].
bool wholeIn(double v, double lo, double hi) { return std::isfinite(v) && std::trunc(v) == v && v >= lo && v <= hi; }

}  // namespace

Result<WriteParamPlan> planWriteParams(const std::vector<Oid>& types) {
  using Enc = WriteParamPlan::Enc;
  if (types.size() != static_cast<size_t>(kWriteParams)) {
    return Error("error building query " + std::string(kWriteStatementName) + ": mismatched param and argument count");
  }
  WriteParamPlan plan;
  // $1: the label set. JSON text suits json, jsonb and the text types; any
  // other type gets the same text and the server decides.
  plan.enc[0] = Enc::jsonText;
  // $2, $3: text arguments are always sent as text.
  plan.enc[1] = Enc::stringText;
  plan.enc[2] = Enc::stringText;
  // $4: the value.
  switch (types[3]) {
    case kFloat8: plan.enc[3] = Enc::float8Bin; break;
    case kFloat4: plan.enc[3] = Enc::float4Bin; break;
    case kInt8: plan.enc[3] = Enc::int8Bin; break;
    case kInt4: plan.enc[3] = Enc::int4Bin; break;
    case kInt2: plan.enc[3] = Enc::int2Bin; break;
    default: plan.enc[3] = Enc::numberText;
  }
  // $5: the raw value bits.
  switch (types[4]) {
    case kInt8: plan.enc[4] = Enc::int8Bin; break;
    case kInt4: plan.enc[4] = Enc::int4Bin; break;
    case kInt2: plan.enc[4] = Enc::int2Bin; break;
    case kFloat8: plan.enc[4] = Enc::float8Bin; break;
    case kFloat4: plan.enc[4] = Enc::float4Bin; break;
    default: plan.enc[4] = Enc::numberText;
  }
  for (int i = 0; i < kWriteParams; ++i) {
    switch (plan.enc[i]) {
      case Enc::float8Bin:
      case Enc::float4Bin:
      case Enc::int8Bin:
      case Enc::int4Bin:
      case Enc::int2Bin: plan.formats[i] = 1; break;
      default: plan.formats[i] = 0;
    }
  }
  return plan;
}

Status WriteBatchParams::encodeArg(int idx, const LumrinRow& row, Arg& out) {
  using Enc = WriteParamPlan::Enc;
  const size_t start = buf_.size();
  const bool isFloat = idx == 3;
  const double fv = row.value;
  const int64_t iv = row.valueRaw;
  switch (plan_.enc[idx]) {
    case Enc::float8Bin:
      appendBigEndian(buf_, std::bit_cast<uint64_t>(isFloat ? fv : static_cast<double>(iv)));
      break;
    case Enc::float4Bin:
      appendBigEndian(buf_, std::bit_cast<uint32_t>(isFloat ? static_cast<float>(fv) : static_cast<float>(iv)));
      break;
    case Enc::int8Bin:
      if (isFloat) {
        // 2^63 itself is out of range; -2^63 is not.
        if (!wholeIn(fv, -9223372036854775808.0, 9223372036854775807.0) || fv >= 9223372036854775808.0) {
          return encodeError(idx, "value is not a whole number in the range of int8");
        }
        appendBigEndian(buf_, static_cast<int64_t>(fv));
      } else {
        appendBigEndian(buf_, iv);
      }
      break;
    case Enc::int4Bin: {
      constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
      if (isFloat ? !wholeIn(fv, lo, hi) : (iv < lo || iv > hi)) {
        return encodeError(idx, "value is not a whole number in the range of int4");
      }
      appendBigEndian(buf_, static_cast<int32_t>(isFloat ? static_cast<int64_t>(fv) : iv));
      break;
    }
    case Enc::int2Bin: {
      constexpr double lo = std::numeric_limits<int16_t>::min(), hi = std::numeric_limits<int16_t>::max();
      if (isFloat ? !wholeIn(fv, lo, hi) : (iv < lo || iv > hi)) {
        return encodeError(idx, "value is not a whole number in the range of int2");
      }
      appendBigEndian(buf_, static_cast<int16_t>(isFloat ? static_cast<int64_t>(fv) : iv));
      break;
    }
    case Enc::numberText:
      if (isFloat) {
        appendDoubleText(buf_, fv);
      } else {
        char tmp[24];
        auto [e, ec] = std::to_chars(tmp, tmp + sizeof tmp, iv);
        buf_.append(tmp, e - tmp);
      }
      break;
    case Enc::jsonText:
    case Enc::stringText:
      break;  // handled by the caller
  }
  out = Arg{start, static_cast<uint32_t>(buf_.size() - start)};
  if (plan_.formats[idx] == 0) buf_.push_back('\0');
  return Status::ok();
}

Status WriteBatchParams::build(const std::vector<Oid>& paramTypes, const LumrinWriteRequest& req) {
  if (auto st = start(paramTypes, req); !st) return st;
  return encodeUpTo(req.rows.size());
}

bool WriteBatchParams::infallible() const {
  using Enc = WriteParamPlan::Enc;
  // A value into an integer type, and a raw value into a narrower one, can
  // be out of range; everything else always encodes.
  const Enc v = plan_.enc[3], r = plan_.enc[4];
  return v != Enc::int8Bin && v != Enc::int4Bin && v != Enc::int2Bin && r != Enc::int4Bin && r != Enc::int2Bin;
}

Status WriteBatchParams::start(const std::vector<Oid>& paramTypes, const LumrinWriteRequest& req) {
  auto plan = planWriteParams(paramTypes);
  if (!plan) return plan.error();
  plan_ = *plan;
  static_assert(sizeof(Arg) * kWriteParams <= kWriteParams * 16 && sizeof(SeriesSlot) <= 32,
                "the per-row and per-series figures of write_params.h");
  req_ = &req;
  buf_.clear();
  rows_.clear();
  rows_.resize(req.rows.size());
  done_ = 0;
  lastSeries_ = nullptr;
  lastJson_ = lastTs_ = Arg{};
  lastTime_ = TimePoint{};

  // One buffer for the whole batch: timestamp text and two 8-byte numbers per
  // row, plus each series' JSON once, guessed from the first series (series
  // of one request mostly look alike). The buffer grows when the guess was
  // short: arguments are kept as offsets, and rows already sent were copied
  // out by the client library.
  size_t runs = 0;
  const SeriesLabels* last = nullptr;
  for (const auto& r : req.rows) {
    if (r.series.get() != last || runs == 0) ++runs;
    last = r.series.get();
  }
  size_t jsonBytes = 0;
  if (!req.rows.empty() && req.rows.front().series) {
    for (const auto& [n, v] : req.rows.front().series->labels.pairs()) jsonBytes += n.size() + v.size() + 6;
  }
  const size_t estimate = req.rows.size() * 52 + runs * (jsonBytes + 3);
  // appendLabelsJson() makes room for the worst case of one set before it
  // writes: keep that much spare as well.
  buf_.reserve(estimate + estimate / 8 + 6 * jsonBytes + 8);

  // Series record -> its JSON text: open addressing, at most half full.
  size_t cap = 16;
  while (cap < runs * 2) cap <<= 1;
  slots_.assign(cap, SeriesSlot{});
  mask_ = cap - 1;
  return Status::ok();
}

// The slot of `key`, and whether the key is new.
std::pair<WriteBatchParams::Arg*, bool> WriteBatchParams::findSeries(const SeriesLabels* key) {
  uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;  // bring the well-mixed high bits down to the index bits
  for (size_t i = h & mask_;; i = (i + 1) & mask_) {
    SeriesSlot& sl = slots_[i];
    if (sl.used && sl.key == key) return {&sl.value, false};
    if (!sl.used) {
      sl.used = true;
      sl.key = key;
      return {&sl.value, true};
    }
  }
}

Status WriteBatchParams::encodeUpTo(size_t end) {
  end = std::min(end, rows_.size());
  for (; done_ < end; ++done_) {
    const size_t i = done_;
    const LumrinRow& row = req_->rows[i];
    auto& args = rows_[i];
    // Rows of one series share the series record and usually follow each
    // other; the table catches series that come back later.
    const SeriesLabels* s = row.series.get();
    if (i == 0 || s != lastSeries_) {
      auto [slot, fresh] = findSeries(s);
      if (fresh) {
        const size_t start = buf_.size();
        static const LabelSet kEmpty;
        appendLabelsJson(buf_, s ? s->labels : kEmpty);
        *slot = Arg{start, static_cast<uint32_t>(buf_.size() - start)};
        buf_.push_back('\0');
      }
      lastSeries_ = s;
      lastJson_ = *slot;
    }
    args[0] = lastJson_;
    args[1] = Arg{0, 0};  // the hash, taken from the row in row()
    // Samples of one scrape share their time stamp: its text is made once.
    if (i == 0 || !(row.timestamp == lastTime_)) {
      const size_t tsStart = buf_.size();
      appendTimestampText(buf_, row.timestamp);
      lastTs_ = Arg{tsStart, static_cast<uint32_t>(buf_.size() - tsStart)};
      buf_.push_back('\0');
      lastTime_ = row.timestamp;
    }
    args[2] = lastTs_;
    if (auto st = encodeArg(3, row, args[3]); !st) return st;
    if (auto st = encodeArg(4, row, args[4]); !st) return st;
  }
  return Status::ok();
}

void WriteBatchParams::reset(size_t keepBytes) {
  req_ = nullptr;
  const size_t held = buf_.capacity() + rows_.capacity() * sizeof(rows_[0]) + slots_.capacity() * sizeof(SeriesSlot);
  if (held > keepBytes) {
    std::string().swap(buf_);
    std::vector<std::array<Arg, kWriteParams>>().swap(rows_);
    std::vector<SeriesSlot>().swap(slots_);
  } else {
    buf_.clear();
    rows_.clear();
    slots_.clear();
  }
}

void WriteBatchParams::row(size_t i, const char* values[kWriteParams], int lengths[kWriteParams]) const {
  const auto& args = rows_[i];
  const char* base = buf_.data();
  for (int k = 0; k < kWriteParams; ++k) {
    values[k] = base + args[k].off;
    lengths[k] = static_cast<int>(args[k].len);
  }
  const auto& series = req_->rows[i].series;
  const std::string_view hash = series ? series->hash.view() : std::string_view("", 0);
  values[1] = hash.data();
  lengths[1] = static_cast<int>(hash.size());
}

}  // namespace lpa::lumrin
