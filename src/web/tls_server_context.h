// The server's TLS context made from the tls_server_config of a web
// configuration file: certificate and key (files or inline PEM), the client
// certificate policy and its CA, the protocol versions, the TLS 1.2 cipher
// suites and curves under the names the file uses, and ALPN "http/1.1".
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "web/web_file.h"

namespace lpa::web {

// The context; null when the section names no certificate and no key
// (plain HTTP then). `namedFiles` gets the files it read, for watching.
Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsServerContext(const TlsServerFile& file,
                                                                        std::vector<std::string>& namedFiles);

// The OpenSSL name of a cipher suite as the file names it, or none.
std::optional<std::string> openSslCipherName(const std::string& name);

}  // namespace lpa::web
