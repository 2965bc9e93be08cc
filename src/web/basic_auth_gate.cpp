/*
 * Chooses a connection's request gate from the web settings it holds, through one gate store that
 * the returned callable and its copies share.
 */
#include "web/basic_auth_gate.h"

#include "http/basic_auth.h"
#include "web/web_settings.h"

namespace lpa::web {

std::function<std::shared_ptr<const http::RequestGate>(const std::shared_ptr<const http::ConnectionPolicy>&)>
basicAuthGateFor() {
  return [gates = std::make_shared<http::BasicAuthGates>()](
             const std::shared_ptr<const http::ConnectionPolicy>& policy) -> std::shared_ptr<const http::RequestGate> {
    auto settings = std::dynamic_pointer_cast<const WebSettings>(policy);
    if (!settings || settings->basicAuthUsers.empty()) return nullptr;
    // This pointer aliases the user table but owns the whole settings object, keeping the table
    // alive.
    return gates->forUsers(std::shared_ptr<const http::BasicAuthenticator::Users>(settings, &settings->basicAuthUsers));
  };
}

}  // namespace lpa::web
