// The endpoint's own TLS settings, which replace whatever the connection
// string and the environment said about TLS.
#pragma once

#include "lumrin/settings.h"

namespace lpa::lumrin {

// The system's bundle of trusted root certificates.
inline constexpr const char* kSystemRootCerts = "/etc/ssl/certs/ca-certificates.crt";

// Every network attempt becomes one TLS attempt with the host as server name,
// verified against the system's roots (or the operator's PGSSLROOTCERT when
// set), or, with `allowInsecure`, accepting any certificate. No plain attempt
// remains and no client certificate is presented. Socket directories stay
// as they are.
void applyEndpointTls(ConnSettings& s, bool allowInsecure);

}  // namespace lpa::lumrin
