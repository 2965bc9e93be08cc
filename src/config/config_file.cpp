/*
 * Reads a whole file through POSIX calls and, separately, renders arbitrary bytes as quoted text.
 * A read opens the descriptor, appends chunks until the system reports the end, and turns a failed
 * call's errno into an Error naming the operation and the file. Quoting walks the bytes, decodes
 * anything above ASCII with utf8Sequence and picks an escape by code point. The two halves share
 * no state.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.h"

namespace lpa {
namespace {

// The system's reason in lower case at its start: "no such file or directory".
std::string reasonText(int err) {
  std::string r = std::strerror(err);
  // A capital followed by another capital is left alone, so "No such file" becomes "no such file"
  // but a reason opening with an acronym keeps its case.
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
  // Runs after a return value has been built, so close cannot disturb the errno that fileError is
  // given.
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
};

void appendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out.append(prefix);
  // The highest digit comes first: 0x1b with two digits gives '1' from the shift by 4, then 'b'.
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 0xF]);
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const std::size_t len = utf8Sequence(s, i, cp);
    if (len == 0) {
      // No valid sequence starts here, so this one byte is escaped, 0xff as \xff, and decoding
      // resumes at the next byte.
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    // C1 controls, line and paragraph separators and the byte order mark are
    // not shown as they are.
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      appendHex(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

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
    // A directory opens for reading without error, so its failure shows up here under "read".
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", fileName, errno);
    }
    // A short read is not the end of the file; a count of zero is.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace lpa
