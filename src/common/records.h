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

struct lumrinWriteRequest {
  std::vector<lumrinRow> rows;
};

struct lumrinReadRequest {
  std::string stmt;
};

struct lumrinReadResponse {
  std::vector<lumrinRow> rows;
};

// A request is held by shared ownership: an attempt that outlives the
// dispatcher's deadline may still read it after the handler has returned.
using lumrinRequest =
    std::variant<std::shared_ptr<const lumrinWriteRequest>, std::shared_ptr<const lumrinReadRequest>>;

// The result of a request: a read response, or null for a write.
using lumrinResult = std::shared_ptr<lumrinReadResponse>;

// One endpoint's operation, or the dispatcher itself.
using EndpointOperation = std::function<Result<lumrinResult>(const Context&, const lumrinRequest&)>;

}  // namespace lpa
