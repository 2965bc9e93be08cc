#include "lumrin/write_params.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "lumrin/labels_json_writer.h"
#include "lumrin/setup.h"
#include "lumrin/timestamp_text.h"

namespace lpa::lumrin {

namespace {

// Type OIDs of the built-in types that matter here.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701;
constexpr Oid kText = 25, kJson = 114, kVarchar = 1043;

// Types whose binary form is the text itself, as the server reads it in
// text form: such arguments travel with their length instead of being
// measured up to a NUL.
bool textIsBinary(Oid t) { return t == kText || t == kJson || t == kVarchar; }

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

// A number argument: in the binary form of the numeric types that have one,
// else as text for the server to convert.
WriteParamPlan::Enc numberEncoding(Oid type) {
  using Enc = WriteParamPlan::Enc;
  switch (type) {
    case kFloat8:
      return Enc::float8Bin;
    case kFloat4:
      return Enc::float4Bin;
    case kInt8:
      return Enc::int8Bin;
    case kInt4:
      return Enc::int4Bin;
    case kInt2:
      return Enc::int2Bin;
    default:
      return Enc::numberText;
  }
}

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
  // $2, $3: text arguments are always sent as text (in the binary form of
  // the types whose binary form is their text).
  plan.enc[1] = Enc::stringText;
  plan.enc[2] = Enc::stringText;
  // $4: the value; $5: the raw value bits.
  plan.enc[3] = numberEncoding(types[3]);
  plan.enc[4] = numberEncoding(types[4]);
  for (int i = 0; i < kWriteParams; ++i) {
    switch (plan.enc[i]) {
      case Enc::float8Bin:
      case Enc::float4Bin:
      case Enc::int8Bin:
      case Enc::int4Bin:
      case Enc::int2Bin:
        plan.formats[i] = 1;
        break;
      case Enc::jsonText:
      case Enc::stringText:
        plan.formats[i] = textIsBinary(types[i]) ? 1 : 0;
        break;
      default:
        plan.formats[i] = 0;
    }
  }
  return plan;
}

Status WriteBatchParams::encodeArg(int idx, double fv, Arg& out) {
  using Enc = WriteParamPlan::Enc;
  const size_t start = buf_.size();
  const bool isFloat = idx == 3;
  const int64_t iv = std::bit_cast<int64_t>(fv);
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
  out = Arg{static_cast<uint32_t>(start), static_cast<uint32_t>(buf_.size() - start)};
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
  static_assert(sizeof(RowArgs) <= kWriteParams * 16, "the per-row figure of write_params.h");
  req_ = &req;
  buf_.clear();
  rows_.clear();
  rows_.resize(req.rows.size());
  done_ = 0;
  series_ = 0;
  lastTs_ = Arg{};
  lastTime_ = 0;
  // One buffer for the whole batch, never moved once rows are encoded into
  // it: at most a timestamp text and two numbers as text per row.
  buf_.reserve(req.rows.size() * kMaxRowBytes);
  return Status::ok();
}

Status WriteBatchParams::encodeUpTo(size_t end) {
  using Enc = WriteParamPlan::Enc;
  end = std::min(end, rows_.size());
  // The table's own types, float8 and int8: the value and the raw value are
  // the same eight big-endian bytes, written once and pointed at twice.
  const bool sameBytes = plan_.enc[3] == Enc::float8Bin && plan_.enc[4] == Enc::int8Bin;
  for (; done_ < end; ++done_) {
    const size_t i = done_;
    const LumrinWriteRequest::Row& row = req_->rows[i];
    while (i >= req_->series[series_].firstRow + req_->series[series_].rowCount) ++series_;
    auto& args = rows_[i];
    args.series = static_cast<uint32_t>(series_);
    // Samples of one scrape share their time stamp: its text is made once.
    if (i == 0 || row.timestampMs != lastTime_) {
      const size_t tsStart = buf_.size();
      appendTimestampText(buf_, TimePoint::fromMillis(row.timestampMs));
      lastTs_ = Arg{static_cast<uint32_t>(tsStart), static_cast<uint32_t>(buf_.size() - tsStart)};
      buf_.push_back('\0');
      lastTime_ = row.timestampMs;
    }
    args.a[0] = lastTs_;
    if (sameBytes) {
      const size_t at = buf_.size();
      appendBigEndian(buf_, std::bit_cast<uint64_t>(row.value));
      args.a[1] = args.a[2] = Arg{static_cast<uint32_t>(at), 8};
      continue;
    }
    if (auto st = encodeArg(3, row.value, args.a[1]); !st) return st;
    if (auto st = encodeArg(4, row.value, args.a[2]); !st) return st;
  }
  return Status::ok();
}

void WriteBatchParams::reset(size_t keepBytes) {
  req_ = nullptr;
  const size_t held = buf_.capacity() + rows_.capacity() * sizeof(rows_[0]);
  if (held > keepBytes) {
    std::string().swap(buf_);
    std::vector<RowArgs>().swap(rows_);
  } else {
    buf_.clear();
    rows_.clear();
  }
}

void WriteBatchParams::row(size_t i, const char* values[kWriteParams], int lengths[kWriteParams]) const {
  const auto& args = rows_[i];
  const auto& s = req_->series[args.series];
  const char* text = req_->text.data();
  values[0] = text + s.json;
  lengths[0] = static_cast<int>(s.jsonLength);
  values[1] = text + s.json + s.jsonLength + 1;
  lengths[1] = static_cast<int>(LumrinWriteRequest::kHashLength);
  const char* base = buf_.data();
  for (int k = 0; k < 3; ++k) {
    values[2 + k] = base + args.a[k].off;
    lengths[2 + k] = static_cast<int>(args.a[k].len);
  }
}

}  // namespace lpa::lumrin
