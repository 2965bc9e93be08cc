// A handler served over real HTTP on a loopback port, with standard error
// (where the log lines go) kept in a file for the checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "http/handler.h"
#include "http/listener.h"

namespace lpa::testing {

class HandlerServer {
 public:
  // Starts serving; check started() before use. `name` names the log file.
  HandlerServer(const std::string& name, http::Handler handler) {
    setupLogging();
    logPath_ = ::testing::TempDir() + name + "_log_" + std::to_string(::getpid());
    std::fflush(stderr);
    savedErr_ = ::dup(2);
    if (FILE* f = std::fopen(logPath_.c_str(), "w+")) {
      ::dup2(::fileno(f), 2);
      std::fclose(f);
    }
    auto l = http::Listener::listen("127.0.0.1:0");
    if (!l.isOk()) {
      error_ = l.error().message;
      return;
    }
    listener_ = std::move(*l);
    server_ = std::thread([this, h = std::move(handler)] { (void)listener_->serve(h); });
  }
  ~HandlerServer() {
    if (listener_) listener_->stop();
    if (server_.joinable()) server_.join();
    std::fflush(stderr);
    ::dup2(savedErr_, 2);
    ::close(savedErr_);
    std::remove(logPath_.c_str());
  }
  HandlerServer(const HandlerServer&) = delete;
  HandlerServer& operator=(const HandlerServer&) = delete;

  bool started() const { return listener_ != nullptr; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return listener_->port(); }

  // Everything logged so far.
  std::string logText() const {
    std::fflush(stderr);
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string logPath_;
  int savedErr_ = -1;
  std::string error_;
  std::unique_ptr<http::Listener> listener_;
  std::thread server_;
};

}  // namespace lpa::testing
