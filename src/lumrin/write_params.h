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
// budget a request before it is decoded. Per row: its argument places and,
// in the buffer, room for the timestamp text and two numbers.
inline constexpr size_t kEncodedBytesPerRow = kWriteParams * 16 + 90;

// How each of the five arguments travels, decided once per batch from the
// parameter types that the server described for the statement.
struct WriteParamPlan {
  enum class Enc : uint8_t {
    jsonText,    // label set as JSON text
    stringText,  // a text argument, sent as its bytes
    float8Bin,   // 8 bytes IEEE-754, big-endian
    float4Bin,   // 4 bytes IEEE-754, big-endian
    int8Bin,     // 8 bytes two's complement, big-endian
    int4Bin,     // 4 bytes
    int2Bin,     // 2 bytes
    numberText,  // decimal text of the number
  };
  std::array<Enc, kWriteParams> enc{};
  std::array<int, kWriteParams> formats{};  // 0 text, 1 binary, for libpq
};

// Fails with "mismatched param and argument count" when the statement does
// not have exactly five parameters.
Result<WriteParamPlan> planWriteParams(const std::vector<Oid>& paramTypes);

// The encoded arguments of every row of one request. The label JSON and the
// fingerprint text are the request's own (written once per series when it
// was decoded); the time stamp text and the numbers are encoded here.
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
  // and the request live). Every value is followed by a NUL byte, since the
  // client library takes the length of text-format values from it.
  void row(size_t i, const char* values[kWriteParams], int lengths[kWriteParams]) const;

  size_t bufferBytes() const { return buf_.size(); }

  // Forgets the request; keeps the buffers for the next batch unless they
  // hold more than `keepBytes`.
  void reset(size_t keepBytes);

 private:
  // An argument's place in the buffer.
  struct Arg {
    uint32_t off;
    uint32_t len;
  };
  // The series of a row, and its time stamp, value and raw value.
  struct RowArgs {
    uint32_t series;
    Arg a[3];
  };
  // The most bytes a row adds to the buffer: the time stamp text (years of
  // up to 12 digits, " BC") and two numbers as text (a double's shortest
  // text is at most 24 bytes), each with its NUL.
  static constexpr size_t kMaxRowBytes = 40 + 2 * 25;
  Status encodeArg(int idx, double value, Arg& out);

  const LumrinWriteRequest* req_ = nullptr;
  // Progress of the encoding.
  size_t done_ = 0;
  size_t series_ = 0;
  Arg lastTs_{};
  int64_t lastTime_ = 0;
  WriteParamPlan plan_;
  std::string buf_;
  std::vector<RowArgs> rows_;
};

}  // namespace lpa::lumrin
