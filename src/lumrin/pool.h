// A connection pool: hands out move-only leases that give the connection
// back (or destroy it when broken) in their destructor.
#pragma once

#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "lumrin/connection.h"

namespace lpa::lumrin {

class Pool;

class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  // Destroys the connection instead of giving it back.
  void discard() {
    if (conn_) conn_->markBroken();
  }

 private:
  friend class Pool;
  struct Impl;
  Lease(std::shared_ptr<Impl> owner, std::unique_ptr<Connection> c) : owner_(std::move(owner)), conn_(std::move(c)) {}
  std::shared_ptr<Impl> owner_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace lpa::lumrin
