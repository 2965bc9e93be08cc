// Collectors of the process's own figures, read from the operating system and
// the C library: the standard process metrics and the run-time statistics.
// The figures are read at most once a second and shared by the scrapes of
// that second, so a burst of scrapes costs one reading; a scrape never shows
// figures older than a second.
#pragma once

#include <memory>
#include <string>

#include "metrics/registry.h"

namespace lpa::metrics {

// The reading of the figures shared by the collectors made with it: the
// last one, and the boot time (read once: it does not change, and
// /proc/stat, with a line per CPU, is the dearest file a scrape would read).
class ProcessSampler;
std::shared_ptr<ProcessSampler> makeProcessSampler();

// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds. A figure that
// cannot be read is left out of that scrape.
std::shared_ptr<const Collector> makeProcessCollector(std::shared_ptr<ProcessSampler> sampler);

// <prefix>runtime_*: threads and heap figures of this process, named with
// the prefix of the adapter's own metrics.
std::shared_ptr<const Collector> makeRuntimeCollector(std::string prefix, std::shared_ptr<ProcessSampler> sampler);

}  // namespace lpa::metrics
