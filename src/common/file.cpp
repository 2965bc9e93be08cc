#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lpa {
namespace {

// The system's reason in lower case at its start: "no such file or directory".
std::string reasonText(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

Error fileError(std::string_view op, const std::string& name, int err) {
  return Error(std::string(op) + " " + name + ": " + reasonText(err));
}

// Closes the descriptor when it goes.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> readWholeFile(const std::string& fileName) {
  // A name with a NUL byte cannot reach the file system unchanged.
  if (fileName.find('\0') != std::string::npos) return fileError("open", fileName, EINVAL);
  FdOwner f;
  do {
    f.fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return fileError("open", fileName, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", fileName, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace lpa
