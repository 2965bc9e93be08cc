// Admission of a /write request into the decoded-write budget: the body is
// decompressed, and the memory that its decoding takes is reserved before
// anything of it is decoded; then it is decoded into its rows.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/byte_budget.h"
#include "convert/rows.h"

namespace lpa {

// A request admitted: its rows, and the reservation that covers them and
// everything else the request holds.
struct AdmittedWrite {
  ByteBudget::Reservation memory;
  WriteRows rows;
};

// A request refused, with the answer it gets.
struct WriteRefusal {
  int status = 0;
  std::string text;        // the answer's body
  const char* logMessage;  // the log line's message
  bool warn = false;       // logged at warn (the sender may retry), else at error
};

// Decompresses `body`, reserves its decoded size in `memory` (waiting
// up to kWriteMemoryWait) and decodes it: 400 for a corrupt body or one that
// does not decode, 413 for one that decodes into more than
// kMaxDecodedWriteBytes, 503 when the budget has no room in time.
//
// A body in the usual encoding is counted by the same pass that decodes it,
// under a first reservation of what that pass may allocate for a body of
// its size; the reservation then grows to the decoded size that the counts
// give. Any other body, or one that pass would need more for, is counted
// on its own first and then decoded: by the full decoder at once when the
// pass gave up on its encoding, else by the pass without its allowance.
// The body is decompressed once, unless its decoded size is not free at
// once: the request then gives back all it holds, waits for the whole, and
// decompresses the body again (holding a part while waiting for the rest
// could leave two large requests waiting on each other until their time is
// up).
std::variant<AdmittedWrite, WriteRefusal> admitWrite(std::string_view body, ByteBudget& memory);

}  // namespace lpa
