/*
 * Each note is assembled whole and handed to descriptor 2 in one write call, rather than piece by
 * piece.
 */
#include "http/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace lpa::http {

void writeDiagnostic(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  ssize_t rc;
  // Only an interrupted call is repeated; another failure drops the note.
  do {
    rc = ::write(2, line.data(), line.size());
  } while (rc < 0 && errno == EINTR);
}

}  // namespace lpa::http
