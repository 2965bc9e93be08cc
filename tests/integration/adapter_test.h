// Tests that run the adapter binary.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "integration/process_util.h"

namespace lpa::test {

// On a configuration file of its own.
struct AdapterTest : ::testing::Test {
  // Writes `yaml` to "<name>.yml" in the test directory, starts the adapter
  // on it and waits for the port it listens on.
  void launch(const std::string& name, const std::string& yaml, std::vector<std::string> env = {}) {
    configPath = ::testing::TempDir() + name + ".yml";
    proc = startAdapterOnConfig(configPath, yaml, std::move(env));
    ASSERT_NE(proc, nullptr);
    port = proc->waitForPort();
    ASSERT_NE(port, 0) << proc->stderrText();
  }
  // Kills the adapter, showing how it ended and what it wrote to stderr when
  // the test failed, and removes the configuration file.
  void TearDown() override {
    if (proc) {
      auto out = proc->kill();
      if (HasFailure()) std::cerr << "adapter: exit " << out.exitStatus << " signal " << out.signal << "\n" << out.err;
    }
    if (!configPath.empty()) ::unlink(configPath.c_str());
  }

  std::string configPath;
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
};

// The adapter with no configuration file, listening on a free loopback port.
class BareAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessSpec launch;
    launch.args = {"-web.listen-address", "127.0.0.1:0"};
    proc_ = Process::start(launch);
    ASSERT_TRUE(proc_);
    port_ = proc_->waitForPort();
    ASSERT_NE(port_, 0) << proc_->stderrText();
  }

  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
};

}  // namespace lpa::test
