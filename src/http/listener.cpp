#include "http/listener.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/diagnostics.h"
#include "http/listen_address.h"

namespace lpa::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Listener::State {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit State(const ConnectionSettings& s)
      : settings(s),
        // A worker frees the crypto library's per-thread state (TLS to the
        // database in its handlers) before it ends.
        workers({.maxThreads = s.maxWorkers,
                 .idleTime = s.workerIdle,
                 .workerState = [] { return std::make_unique<ResponseScratch>(); },
                 .name = "http-worker",
                 .atThreadExit = [] { OPENSSL_thread_stop(); }}),
        ctx(std::make_shared<ServeContext>(s)) {
    unsigned n = s.ioThreads;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), kMinIoThreads, kMaxIoThreads);
    for (unsigned i = 0; i < n; ++i) {
      ios.push_back(std::make_unique<asio::io_context>());
      ioScratch.push_back(std::make_unique<ResponseScratch>());
      // The context's reactor (its epoll and wake-up descriptors) is made
      // now, with the first socket on it, not when the first connection
      // comes to it: then descriptors may have run out.
      tcp::socket first(*ios.back());
    }
    acceptor.emplace(*ios[0]);
    retry.emplace(*ios[0]);
    ctx->workers = &workers;
  }

  ConnectionSettings settings;
  std::string address;
  uint16_t port = 0;  // as bound
  ThreadPool workers;
  std::shared_ptr<ServeContext> ctx;
  // The response buffers of each I/O thread, used only on it (its inline
  // answers), by index with ios.
  std::vector<std::unique_ptr<ResponseScratch>> ioScratch;
  std::vector<std::unique_ptr<asio::io_context>> ios;  // ios[0] also accepts
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::vector<Guard> guards;

  // Touched on the accepting thread only.
  size_t next = 0;
  int backoffMs = 0;
  std::atomic<bool> paused{false};

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool serving = false;
  std::optional<Error> failure;
  // Set by drain(), under mu; read without it by the accepting thread.
  std::atomic<bool> draining{false};
  bool acceptorClosed = false;  // under mu
  // Counts the changes that may end a drain (the acceptor closed, a
  // connection gone), under mu: serve() wakes on it to look again.
  uint64_t roomChanges = 0;
};

namespace {

Error listenError(std::string_view address, std::string_view step, const boost::system::error_code& ec) {
  std::string m = "listen tcp " + std::string(address) + ": ";
  if (!step.empty()) m.append(step).append(": ");
  m.append(ec.message());
  return Error(std::move(m));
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

// How many connections may be open: the descriptor limit less a reserve for
// the database connections, the log and the process itself.
size_t connectionCap(size_t reserve) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  return limit > 2 * reserve ? limit - reserve : limit / 2;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

bool retryAtOnce(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool retryLater(const boost::system::error_code& ec) {
  return outOfDescriptors(ec) ||
         (ec.category() == boost::system::system_category() && (ec.value() == ENOBUFS || ec.value() == ENOMEM));
}

void fail(Listener::State& s, Error e) {
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.failure) s.failure = std::move(e);
  s.cv.notify_all();
}

// Whether accepting has ended: stopped, failed or draining.
bool stopped(Listener::State& s) {
  if (s.draining) return true;
  std::lock_guard<std::mutex> lock(s.mu);
  return s.stopped || s.failure;
}

// On the accepting thread, or with no thread serving: the port is given up.
void closeAcceptor(Listener::State& s) {
  boost::system::error_code ignored;
  s.acceptor->close(ignored);
  s.retry->cancel();
  std::lock_guard<std::mutex> lock(s.mu);
  s.acceptorClosed = true;
  ++s.roomChanges;
  s.cv.notify_all();
}

void acceptNext(Listener::State& s);

// Near the descriptor limit: the connection idle for longest makes room,
// else the one whose request has been arriving for longest. False when there
// is none (every connection's request is in a handler).
bool makeRoom(Listener::State& s) {
  auto c = s.ctx->table.takeForClosing();
  if (!c) return false;
  c->evict();
  return true;
}

// Nothing to give up: accepting waits, longer each time, rather than spin.
void backOff(Listener::State& s, const std::string& why) {
  s.backoffMs = s.backoffMs == 0 ? 5 : std::min(s.backoffMs * 2, 1000);
  writeDiagnostic("accept error: " + why + "; retrying in " + std::to_string(s.backoffMs) + "ms");
  s.retry->expires_after(std::chrono::milliseconds(s.backoffMs));
  s.retry->async_wait([&s](const boost::system::error_code& e) {
    if (!e) acceptNext(s);
  });
}

// `io`: the index of the I/O context the socket is on.
void onAccept(Listener::State& s, size_t io, const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || stopped(s)) return;
  if (ec) {
    if (retryAtOnce(ec)) return acceptNext(s);
    if (!retryLater(ec)) return fail(s, Error("accept tcp " + s.address + ": " + ec.message()));
    if (outOfDescriptors(ec) && s.ctx->table.hasClosable()) {
      // Out of descriptors with connections that may be closed: once a
      // client is actually waiting, one of them makes room, and accepting
      // goes on when it has closed (or after a short while).
      s.acceptor->async_wait(tcp::acceptor::wait_read, [&s](const boost::system::error_code& e) {
        if (e || stopped(s)) return;
        s.paused = true;
        if (!makeRoom(s) && s.paused.exchange(false)) return backOff(s, "no connection to close");
        s.retry->expires_after(std::chrono::milliseconds(50));
        s.retry->async_wait([&s](const boost::system::error_code& te) {
          if (!te && s.paused.exchange(false)) acceptNext(s);
        });
      });
      return;
    }
    return backOff(s, ec.message());
  }
  s.backoffMs = 0;
  // The policy is taken once, here, and kept by the connection for its life.
  std::shared_ptr<const ConnectionPolicy> policy;
  if (s.ctx->settings.policy) policy = s.ctx->settings.policy->policyForConnection();
  auto conn = std::make_shared<Connection>(std::move(socket), s.ctx, std::move(policy), s.ioScratch[io].get());
  conn->start();
  size_t cap = connectionCap(s.settings.descriptorReserve);
  while (s.ctx->table.open() > cap && makeRoom(s)) {
  }
  if (s.ctx->table.open() >= cap && !s.ctx->table.hasClosable()) {
    // Every connection's request is in a handler: accept again once one
    // has ended.
    s.paused = true;
    // Room may have come meanwhile, before anyone saw the pause.
    bool room = s.ctx->table.open() < cap || s.ctx->table.hasClosable();
    if (room && s.paused.exchange(false)) acceptNext(s);
    return;
  }
  acceptNext(s);
}

void acceptNext(Listener::State& s) {
  const size_t i = s.next++ % s.ios.size();
  s.acceptor->async_accept(*s.ios[i], [&s, i](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(s, i, ec, std::move(socket));
  });
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address, ConnectionSettings settings) {
  auto hp = splitListenAddress(address);
  if (!hp) return Error("listen tcp " + std::string(address) + ": " + hp.error().message);
  auto state = std::make_shared<State>(settings);
  state->address = std::string(address);
  auto resolved = resolveListenEndpoint(*state->ios[0], *hp, address);
  if (!resolved) return resolved.error();

  tcp::endpoint endpoint = *resolved;
  bool anyHost = hp->host.empty();
  auto& acceptor = *state->acceptor;
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && anyHost) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), hp->port);
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return listenError(address, "socket", ec);
  if (anyHost && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  ec = {};
  acceptor.bind(endpoint, ec);
  if (ec) return listenError(address, "bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, "listen", ec);
  auto bound = acceptor.local_endpoint(ec);
  state->port = ec ? 0 : bound.port();
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  stop();
  {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->serving; });
  }
  // The handlers in progress end first; then the I/O contexts go, with the
  // connections that still wait on them.
  s_->workers.join();
}

uint16_t Listener::port() const { return s_->port; }

size_t Listener::workerThreads() const { return s_->workers.threads(); }

size_t Listener::openConnections() const { return s_->ctx->table.size(); }

uint64_t Listener::bodyBudgetInUse() const { return s_->ctx->budget.inUse(); }

void Listener::drain() {
  State& s = *s_;
  bool onAcceptingThread = s.ios[0]->get_executor().running_in_this_thread();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.draining || s.stopped) return;
    s.draining = true;
    s.ctx->draining = true;
    if (!s.serving) {
      // No thread accepts: the acceptor is closed here.
      lock.unlock();
      closeAcceptor(s);
      return;
    }
    if (!onAcceptingThread) {
      asio::post(*s.ios[0], [&s] { closeAcceptor(s); });
      // The accepting thread closes it promptly; serve() ending closes it too.
      s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.acceptorClosed || !s.serving; });
    }
  }
  if (onAcceptingThread) closeAcceptor(s);
  s.ctx->table.drainAll();
}

void Listener::stop() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->stopped) return;
  s_->stopped = true;
  s_->cv.notify_all();
}

Status Listener::serve(Handler handler) {
  State& s = *s_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return Error("accept tcp " + s.address + ": listener stopped");
    if (s.serving) return Error("accept tcp " + s.address + ": already serving");
    s.serving = true;
  }
  s.ctx->handler = std::make_shared<const Handler>(std::move(handler));
  s.ctx->table.onRoom([&s] {
    // A connection ended or became idle: accepting goes on if it waited for
    // room; while draining, serve() looks whether any connection is left.
    // (Read first: every request passes here, on every I/O thread.)
    if (s.paused.load() && s.paused.exchange(false)) {
      asio::post(*s.ios[0], [&s] { acceptNext(s); });
    }
    if (s.draining) {
      std::lock_guard<std::mutex> lock(s.mu);
      ++s.roomChanges;
      s.cv.notify_all();
    }
  });
  s.guards.clear();
  for (auto& io : s.ios) {
    io->restart();
    s.guards.emplace_back(io->get_executor());
  }
  asio::post(*s.ios[0], [&s] { acceptNext(s); });

  std::vector<std::thread> threads;
  for (auto& io : s.ios) {
    threads.emplace_back([ioc = io.get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          // Nothing in the I/O handlers throws on purpose; keep serving.
          writeDiagnostic(std::string("I/O handler failed: ") + e.what());
        }
      }
    });
  }

  Status outcome = Status::ok();
  for (;;) {
    std::unique_lock<std::mutex> lock(s.mu);
    const uint64_t seen = s.roomChanges;
    if (s.stopped || s.failure) {
      outcome = s.failure ? *s.failure : Error("accept tcp " + s.address + ": listener stopped");
      break;
    }
    if (s.draining && s.acceptorClosed) {
      // The table's lock is never taken under mu (the table calls back
      // under its own lock and takes mu there).
      lock.unlock();
      if (s.ctx->table.size() == 0) break;
      lock.lock();
    }
    s.cv.wait(lock, [&] { return s.stopped || s.failure || s.roomChanges != seen; });
  }
  // Everything ends: the acceptor, the connections (handlers in progress see
  // their writes fail), then the I/O threads once nothing waits on them.
  asio::post(*s.ios[0], [&s] { closeAcceptor(s); });
  s.ctx->table.stopAll();
  s.guards.clear();
  for (auto& t : threads) t.join();
  s.ctx->table.onRoom(nullptr);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped = true;
    s.serving = false;
    s.cv.notify_all();
  }
  return outcome;
}

Status listenAndServe(std::string_view address, Handler handler, ConnectionSettings settings) {
  auto listener = Listener::listen(address, settings);
  if (!listener) return listener.error();
  return (*listener)->serve(std::move(handler));
}

}  // namespace lpa::http
