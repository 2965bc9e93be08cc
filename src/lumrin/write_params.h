// The parameters of "write_statement" for a whole batch: label sets as
// compact JSON (once per series), timestamps as text, values and raw values
// as eight big-endian bytes, each in the format that the parameter's
// declared type asks for. All values of a batch live in one buffer.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/labels.h"
#include "lumrin/records.h"

namespace lpa::lumrin {

inline constexpr int kWriteParams = 5;

// Memory that the encoded arguments of a batch take, for callers that
// budget a request before it is decoded. Per row: five argument places
// (offset and length) and, in the buffer, the timestamp text and two 8-byte
// numbers, twice over for the buffer's growth.
inline constexpr size_t kEncodedBytesPerRow = kWriteParams * 16 + 2 * 52;
// Per series: two places in the table from series to JSON text (at most
// half full), twice over for its growth.
inline constexpr size_t kEncodedBytesPerSeries = 2 * 2 * 32;
// Per label byte of a series: its JSON text, once per series (an escaped
// byte becomes the six bytes of \u00XX).
inline constexpr size_t kEncodedBytesPerLabelByte = 6;

// How each of the five arguments travels, decided once per batch from the
// parameter types that the server described for the statement.
struct WriteParamPlan {
  enum class Enc : uint8_t {
    jsonText,     // label set as JSON text
    stringText,   // a text argument, sent as its bytes
    float8Bin,    // 8 bytes IEEE-754, big-endian
    float4Bin,    // 4 bytes IEEE-754, big-endian
    int8Bin,      // 8 bytes two's complement, big-endian
    int4Bin,      // 4 bytes
    int2Bin,      // 2 bytes
    numberText,   // decimal text of the number
  };
  std::array<Enc, kWriteParams> enc{};
  std::array<int, kWriteParams> formats{};  // 0 text, 1 binary, for libpq
};

// Fails with "mismatched param and argument count" when the statement does
// not have exactly five parameters.
Result<WriteParamPlan> planWriteParams(const std::vector<Oid>& paramTypes);

// The encoded arguments of every row of one request.
class WriteBatchParams {
 public:
  // Encodes every row; fails with "error building query write_statement:
  // failed to encode args[N]: ..." when an argument does not fit its type.
  Status build(const std::vector<Oid>& paramTypes, const LumrinWriteRequest& req);

  // The same in steps: start() plans the formats and makes room, then
  // encodeUpTo() encodes the rows up to `end` (exclusive), so that rows can
  // be sent while later ones are still being encoded.
  Status start(const std::vector<Oid>& paramTypes, const LumrinWriteRequest& req);
  Status encodeUpTo(size_t end);
  // True when no row can fail to encode with the planned formats.
  bool infallible() const;
  size_t encoded() const { return done_; }

  size_t rows() const { return rows_.size(); }
  const int* formats() const { return plan_.formats.data(); }
  // The five value pointers and lengths of row i (valid while this object
  // and the request live). Text values are followed by a NUL byte, since
  // the client library takes the length of text parameters from it.
  void row(size_t i, const char* values[kWriteParams], int lengths[kWriteParams]) const;

  size_t bufferBytes() const { return buf_.size(); }

  // Forgets the request; keeps the buffers for the next batch unless they
  // hold more than `keepBytes`.
  void reset(size_t keepBytes);

 private:
  // An argument's place in the buffer. The label hash is not copied: row()
  // points into the request's series record instead.
  struct Arg {
    uint64_t off;
    uint32_t len;
  };
  struct SeriesSlot {
    const SeriesLabels* key = nullptr;
    Arg value{};
    bool used = false;
  };
  std::pair<Arg*, bool> findSeries(const SeriesLabels* key);
  Status encodeArg(int idx, const LumrinRow& row, Arg& out);

  const LumrinWriteRequest* req_ = nullptr;
  // Progress of the encoding.
  size_t done_ = 0;
  size_t mask_ = 0;  // of slots_
  const SeriesLabels* lastSeries_ = nullptr;
  Arg lastJson_{}, lastTs_{};
  TimePoint lastTime_;
  WriteParamPlan plan_;
  std::string buf_;
  std::vector<std::array<Arg, kWriteParams>> rows_;
  std::vector<SeriesSlot> slots_;  // storage of the series table
};

}  // namespace lpa::lumrin
