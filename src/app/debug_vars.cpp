/*
 * Builds the diagnostics page afresh for each request, so the memory figures are those of that
 * moment. The body joins the command line, escaped as JSON strings, with one object that mixes the
 * C library's heap counters and figures read from /proc.
 */
#include "app/debug_vars.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "common/file.h"
#include "common/json.h"

namespace lpa {

namespace {

// A figure that cannot be read stays 0, and the page is still answered.
struct MemoryFigures {
  unsigned long long residentBytes = 0;
  unsigned long long virtualBytes = 0;
  unsigned long long threads = 0;
};

MemoryFigures readProcFigures() {
  MemoryFigures f;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  if (Result<std::string> text = readWholeFile("/proc/self/statm"); text.isOk()) {
    std::istringstream statm(text.value());
    unsigned long long size = 0, resident = 0;
    // The first two fields of statm count pages, so 2560 resident pages of 4096 bytes give
    // 10485760.
    if (statm >> size >> resident) {
      f.virtualBytes = size * static_cast<unsigned long long>(page);
      f.residentBytes = resident * static_cast<unsigned long long>(page);
    }
  }
  if (std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/task"), ::closedir); dir) {
    while (const dirent* e = ::readdir(dir.get())) {
      // Each thread has one entry named by its id; the test skips "." and "..".
      if (e->d_name[0] != '.') ++f.threads;
    }
  }
  return f;
}

std::string memstatsJson() {
  struct mallinfo2 mi = ::mallinfo2();
  MemoryFigures f = readProcFigures();
  char buf[512];
  // Eight numbers of at most 20 digits plus the keys stay well below 512 bytes, so n is also the
  // length written.
  int n = std::snprintf(buf, sizeof buf,
                        "{\"arena\":%zu,\"hblkhd\":%zu,\"uordblks\":%zu,\"fordblks\":%zu,\"keepcost\":%zu,"
                        "\"resident_bytes\":%llu,\"virtual_bytes\":%llu,\"threads\":%llu}",
                        mi.arena, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost, f.residentBytes, f.virtualBytes,
                        f.threads);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string debugVarsBody(const std::vector<std::string>& cmdline) {
  std::string out = "{\n\"cmdline\": [";
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += jsonString(cmdline[i]);
  }
  out += "],\n\"memstats\": ";
  out += memstatsJson();
  out += "\n}\n";
  return out;
}

http::Handler makeDebugVarsHandler(std::vector<std::string> cmdline) {
  // The handler owns its copy of the command line, as it outlives this call.
  return [cmdline = std::move(cmdline)](http::ResponseWriter& w, http::Request&) {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    (void)w.write(debugVarsBody(cmdline));
  };
}

}  // namespace lpa
