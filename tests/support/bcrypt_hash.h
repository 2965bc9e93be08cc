// A bcrypt hash of a password, made with the system's crypt (a low cost
// keeps tests quick; a test checks the salt could be made).
#pragma once

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "http/basic_auth.h"

namespace lpa::test {

inline std::string bcryptHash(const std::string& password, int cost = 4, const char* prefix = "$2b$") {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr);
  return http::cryptHash(password, salt);
}

}  // namespace lpa::test
