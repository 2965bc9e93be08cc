// A check each request's header must pass before any of its body is taken
// in (basic authentication): a quick look on the thread that read the
// header, and, when that cannot tell, a slow one on a worker. A refused
// request is answered with the gate's refusal and is not handled.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lpa::http {

enum class GateVerdict { pass, refuse, slow };

// The answer to a refused request, sent as it is; the connection ends after it.
struct GateRefusal {
  int status = 401;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class RequestGate {
 public:
  virtual ~RequestGate() = default;
  // Never blocks and costs little; runs on an I/O thread or a worker.
  // `authorization` is the request's Authorization header, if any.
  virtual GateVerdict quick(std::optional<std::string_view> authorization) const = 0;
  // Runs on a worker only, for a request quick() found slow: pass or refuse.
  virtual GateVerdict slow(std::optional<std::string_view> authorization) const = 0;
  virtual const GateRefusal& refusal() const = 0;
};

}  // namespace lpa::http
