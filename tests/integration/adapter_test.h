// A test that runs the adapter binary on a configuration file of its own.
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

}  // namespace lpa::test
