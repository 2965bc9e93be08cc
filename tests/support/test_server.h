// A real HTTP server on 127.0.0.1 with an ephemeral port, serving one
// handler on a background thread for the life of the object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http/listener.h"

namespace lpa::test {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ConnectionSettings settings = {}) {
    auto l = http::Listener::listen("127.0.0.1:0", settings);
    if (!l) {
      ADD_FAILURE() << l.error().message;
      return;
    }
    listener_ = std::move(*l);
    port_ = listener_->port();
    thread_ = std::thread([this, h = std::move(handler)]() mutable { (void)listener_->serve(std::move(h)); });
  }
  ~TestServer() {
    if (listener_) listener_->stop();
    if (thread_.joinable()) thread_.join();
    listener_.reset();  // waits for the connection threads
  }
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<http::Listener> listener_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace lpa::test
