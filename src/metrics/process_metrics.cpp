#include "metrics/process_metrics.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/file.h"

namespace lpa::metrics {

namespace {

std::optional<std::string> readFile(const char* path) {
  Result<std::string> r = readWholeFile(path);
  if (!r.isOk()) return std::nullopt;
  return std::move(r).value();
}

void gauge(std::vector<MetricFamily>& out, std::string name, const char* help, double v,
           MetricType type = MetricType::gauge) {
  MetricFamily f{std::move(name), help, type, {}};
  Metric m;
  m.value = v;
  f.metrics.push_back(std::move(m));
  out.push_back(std::move(f));
}

// Fields of /proc/self/stat after the command name (which may hold spaces
// and parentheses, so parsing starts after the last ')'). fields[0] is the
// state, field 3 of the stat(5) numbering.
std::optional<std::vector<std::string>> statFields() {
  auto s = readFile("/proc/self/stat");
  if (!s) return std::nullopt;
  const auto close = s->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(s->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 22) return std::nullopt;
  return fields;
}

std::optional<double> number(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The boot time as the wall clock less the time since boot.
std::optional<double> bootTimeFromClocks() {
  timespec now{}, sinceBoot{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
  return std::floor(static_cast<double>(now.tv_sec - sinceBoot.tv_sec) +
                    static_cast<double>(now.tv_nsec - sinceBoot.tv_nsec) / 1e9);
}

// The boot time from /proc/stat; where that is hidden (a service whose
// /proc shows its own processes only), from the clocks.
std::optional<double> readBootTime() {
  if (auto s = readFile("/proc/stat")) {
    std::istringstream in(*s);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) return number(line.substr(6));
    }
  }
  return bootTimeFromClocks();
}

std::optional<double> openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the descriptor of the directory listing itself
}

// The figures that the operating system and the C library give about the
// process, as read at one moment.
struct ProcessSample {
  std::optional<double> cpuSeconds, virtualBytes, residentBytes, startTime, threads, openFds;
  struct mallinfo2 heap {};
};

ProcessSample takeSample(std::optional<double> bootTime) {
  ProcessSample p;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (auto f = statFields(); f && ticks > 0) {
    // stat(5) fields 14 utime, 15 stime, 20 num_threads, 22 starttime,
    // 23 vsize, 24 rss.
    auto utime = number((*f)[11]), stime = number((*f)[12]);
    auto start = number((*f)[19]), rss = number((*f)[21]);
    if (utime && stime) p.cpuSeconds = (*utime + *stime) / ticks;
    p.virtualBytes = number((*f)[20]);
    if (rss && pageSize > 0) p.residentBytes = *rss * pageSize;
    if (bootTime && start) p.startTime = *bootTime + *start / ticks;
    p.threads = number((*f)[17]);
  }
  p.openFds = openFds();
  p.heap = mallinfo2();
  return p;
}

// Reading the figures is dear and contended across threads: the
// descriptor count lists /proc/self/fd, the stat file walks every thread,
// and mallinfo2 walks every heap arena under its lock, stalling the
// allocations of every thread meanwhile. A burst of scrapes (many
// scrapers, or one that retries) therefore shares one reading per
// interval; one scraper at a usual interval reads afresh each time.
constexpr auto kSampleMaxAge = std::chrono::seconds(1);

}  // namespace

class ProcessSampler {
 public:
  ProcessSampler() : bootTime_(readBootTime()) {}

  // The process's figures, no older than kSampleMaxAge. Concurrent scrapes
  // that find the sample stale wait for the one reading in progress
  // instead of reading beside it.
  ProcessSample current() {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!last_ || now - takenAt_ >= kSampleMaxAge) {
      last_ = takeSample(bootTime_);
      takenAt_ = now;
    }
    return *last_;
  }

 private:
  const std::optional<double> bootTime_;
  std::mutex mu_;
  std::optional<ProcessSample> last_;
  std::chrono::steady_clock::time_point takenAt_;
};

namespace {

std::optional<double> softLimit(int resource) {
  rlimit rl{};
  if (getrlimit(resource, &rl) != 0) return std::nullopt;
  // An unlimited value is reported as the largest limit (RLIM_INFINITY), as
  // the usual clients do.
  return static_cast<double>(rl.rlim_cur);
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::shared_ptr<ProcessSampler> sampler) : sampler_(std::move(sampler)) {}

  std::vector<std::string> describe() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  Status collect(std::vector<MetricFamily>& out) const override {
    const ProcessSample p = sampler_->current();
    if (p.cpuSeconds)
      gauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", *p.cpuSeconds,
            MetricType::counter);
    if (p.virtualBytes) gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", *p.virtualBytes);
    if (p.residentBytes)
      gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", *p.residentBytes);
    if (p.startTime)
      gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", *p.startTime);
    if (p.openFds) gauge(out, "process_open_fds", "Number of open file descriptors.", *p.openFds);
    if (auto n = softLimit(RLIMIT_NOFILE))
      gauge(out, "process_max_fds", "Maximum number of open file descriptors.", *n);
    if (auto n = softLimit(RLIMIT_AS))
      gauge(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", *n);
    return {};
  }

 private:
  std::shared_ptr<ProcessSampler> sampler_;
};

class RuntimeCollector final : public Collector {
 public:
  RuntimeCollector(std::string prefix, std::shared_ptr<ProcessSampler> sampler)
      : p_(std::move(prefix)), sampler_(std::move(sampler)) {}

  std::vector<std::string> describe() const override {
    return {p_ + "runtime_threads", p_ + "runtime_heap_in_use_bytes", p_ + "runtime_heap_free_bytes",
            p_ + "runtime_heap_mmap_bytes", p_ + "runtime_heap_system_bytes"};
  }

  Status collect(std::vector<MetricFamily>& out) const override {
    const ProcessSample p = sampler_->current();
    if (p.threads) gauge(out, p_ + "runtime_threads", "Number of threads of the process.", *p.threads);
    const struct mallinfo2& mi = p.heap;
    gauge(out, p_ + "runtime_heap_in_use_bytes", "Bytes of heap memory in allocated blocks, mmap-ed blocks included.",
          static_cast<double>(mi.uordblks + mi.hblkhd));
    gauge(out, p_ + "runtime_heap_free_bytes", "Bytes of heap memory held by the allocator in free blocks.",
          static_cast<double>(mi.fordblks));
    gauge(out, p_ + "runtime_heap_mmap_bytes", "Bytes of heap memory in blocks allocated with mmap.",
          static_cast<double>(mi.hblkhd));
    gauge(out, p_ + "runtime_heap_system_bytes",
          "Bytes of heap memory obtained from the system, mmap-ed blocks included.",
          static_cast<double>(mi.arena + mi.hblkhd));
    return {};
  }

 private:
  std::string p_;
  std::shared_ptr<ProcessSampler> sampler_;
};

}  // namespace

std::shared_ptr<ProcessSampler> makeProcessSampler() { return std::make_shared<ProcessSampler>(); }

std::shared_ptr<const Collector> makeProcessCollector(std::shared_ptr<ProcessSampler> sampler) {
  return std::make_shared<ProcessCollector>(std::move(sampler));
}
std::shared_ptr<const Collector> makeRuntimeCollector(std::string prefix, std::shared_ptr<ProcessSampler> sampler) {
  return std::make_shared<RuntimeCollector>(std::move(prefix), std::move(sampler));
}

}  // namespace lpa::metrics
