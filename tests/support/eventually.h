// Waiting in tests for something that another thread or process brings
// about: the condition polled until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace lpa::testing {

// Whether `holds()` becomes true within `within`, polled every 10 ms; once
// more at the end.
template <class Pred>
bool eventually(Pred holds, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holds();
}

}  // namespace lpa::testing
