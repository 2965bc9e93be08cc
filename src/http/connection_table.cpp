#include "http/connection_table.h"

#include "http/connection.h"

namespace lpa::http {

void ConnectionTable::unlist(List& list, std::optional<List::iterator>& pos) {
  if (!pos) return;
  list.erase(*pos);
  pos.reset();
}

void ConnectionTable::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  c->tablePos_ = all_.insert(all_.end(), c);
  ++open_;
  ++size_;
}

void ConnectionTable::remove(Connection& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c.tablePos_) return;
  unlist(all_, c.tablePos_);
  --size_;
  unlist(idle_, c.idlePos_);
  unlist(receiving_, c.receivingPos_);
  if (!c.taken_) --open_;
  if (onRoom_) onRoom_();
}

void ConnectionTable::markIdle(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c->tablePos_ || c->taken_) return;
  unlist(receiving_, c->receivingPos_);
  c->idlePos_ = idle_.insert(idle_.end(), c);
  if (onRoom_) onRoom_();
}

bool ConnectionTable::leaveIdle(Connection& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c.idlePos_) return false;
  unlist(idle_, c.idlePos_);
  return true;
}

void ConnectionTable::markReceiving(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c->tablePos_ || c->taken_ || c->receivingPos_) return;
  unlist(idle_, c->idlePos_);
  c->receivingPos_ = receiving_.insert(receiving_.end(), c);
  if (onRoom_) onRoom_();
}

bool ConnectionTable::leaveReceiving(Connection& c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!c.receivingPos_) return false;
  unlist(receiving_, c.receivingPos_);
  return true;
}

std::shared_ptr<Connection> ConnectionTable::takeForClosing() {
  std::lock_guard<std::mutex> lock(mu_);
  for (List* list : {&idle_, &receiving_}) {
    while (!list->empty()) {
      auto c = list->front().lock();
      list->pop_front();
      if (!c) continue;
      c->idlePos_.reset();
      c->receivingPos_.reset();
      if (!c->taken_) {
        c->taken_ = true;
        --open_;
      }
      return c;
    }
  }
  return nullptr;
}

bool ConnectionTable::hasClosable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !idle_.empty() || !receiving_.empty();
}

size_t ConnectionTable::open() const { return open_.load(); }

void ConnectionTable::stopAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : all_) {
    if (auto c = w.lock()) c->stop();
  }
}

void ConnectionTable::drainAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : all_) {
    if (auto c = w.lock()) c->drain();
  }
}

size_t ConnectionTable::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

void ConnectionTable::onRoom(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  onRoom_ = std::move(f);
}

}  // namespace lpa::http
