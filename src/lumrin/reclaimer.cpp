#include "lumrin/reclaimer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "lumrin/cancel.h"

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
    std::shared_ptr<CancelRequest> cancel;  // null: none sent (or looked at already)
    Clock::time_point cancelCheckAt;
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

  // Logs a cancel request that failed or has had no answer in time.
  static void checkCancel(Entry& e, Clock::time_point now) {
    if (!e.cancel) return;
    const int st = e.cancel->state.load();
    if (st == CancelRequest::sent) {
      e.cancel.reset();
    } else if (st == CancelRequest::failed) {
      logCancelFailure(Error(e.cancel->error));
      e.cancel.reset();
    } else if (now >= e.cancelCheckAt) {
      logCancelFailure(Error("error cancelling query: no answer from the server in time"));
      e.cancel.reset();
    }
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
        Drain d = drain(e.conn->pg(), e.emptyInARow);
        if (d == Drain::more && now >= e.giveUpAt) d = Drain::failed;
        if (d != Drain::more) {
          finish(e, d == Drain::finished);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        fds.push_back(pollfd{PQsocket(e.conn->pg()), POLLIN, 0});
        wakeAt = std::min(wakeAt, e.giveUpAt);
        if (e.cancel) wakeAt = std::min(wakeAt, e.cancelCheckAt);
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
  if (s_->wakeFd < 0) {
    s_->stopping = true;  // adopt() refuses; connections are closed as before
    return;
  }
  // The thread shares the state: it may outlive this object (see below).
  s_->thread = std::thread([st = s_] { st->run(); });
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
  e.cancel = startCancel(s_->settings.cancels, conn->pg());
  e.done = std::move(done);
  {
    std::lock_guard lk(s_->mu);
    if (s_->stopping) return Error("the reclaimer has stopped");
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
