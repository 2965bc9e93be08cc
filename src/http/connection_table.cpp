#include "http/connection_table.h"

#include "http/connection.h"

namespace lpa::http {

void ConnectionTable::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  c->tablePos_ = all_.insert(all_.end(), c);
  ++open_;
}

void ConnectionTable::remove(Connection& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!c.tablePos_) return;
    all_.erase(*c.tablePos_);
    c.tablePos_.reset();
    if (c.idlePos_) {
      idle_.erase(*c.idlePos_);
      c.idlePos_.reset();
    }
    if (!c.taken_) --open_;
    if (onRoom_) onRoom_();
  }
}

void ConnectionTable::markIdle(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c->tablePos_ || c->taken_) return;
  c->idlePos_ = idle_.insert(idle_.end(), c);
  if (onRoom_) onRoom_();
}

void ConnectionTable::onRoom(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  onRoom_ = std::move(f);
}

bool ConnectionTable::leaveIdle(Connection& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c.idlePos_) return false;
  idle_.erase(*c.idlePos_);
  c.idlePos_.reset();
  return true;
}

std::shared_ptr<Connection> ConnectionTable::takeOldestIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  while (!idle_.empty()) {
    auto c = idle_.front().lock();
    idle_.pop_front();
    if (!c) continue;
    c->idlePos_.reset();
    if (!c->taken_) {
      c->taken_ = true;
      --open_;
    }
    return c;
  }
  return nullptr;
}

bool ConnectionTable::hasIdle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !idle_.empty();
}

size_t ConnectionTable::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

void ConnectionTable::stopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : all_) {
    if (auto c = w.lock()) c->stop();
  }
}

}  // namespace lpa::http
