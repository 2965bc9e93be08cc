// Basic-authentication credentials as a client sends them: the value of the
// Authorization field for a "user:password" pair, and the whole header line.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace lpa::test {

// "Basic <base64 of user:password>".
inline std::string basicCredentials(const std::string& userColonPassword) {
  std::string out(4 * ((userColonPassword.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(userColonPassword.data()),
                                static_cast<int>(userColonPassword.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

// "Authorization: Basic <base64 of user:password>\r\n".
inline std::string basicAuthorizationLine(const std::string& userColonPassword) {
  return "Authorization: " + basicCredentials(userColonPassword) + "\r\n";
}

}  // namespace lpa::test
