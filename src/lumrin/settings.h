// The settings of one database endpoint as configured, and the connection
// settings resolved from them: everything a pool needs to make connections.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/services.h"

// OpenSSL's store of trusted certificates; only tls.cpp needs its insides.
struct x509_store_st;

namespace lpa::lumrin {

using TrustStore = ::x509_store_st;

// One configured endpoint, as start-up hands it over (the fields of the
// configuration file's endpoint entry).
struct EndpointSettings {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string schema;
  int64_t maxConnections = 0;
  int64_t readPoolSize = 0;
  int64_t writePoolSize = 0;
  int64_t connectTimeout = 0;  // seconds
  int64_t readTimeout = 0;     // seconds
  int64_t writeTimeout = 0;    // seconds
  bool enableTls = false;
  bool allowInsecureTls = false;
};

// The TLS part of one connection attempt.
struct TlsSettings {
  // The mode handed to the client library for this attempt: "require"
  // (verifies the chain only when a root certificate file is set),
  // "verify-ca" or "verify-full".
  std::string mode = "require";
  // When set, the connect itself verifies the server's chain and name
  // against these certificates right after the handshake (the endpoint's
  // own TLS, which trusts the system's certificates).
  std::shared_ptr<TrustStore> trust;
  std::string rootCert;     // PEM file of trusted roots; empty: none
  std::string cert, key;    // client certificate and key, both or neither
  std::string keyPassword;  // decrypts an encrypted key
  std::string sni = "1";
};

// One entry of the attempt list.
struct Attempt {
  std::string host;  // name, address, or a socket directory (leading "/")
  uint16_t port = 5432;
  std::optional<TlsSettings> tls;  // none: a plain attempt

  bool isSocketDir() const { return !host.empty() && host[0] == '/'; }
};

struct PoolLimits {
  int32_t maxConns = 4;
  int32_t minConns = 0;
  Clock::duration maxLifetime = std::chrono::hours(1);
  // Each connection lives maxLifetime plus a random share of this.
  Clock::duration lifetimeJitter{};
  Clock::duration maxIdleTime = std::chrono::minutes(30);
  Clock::duration healthCheckPeriod = std::chrono::minutes(1);
  Clock::duration pingAfterIdle = std::chrono::seconds(1);  // idle longer: probed before hand-out
  // Above zero: the background thread makes sure that the server answered
  // within this period (an idle connection probed, or one made when there is
  // none), so that the pool always knows whether its server answers.
  Clock::duration probeEvery{};
};

// Runs on every new connection before a pool hands it out; returns the
// parameter types of the prepared insert statement.
using SetupFn = std::function<Result<std::vector<Oid>>(PGconn*, const Context&)>;

// Resolved connection settings of an endpoint. Each pool takes its own copy.
struct ConnSettings {
  std::vector<Attempt> attempts;  // the first is the primary attempt
  std::string database;           // empty: none is sent
  std::string user;
  std::string password;
  int64_t connectTimeoutSeconds = 0;  // 0: no limit
  std::map<std::string, std::string> runtimeParams;
  std::string targetSessionAttrs = "any";
  PoolLimits pool;
  // The connection string with its password masked, for messages.
  std::string maskedDsn;
  SetupFn setup;
  // The threads that connects, lookups, cancels and the reclaimer run on.
  Services services;
};

}  // namespace lpa::lumrin
