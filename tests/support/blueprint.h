// The configuration blueprint that -config.make prints (without the extra
// line break of the printer), byte for byte.
#pragma once

namespace lpa::testing {

inline constexpr const char* kBlueprint =
    "lumrin_endpoints:\n"
    "- host: localhost\n"
    "  port: 5432\n"
    "  user: lumrin\n"
    "  password: \"\"\n"
    "  schema: \"\"\n"
    "  max_connections: 0\n"
    "  read_pool_size_max: 0\n"
    "  write_pool_size_max: 0\n"
    "  connect_timeout: 10\n"
    "  read_timeout: 5\n"
    "  write_timeout: 5\n"
    "  enable_tls: false\n"
    "  allow_insecure_tls: false\n";

}  // namespace lpa::testing
