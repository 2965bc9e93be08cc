/*
 * Keeps count of a listener's connections and picks the one to close when room is needed. A
 * connection is added once, then moves between idle, receiving and neither as requests come and
 * go, without the lock, until it is removed. takeForClosing competes with those moves through
 * compare-and-swap on the same atomic, and none of them leads back from taken or gone. Both
 * becoming closable and leaving the table run the room hook.
 */
#include "http/connection_table.h"

#include "http/connection.h"

namespace lpa::http {

namespace {

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

bool ConnectionTable::move(Connection& c, Listing from, Listing to) {
  return c.listing_.compare_exchange_strong(from, to, std::memory_order_relaxed);
}

void ConnectionTable::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  // A list iterator stays valid while other entries come and go, so remove can erase this one
  // without a search.
  c->tablePos_ = all_.insert(all_.end(), Entry{c, c.get()});
  c->listing_.store(Listing::none, std::memory_order_relaxed);
  ++open_;
  ++size_;
}

void ConnectionTable::remove(Connection& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c.tablePos_) return;
  all_.erase(*c.tablePos_);
  c.tablePos_.reset();
  --size_;
  // A taken connection was already subtracted from open_ by takeForClosing. With 3 open, a take
  // gives open 2 and size 3; its removal then gives size 2 and leaves open at 2.
  if (c.listing_.exchange(Listing::gone, std::memory_order_relaxed) != Listing::taken) --open_;
  // Under the lock: a connection may go on any thread, also while the
  // listener sets the hook again.
  room();
}

void ConnectionTable::markIdle(const std::shared_ptr<Connection>& c) {
  Listing now = c->listing_.load(std::memory_order_relaxed);
  c->listedSince_.store(nowTicks(), std::memory_order_relaxed);
  // A failed exchange reloads `now`, so the check runs again and a take that came in between is
  // not overwritten.
  do {
    if (now == Listing::taken || now == Listing::gone) return;
  } while (!c->listing_.compare_exchange_weak(now, Listing::idle, std::memory_order_relaxed));
  room();
}

bool ConnectionTable::leaveIdle(Connection& c) { return move(c, Listing::idle, Listing::none); }

void ConnectionTable::markReceiving(const std::shared_ptr<Connection>& c) {
  Listing now = c->listing_.load(std::memory_order_relaxed);
  // A connection already receiving keeps its first time: its age counts from the start of the
  // request, so further bytes do not make a slow sender look younger.
  if (now == Listing::receiving || now == Listing::taken || now == Listing::gone) return;
  c->listedSince_.store(nowTicks(), std::memory_order_relaxed);
  do {
    if (now == Listing::receiving || now == Listing::taken || now == Listing::gone) return;
  } while (!c->listing_.compare_exchange_weak(now, Listing::receiving, std::memory_order_relaxed));
  room();
}

bool ConnectionTable::leaveReceiving(Connection& c) { return move(c, Listing::receiving, Listing::none); }

std::shared_ptr<Connection> ConnectionTable::takeForClosing() {
  std::lock_guard<std::mutex> lock(mu_);
  for (;;) {
    // The oldest idle one, else the oldest receiving one. The newest come
    // first: a connection just accepted is looked at before it has begun to
    // wait for its first request.
    Connection* idle = nullptr;
    Connection* receiving = nullptr;
    int64_t idleSince = 0, receivingSince = 0;
    for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
      Connection* c = it->raw;
      const Listing l = c->listing_.load(std::memory_order_relaxed);
      if (l != Listing::idle && l != Listing::receiving) continue;
      const int64_t since = c->listedSince_.load(std::memory_order_relaxed);
      // With `<=` on a walk from newest to oldest, a tie goes to the older connection: of two idle
      // since the same tick, the one added first is picked.
      if (l == Listing::idle && (idle == nullptr || since <= idleSince)) {
        idle = c;
        idleSince = since;
      } else if (l == Listing::receiving && (receiving == nullptr || since <= receivingSince)) {
        receiving = c;
        receivingSince = since;
      }
    }
    Connection* pick = idle != nullptr ? idle : receiving;
    if (pick == nullptr) return nullptr;
    auto c = pick->tablePos_.value()->weak.lock();
    if (!c) {
      // Going: it is no candidate (its removal, waiting for the lock,
      // still counts it out).
      pick->listing_.store(Listing::gone, std::memory_order_relaxed);
      continue;
    }
    if (move(*c, idle != nullptr ? Listing::idle : Listing::receiving, Listing::taken)) {
      --open_;
      return c;
    }
    // The pick moved on meanwhile (a request came, or was dispatched): look again.
  }
}

bool ConnectionTable::hasClosable() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : all_) {
    const Listing l = e.raw->listing_.load(std::memory_order_relaxed);
    if (l == Listing::idle || l == Listing::receiving) return true;
  }
  return false;
}

size_t ConnectionTable::open() const { return open_.load(); }

void ConnectionTable::stopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : all_) {
    // Runs with the lock held, and the mutex is not recursive: stop() must not call remove() on
    // this thread.
    if (auto c = e.weak.lock()) c->stop();
  }
}

void ConnectionTable::drainAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : all_) {
    if (auto c = e.weak.lock()) c->drain();
  }
}

size_t ConnectionTable::size() const { return size_.load(); }

void ConnectionTable::onRoom(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  onRoom_ = std::move(f);
}

}  // namespace lpa::http
