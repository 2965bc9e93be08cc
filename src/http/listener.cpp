#include "http/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "http/diagnostics.h"
#include "http/listen_address.h"

namespace lpa::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Listener::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ConnectionSettings settings;
  std::string address;
  int stopFd = -1;

  std::mutex mu;
  std::condition_variable idle;
  std::set<int> open;  // descriptors of connections being served
  size_t threads = 0;
  bool stopped = false;

  ~State() {
    if (stopFd >= 0) ::close(stopFd);
  }
};

namespace {

Error listenError(std::string_view address, std::string_view step, const boost::system::error_code& ec) {
  std::string m = "listen tcp " + std::string(address) + ": ";
  if (!step.empty()) m.append(step).append(": ");
  m.append(ec.message());
  return Error(std::move(m));
}

bool transientAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

Result<tcp::endpoint> resolveListenEndpoint(asio::io_context& io, const HostPort& hp, std::string_view address) {
  boost::system::error_code ec;
  if (hp.host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), hp.port);
  auto literal = asio::ip::make_address(hp.host, ec);
  if (!ec) return tcp::endpoint(literal, hp.port);
  tcp::resolver resolver(io);
  auto results = resolver.resolve(hp.host, std::to_string(hp.port), tcp::resolver::passive, ec);
  if (ec) return listenError(address, "lookup " + hp.host, ec);
  // Prefer IPv4 for a host name that has both.
  std::optional<tcp::endpoint> chosen;
  for (const auto& r : results) {
    tcp::endpoint e = r.endpoint();
    if (e.address().is_v4()) {
      chosen = e;
      break;
    }
    if (!chosen) chosen = e;
  }
  if (!chosen) return Error("listen tcp " + std::string(address) + ": lookup " + hp.host + ": no such host");
  return *chosen;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address, ConnectionSettings settings) {
  auto hp = splitListenAddress(address);
  if (!hp) return Error("listen tcp " + std::string(address) + ": " + hp.error().message);
  auto state = std::make_shared<State>();
  state->settings = settings;
  state->address = std::string(address);
  auto ep = resolveListenEndpoint(state->io, *hp, address);
  if (!ep) return ep.error();

  tcp::endpoint endpoint = *ep;
  bool anyHost = hp->host.empty();
  boost::system::error_code ec;
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), hp->port);
    ec = {};
    state->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return listenError(address, "socket", ec);
  if (anyHost && endpoint.address().is_v6()) state->acceptor.set_option(asio::ip::v6_only(false), ec);
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  ec = {};
  state->acceptor.bind(endpoint, ec);
  if (ec) return listenError(address, "bind", ec);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, "listen", ec);

  state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stopFd < 0) {
    return listenError(address, "eventfd", boost::system::error_code(errno, boost::system::system_category()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  stop();
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->idle.wait(lock, [&] { return s_->threads == 0; });
}

uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = s_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Listener::stop() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->stopped) return;
  s_->stopped = true;
  uint64_t one = 1;
  ssize_t rc = ::write(s_->stopFd, &one, sizeof one);
  (void)rc;
  for (int fd : s_->open) ::shutdown(fd, SHUT_RDWR);
}

Status Listener::serve(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto state = s_;
  int backoffMs = 0;
  for (;;) {
    pollfd fds[2] = {{state->acceptor.native_handle(), POLLIN, 0}, {state->stopFd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return listenError(state->address, "poll", boost::system::error_code(errno, boost::system::system_category()));
    }
    if (fds[1].revents != 0) return Error("accept tcp " + state->address + ": listener stopped");
    if (fds[0].revents == 0) continue;

    tcp::socket socket(state->io);
    boost::system::error_code ec;
    state->acceptor.accept(socket, ec);
    if (ec) {
      if (transientAcceptError(ec)) {
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        writeDiagnostic("accept error: " + ec.message() + "; retrying in " + std::to_string(backoffMs) + "ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      return Error("accept tcp " + state->address + ": " + ec.message());
    }
    backoffMs = 0;

    int fd = socket.native_handle();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (state->stopped) return Error("accept tcp " + state->address + ": listener stopped");
      state->open.insert(fd);
      ++state->threads;
    }
    auto release = [state, fd] {
      std::lock_guard<std::mutex> lock(state->mu);
      state->open.erase(fd);
      if (--state->threads == 0) state->idle.notify_all();
    };
    try {
      auto conn = std::make_shared<tcp::socket>(std::move(socket));
      std::thread([state, shared, conn, release] {
        serveConnection(*conn, *shared, state->settings);
        // The descriptor leaves the set before it is closed, so stop() never
        // shuts down a reused number.
        release();
        boost::system::error_code ignored;
        conn->close(ignored);
      }).detach();
    } catch (const std::exception& e) {
      writeDiagnostic(std::string("cannot start connection thread: ") + e.what());
      release();
    }
  }
}

Status listenAndServe(std::string_view address, Handler handler) {
  auto listener = Listener::listen(address);
  if (!listener) return listener.error();
  return (*listener)->serve(std::move(handler));
}

}  // namespace lpa::http
