// Database endpoint settings for tests: a server, its account and schema,
// with the time-outs that a configuration without them gets (connect 10 s,
// read and write 5 s); tests change what they are about afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "lumrin/settings.h"

namespace lpa::testing {

inline lumrin::EndpointSettings endpointSettings(const std::string& host, int port, const std::string& user,
                                                 const std::string& password, const std::string& schema) {
  return lumrin::EndpointSettings{.host = host,
                                  .port = static_cast<uint16_t>(port),
                                  .user = user,
                                  .password = password,
                                  .schema = schema,
                                  .connectTimeout = 10,
                                  .readTimeout = 5,
                                  .writeTimeout = 5};
}

// The same for a server of the tests (anything with host() and port(): the
// test cluster, a private server, a proxy).
template <class Server>
lumrin::EndpointSettings endpointSettings(const Server& server, const std::string& user, const std::string& password,
                                          const std::string& schema) {
  return endpointSettings(server.host(), server.port(), user, password, schema);
}

}  // namespace lpa::testing
