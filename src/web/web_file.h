// The web configuration file as written, decoded strictly from YAML: keys
// that are not known, keys given twice and values of the wrong kind are
// gathered into one "yaml: unmarshal errors:" message, as for the
// configuration file. Nothing is checked here beyond the YAML's shape.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace lpa::web {

struct TlsServerFile {
  std::string certFile, keyFile, cert, key;
  std::string clientAuthType;
  std::string clientCaFile;
  std::string minVersion, maxVersion;
  std::vector<std::string> cipherSuites;
  std::vector<std::string> curvePreferences;
  bool preferServerCipherSuites = true;
};

struct WebFile {
  std::optional<TlsServerFile> tls;
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;
  std::map<std::string, std::string, std::less<>> basicAuthUsers;
};

// Decodes the text of a web configuration file.
Result<WebFile> decodeWebFile(std::string_view text);

}  // namespace lpa::web
