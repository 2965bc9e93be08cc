/*
 * Resolves a host name to numeric addresses in two passes through resolve(): a literal-only pass
 * on the calling thread, then a full lookup on a pool thread that the caller may stop waiting for.
 * Resolver codes travel back as integers and become error text in lookupHost.
 */
#include "lumrin/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "lumrin/blocking_call.h"

namespace lpa::lumrin {

namespace {

std::string numeric(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST];
  if (::getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return buf;
}

// getaddrinfo for TCP, every family; `flags` adds AI_NUMERICHOST.
int resolve(const std::string& host, int flags, std::vector<std::string>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* a = res; a; a = a->ai_next) {
    std::string n = numeric(a->ai_addr, a->ai_addrlen);
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  ::freeaddrinfo(res);
  // A result of 0 thus promises at least one address.
  return out.empty() ? EAI_NONAME : 0;
}

Error lookupError(const std::string& host, int rc) {
  return Error("could not translate host name \"" + host + "\" to address: " + ::gai_strerror(rc));
}

}  // namespace

Result<std::vector<std::string>> lookupHost(const std::shared_ptr<ThreadPool>& lookups, const std::string& host,
                                            const Context& ctx) {
  std::vector<std::string> addrs;
  // This pass needs no name service, so a literal works even with an ended context or no thread
  // pool.
  if (resolve(host, AI_NUMERICHOST, addrs) == 0) return addrs;
  if (auto e = ctx.err()) return *e;
  if (!lookups) return Error("could not translate host name \"" + host + "\" to address: no thread for the lookup");

  // The resolver's code and the addresses it found.
  using Found = std::pair<int, std::vector<std::string>>;
  // Captures by value, since an abandoned lookup may outlive this call and its arguments.
  auto found = callWithin<Found>(*lookups, ctx, [host, keep = lookups] {
    Found f;
    f.first = resolve(host, 0, f.second);
    return f;
  });
  if (!found) {
    const std::string& why = found.error().message;
    // The context's own errors go back unchanged; other failures to run the call get the host name
    // added.
    if (why == kDeadlineExceeded || why == kContextCanceled) return found.error();
    return wrap("could not translate host name \"" + host + "\" to address", found.error());
  }
  if (found->first != 0) return lookupError(host, found->first);
  return std::move(found->second);
}

}  // namespace lpa::lumrin
