#include "lumrin/reclaimer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lumrin/cancel.h"
#include "lumrin/tls.h"

namespace lpa::lumrin {

namespace {

// Results in a row without a command's end that are taken as a connection
// the client library has lost track of.
constexpr int kMaxEmptyResults = 8;

enum class Drain { more, finished, failed };

// Reads what the server has sent and drops it; finished when the server is
// at ReadyForQuery, idle, with nothing left to read. Never blocks: results
// are taken only while the client library holds them whole.
Drain drain(PGconn* pg, int& emptyInARow) {
  if (PQstatus(pg) != CONNECTION_OK) return Drain::failed;
  if (PQflush(pg) < 0) return Drain::failed;
  if (PQconsumeInput(pg) != 1) return Drain::failed;
  for (;;) {
    if (PQisBusy(pg)) return Drain::more;
    PGresult* r = PQgetResult(pg);
    if (r) {
      const ExecStatusType st = PQresultStatus(r);
      PQclear(r);
      emptyInARow = 0;
      // A COPY would never end by itself; nothing the pools send starts one.
      if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) return Drain::failed;
      continue;
    }
    // The end of one command's results; in pipeline mode more commands may
    // follow, up to the Sync's answer, after which pipeline mode can be left.
    if (++emptyInARow > kMaxEmptyResults) return Drain::failed;
    if (PQpipelineStatus(pg) != PQ_PIPELINE_OFF && PQexitPipelineMode(pg) != 1) continue;
    if (PQstatus(pg) != CONNECTION_OK) return Drain::failed;
    return PQtransactionStatus(pg) == PQTRANS_IDLE ? Drain::finished : Drain::failed;
  }
}

}  // namespace

struct Reclaimer::State {
  struct Entry {
    std::unique_ptr<Connection> conn;
    Done done;
    Clock::time_point giveUpAt;
    std::shared_ptr<CancelRequest> cancel;  // null: nothing ran, none sent
    Clock::time_point cancelCheckAt;
    bool cancelLogged = false;
    bool drained = false;  // at ReadyForQuery; waits for its cancel to end
    int emptyInARow = 0;
  };

  ReclaimerSettings settings;
  int wakeFd = -1;
  mutable std::mutex mu;
  std::vector<Entry> incoming;  // under mu
  size_t count = 0;             // under mu: incoming and live
  bool stopping = false;        // under mu
  std::thread thread;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // Logs a cancel request that failed or has had no answer in time, once.
  static void checkCancel(Entry& e, Clock::time_point now) {
    if (!e.cancel || e.cancelLogged) return;
    const int st = e.cancel->state.load();
    if (st == CancelRequest::failed) {
      logCancelFailure(Error(e.cancel->error));
      e.cancelLogged = true;
    } else if (st == CancelRequest::pending && now >= e.cancelCheckAt) {
      logCancelFailure(Error("error cancelling query: no answer from the server in time"));
      e.cancelLogged = true;
    }
  }

  // What becomes of a connection at ReadyForQuery: back to its pool once
  // its cancel request has ended (a request still on its way could cancel
  // the next command instead); closed, idle, when the request has not ended
  // in time.
  enum class Verdict { wait, reuse, close };
  static Verdict afterDrain(const Entry& e, Clock::time_point now) {
    if (!e.cancel || e.cancel->state.load() != CancelRequest::pending) return Verdict::reuse;
    return now >= e.cancelCheckAt ? Verdict::close : Verdict::wait;
  }

  void finish(Entry& e, bool clean) {
    std::unique_ptr<Connection> back;
    if (clean) {
      e.conn->clearAbandoned();
      e.conn->touch();
      back = std::move(e.conn);
    } else {
      e.conn->closeWithoutCancel();
      e.conn.reset();
    }
    {
      std::lock_guard lk(mu);
      --count;
    }
    if (e.done) e.done(std::move(back));
  }

  void run() {
    std::vector<Entry> live;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (stopping) break;
        for (auto& e : incoming) live.push_back(std::move(e));
        incoming.clear();
      }
      const auto now = Clock::now();
      auto wakeAt = now + std::chrono::minutes(1);
      fds.assign(1, pollfd{wakeFd, POLLIN, 0});
      for (size_t i = 0; i < live.size();) {
        Entry& e = live[i];
        checkCancel(e, now);
        if (!e.drained) {
          Drain d = drain(e.conn->pg(), e.emptyInARow);
          if (d == Drain::more && now >= e.giveUpAt) d = Drain::failed;
          e.drained = d == Drain::finished;
          if (d == Drain::failed) {
            finish(e, false);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
          }
        }
        if (e.drained) {
          const Verdict v = afterDrain(e, now);
          if (v != Verdict::wait) {
            finish(e, v == Verdict::reuse);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
          }
          wakeAt = std::min(wakeAt, e.cancelCheckAt);  // or when the request ends (it wakes the thread)
          ++i;
          continue;
        }
        fds.push_back(pollfd{PQsocket(e.conn->pg()), POLLIN, 0});
        wakeAt = std::min(wakeAt, e.giveUpAt);
        if (e.cancel && !e.cancelLogged) wakeAt = std::min(wakeAt, e.cancelCheckAt);
        ++i;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
      // Rounded up, so that a wait never ends just before the time it serves.
      const int timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60'000));
      if (::poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN)) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &n, sizeof n);
      }
    }
    // Stopped: what is left is closed.
    std::vector<Entry> rest;
    {
      std::lock_guard lk(mu);
      rest.swap(incoming);
    }
    for (auto& e : rest) live.push_back(std::move(e));
    for (auto& e : live) finish(e, false);
  }
};

Reclaimer::Reclaimer(ReclaimerSettings settings) : s_(std::make_shared<State>()) {
  s_->settings = std::move(settings);
  s_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // adopt() refuses without it; connections are closed as before.
  if (s_->wakeFd < 0) s_->stopping = true;
}

Reclaimer::~Reclaimer() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
  }
  if (s_->thread.joinable()) {
    s_->wake();
    if (s_->thread.get_id() == std::this_thread::get_id()) {
      // Let go of by a Done callback: the thread ends by itself after it.
      s_->thread.detach();
      return;
    }
    s_->thread.join();
  }
}

Status Reclaimer::adopt(std::unique_ptr<Connection>& conn, Done done) {
  if (!conn || !conn->pg()) return Error("no connection to reclaim");
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return Error("the reclaimer has stopped");
  }
  State::Entry e;
  const auto now = Clock::now();
  e.giveUpAt = now + s_->settings.limit;
  e.cancelCheckAt = now + s_->settings.cancelLimit;
  e.cancel = startCancel(s_->settings.cancels, conn->pg(), [w = std::weak_ptr<State>(s_)] {
    if (auto st = w.lock()) st->wake();
  });
  e.done = std::move(done);
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return Error("the reclaimer has stopped");
    // The thread starts with the first connection, so that a process makes
    // its threads only once its start-up is done. It shares the state: it
    // may outlive this object (see the destructor).
    if (!s_->thread.joinable()) {
      try {
        s_->thread = std::thread([st = s_]() mutable {
          st->run();
          // The last of the state may close connections over TLS; the
          // crypto library's state goes after it (the thread may be
          // detached, ending while the process exits).
          st.reset();
          releaseThreadCryptoState();
        });
      } catch (const std::system_error& err) {
        return Error(std::string("cannot start the reclaimer: ") + err.what());
      }
    }
    e.conn = std::move(conn);
    s_->incoming.push_back(std::move(e));
    ++s_->count;
  }
  s_->wake();
  return Status::ok();
}

size_t Reclaimer::held() const {
  std::lock_guard lk(s_->mu);
  return s_->count;
}

}  // namespace lpa::lumrin
