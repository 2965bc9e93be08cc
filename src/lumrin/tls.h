// The endpoint's own TLS settings, which replace whatever the connection
// string and the environment said about TLS, and the check of a server's
// certificate against the system's trusted certificates.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "lumrin/settings.h"

namespace lpa::lumrin {

// The system's trusted certificates as OpenSSL finds them: its default file
// and directory, or those named by SSL_CERT_FILE and SSL_CERT_DIR. Read
// once, when called; a location that cannot be read adds nothing.
std::shared_ptr<TrustStore> systemTrustStore();

// Every network attempt becomes one TLS attempt with the host as server name,
// verified against systemTrustStore() (or, with `allowInsecure`, accepting
// any certificate). No plain attempt remains and no client certificate is
// presented. Socket directories stay as they are.
void applyEndpointTls(ConnSettings& s, bool allowInsecure);

// Checks the certificate chain the server presented on `conn` (whose TLS
// handshake is complete) against `trust`, for a server named `host` (a name
// or a literal address). Error: "certificate verify failed: REASON".
Status verifyServerCertificate(PGconn* conn, const std::string& host, TrustStore* trust);

// Frees the crypto library's state of the calling thread (its random
// generator, its error queue), which the client library's TLS and SCRAM
// leave behind; the next use makes it again. A thread calls it before it
// ends: state that a thread still holds once the process has begun to exit
// is never freed.
void releaseThreadCryptoState();

}  // namespace lpa::lumrin
