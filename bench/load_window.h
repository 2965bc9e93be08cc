// The measuring window the load drivers share: workers run from the start,
// but only what they finish inside the window counts, after a warm-up that
// fills pools and caches. The result line gives throughput and latency
// percentiles of the counted requests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lpa::bench {

// What every write driver is told: how many connections, how long to warm up
// and to measure (seconds), and how many series of how many labels a request
// carries.
struct LoadShape {
  int connections = 8;
  double duration = 10, warmup = 1;
  int series = 2000, labels = 10;

  // Takes `--connections`, `--duration`, `--warmup`, `--series` or
  // `--labels` with its value; false for any other flag.
  bool take(std::string_view flag, const std::string& value) {
    if (flag == "--connections")
      connections = std::stoi(value);
    else if (flag == "--duration")
      duration = std::stod(value);
    else if (flag == "--warmup")
      warmup = std::stod(value);
    else if (flag == "--series")
      series = std::stoi(value);
    else if (flag == "--labels")
      labels = std::stoi(value);
    else
      return false;
    return true;
  }
};

// The wall clock in milliseconds since the Unix epoch, for sample times.
inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LoadWindow {
 public:
  // Whether a request that starts now counts, and whether workers should stop.
  bool measuring() const { return measuring_.load(std::memory_order_relaxed); }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

  // A counted request and its latency, kept by the worker until it ends.
  void counted(std::vector<double>& mine, double ms) {
    requests_.fetch_add(1, std::memory_order_relaxed);
    mine.push_back(ms);
  }
  // A failed request; the first failure is shown with the result.
  void failed(const std::string& what) {
    errors_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    if (firstError_.empty()) firstError_ = what;
  }
  // A worker's latencies, handed over as it ends.
  void keep(const std::vector<double>& mine) {
    std::lock_guard lk(mu_);
    latencies_.insert(latencies_.end(), mine.begin(), mine.end());
  }

  // Waits out `warmup` seconds, counts for `duration` seconds, then stops
  // the workers and joins them.
  void run(double warmup, double duration, std::vector<std::thread>& workers) {
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    measuring_.store(true);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    stop_.store(true);
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& t : workers) t.join();
  }

  // Prints the result line for requests of `series` series each, and the
  // first error; the exit status: 0 when nothing failed.
  int report(int connections, int series, int labels) {
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double q) {
      return latencies_.empty() ? 0.0 : latencies_[static_cast<size_t>(q * static_cast<double>(latencies_.size() - 1))];
    };
    const uint64_t requests = requests_.load();
    const uint64_t errors = errors_.load();
    const uint64_t samples = requests * static_cast<uint64_t>(series);
    std::printf(
        "connections=%d series=%d labels=%d seconds=%.2f requests=%llu samples=%llu errors=%llu "
        "samples_per_sec=%.0f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
        connections, series, labels, seconds_, static_cast<unsigned long long>(requests),
        static_cast<unsigned long long>(samples), static_cast<unsigned long long>(errors),
        static_cast<double>(samples) / seconds_, pct(0.5), pct(0.9), pct(0.99),
        latencies_.empty() ? 0 : latencies_.back());
    if (!firstError_.empty()) std::fprintf(stderr, "first error: %s\n", firstError_.c_str());
    return errors == 0 ? 0 : 1;
  }

 private:
  std::atomic<bool> measuring_{false}, stop_{false};
  std::atomic<uint64_t> requests_{0}, errors_{0};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::string firstError_;
  double seconds_ = 0;
};

}  // namespace lpa::bench
