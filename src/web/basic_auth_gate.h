// Basic authentication with the users of each connection's own web
// settings: the listener's ConnectionSettings::gateFor.
#pragma once

#include <functional>
#include <memory>

#include "http/connection_policy.h"
#include "http/request_gate.h"

namespace lpa::web {

// One authenticator per settings snapshot (its remembered pairs kept while
// the file is unchanged), the hashing slots shared by all; no gate for a
// policy without users.
std::function<std::shared_ptr<const http::RequestGate>(const std::shared_ptr<const http::ConnectionPolicy>&)>
basicAuthGateFor();

}  // namespace lpa::web
