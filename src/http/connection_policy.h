// What a connection takes from its listener when it is accepted and keeps for
// its whole life: the TLS context its stream uses (none: plain HTTP) and the
// header fields added to each of its responses. The listener asks its
// source once per accepted connection; the source may re-read its settings
// between two asks, never under a connection that holds one.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lpa::http {

class ConnectionPolicy {
 public:
  virtual ~ConnectionPolicy() = default;
  // Null: plain HTTP.
  virtual boost::asio::ssl::context* tlsContext() const = 0;
  // Added to every response of the connection, in this order.
  virtual const std::vector<std::pair<std::string, std::string>>& responseHeaders() const = 0;
};

class ConnectionPolicySource {
 public:
  virtual ~ConnectionPolicySource() = default;
  // The settings for one new connection; never null.
  virtual std::shared_ptr<const ConnectionPolicy> policyForConnection() = 0;
};

}  // namespace lpa::http
