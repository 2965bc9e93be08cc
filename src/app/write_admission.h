// Admission of a /write request into the decoded-write budget: the body is
// decompressed and counted, and the memory that its decoding takes is
// reserved before anything of it is decoded.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/byte_budget.h"
#include "protocol/write_fast.h"

namespace lpa {

// A request admitted: its decompressed body, and the reservation that
// covers the body and everything decoded from it.
struct AdmittedWrite {
  ByteBudget::Reservation memory;
  protocol::RawBody raw;
};

// A request refused, with the answer it gets.
struct WriteRefusal {
  int status = 0;
  std::string text;        // the answer's body
  const char* logMessage;  // the log line's message
  bool warn = false;       // logged at warn (the sender may retry), else at error
};

// Decompresses `body` and reserves its decoded size in writeMemory(),
// waiting up to kWriteMemoryWait: 400 for a corrupt body, 413 for one that
// decodes into more than kMaxDecodedWriteBytes, 503 when the budget has no
// room in time.
std::variant<AdmittedWrite, WriteRefusal> admitWrite(std::string_view body);

}  // namespace lpa
