// A handler served by the test server, with standard error (where the log
// lines go) kept in a file for the checks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "http/handler.h"
#include "support/raw_http.h"
#include "support/test_server.h"

namespace lpa::testing {

// Sends standard error to a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& name)
      : path_(::testing::TempDir() + name + "_log_" + std::to_string(::getpid())) {
    setupLogging();
    std::fflush(stderr);
    saved_ = ::dup(2);
    if (FILE* f = std::fopen(path_.c_str(), "w+")) {
      ::dup2(::fileno(f), 2);
      std::fclose(f);
    }
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class HandlerServer {
 public:
  // Starts serving; check started() before use. `name` names the log file.
  HandlerServer(const std::string& name, http::Handler handler) : log_(name), server_(std::move(handler)) {}

  bool started() const { return server_.port() != 0; }
  uint16_t port() const { return server_.port(); }

  // A client that announces 100 bytes of body to `path`, sends five, stops
  // writing and reads until the server closes the connection.
  void postCutShort(std::string_view path) const {
    test::RawConnection c(port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort"));
    ::shutdown(c.fd(), SHUT_WR);
    while (c.readResponse()) {
    }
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
  std::string logText() const { return log_.text(); }

 private:
  StderrCapture log_;  // first: it outlives the server's last line
  test::TestServer server_;
};

}  // namespace lpa::testing
