// The two ways to the database: a write of a batch of rows and a read of
// one statement's rows, each with its own request and outcome. Every
// database endpoint offers them, and so does the failover dispatcher in
// front of the endpoints; the request handlers see only this.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "lumrin/records.h"

namespace lpa {

class Database {
 public:
  virtual ~Database() = default;

  // Stores every row of `batch`, or fails. Ends every blocking step at
  // `ctx`'s deadline or cancellation. Safe to call from many threads at once.
  virtual Result<WriteOutcome> write(const Context& ctx, const LumrinWriteRequest& batch) const = 0;

  // Runs `query` and returns its rows, or the refusal of its admit, or
  // fails. Ends every blocking step at `ctx`'s deadline or cancellation.
  // Safe to call from many threads at once.
  virtual Result<ReadOutcome> read(const Context& ctx, const LumrinReadRequest& query) const = 0;
};

}  // namespace lpa
