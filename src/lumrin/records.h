// The request and result records that the failover dispatcher carries to a
// database endpoint.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/labels.h"

namespace lpa {

struct LumrinWriteRequest {
  std::vector<LumrinRow> rows;
};

struct LumrinReadRequest {
  std::string stmt;
};

struct LumrinReadResponse {
  std::vector<LumrinRow> rows;
};

// A request is held by shared ownership: an attempt that outlives the
// dispatcher's deadline may still read it after the handler has returned.
using LumrinRequest =
    std::variant<std::shared_ptr<const LumrinWriteRequest>, std::shared_ptr<const LumrinReadRequest>>;

// The result of a request: a read response, or null for a write.
using LumrinResult = std::shared_ptr<LumrinReadResponse>;

// One endpoint's operation, or the dispatcher itself.
using EndpointOperation = std::function<Result<LumrinResult>(const Context&, const LumrinRequest&)>;

}  // namespace lpa
