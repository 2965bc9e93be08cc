// A handler served over real HTTP on a loopback port, with standard error
// (where the log lines go) kept in a file for the checks.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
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

  // A client that announces 100 bytes of body to `path`, sends five, stops
  // writing and reads until the server closes the connection.
  void postCutShort(std::string_view path) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }

  // Waits up to two seconds for `text` to be logged.
  bool waitForLog(std::string_view text) const {
    for (int i = 0; i < 200; ++i) {
      if (logText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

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
