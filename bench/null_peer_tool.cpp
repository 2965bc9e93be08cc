// A PostgreSQL wire-protocol peer that does nothing: it accepts every login
// without a password, answers Parse/Bind/Describe/Execute/Sync and simple
// queries at once with well-formed messages, and stores nothing. It stands in
// for the database when the adapter's own CPU cost per sample is measured.
//
//   null_peer_tool [--port N]    (0, the default, picks a free port)
//
// Prints "listening 127.0.0.1:<port>" on standard output once ready.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Parameter types that a real server describes for the adapter's insert:
// json, text, timestamptz, float8, int8.
const std::vector<uint32_t> kInsertTypes = {114, 25, 1184, 701, 20};

// Reads a big-endian number; the caller makes sure that four bytes are there. The casts to uint8_t
// keep bytes from 0x80 up from being sign-extended. The bytes 0, 0, 1, 0 give 256.
uint32_t be32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

// One client connection, served by one thread from start-up to close. Received bytes gather in
// in_, handle() turns each whole message into answers in out_, and flush() sends them. Peers share
// no changing state, so there are no locks.
class Peer {
 public:
  // Takes over the descriptor, which the destructor closes.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  void run() {
    if (!startup()) return;
    for (;;) {
      // Answer every whole message in the buffer, then send the answers in
      // one go before waiting for more.
      size_t pos = 0;
      // Five bytes are the smallest message: a type byte and a length that counts itself but not
      // the type. A Sync has length 4, so its body is empty and pos moves on by 5.
      while (in_.size() - pos >= 5) {
        const uint32_t len = be32(in_.data() + pos + 1);
        if (len < 4) return;
        // An incomplete message stays in the buffer until fill() brings the rest.
        if (in_.size() - pos < 1 + len) break;
        const char type = in_[pos];
        // This view points into in_, which must not change until handle() has returned; the erase
        // therefore waits until after the loop.
        std::string_view body(in_.data() + pos + 5, len - 4);
        pos += 1 + len;
        if (!handle(type, body)) {
          // Answers to earlier messages of the same batch still go out before the connection
          // closes.
          flush();
          return;
        }
      }
      in_.erase(0, pos);
      if (!flush()) return;
      if (!fill()) return;
    }
  }

 private:
  bool fill() {
    char buf[1 << 16];
    for (;;) {
      // Zero means that the client closed its side; that and errors other than an interruption
      // both end the connection.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }
  bool flush() {
    size_t off = 0;
    while (off < out_.size()) {
      // A send may take only part of the bytes, so off tracks the progress. MSG_NOSIGNAL matters
      // because a SIGPIPE from one closed client would end the process for all of them.
      ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    out_.clear();
    return true;
  }

  // Queues one message without sending it. The length includes its own four bytes, so ready()
  // queues Z, 0, 0, 0, 5, I.
  void msg(char type, std::string_view body = {}) {
    out_.push_back(type);
    put32(static_cast<uint32_t>(body.size() + 4));
    out_.append(body);
  }
  void put32(uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out_.append(b, 4);
  }
  void parameterStatus(std::string_view k, std::string_view v) {
    std::string b(k);
    b.push_back('\0');
    b.append(v);
    b.push_back('\0');
    msg('S', b);
  }
  // The status is fixed at idle, as no transaction state is kept.
  void ready() { msg('Z', "I"); }
  void complete(std::string_view tag) {
    std::string b(tag);
    b.push_back('\0');
    msg('C', b);
  }

  // The start-up packet (after any number of TLS/GSS requests, refused).
  bool startup() {
    for (;;) {
      while (in_.size() < 4)
        if (!fill()) return false;
      const uint32_t len = be32(in_.data());
      // A start-up packet has no type byte, only its length and a code, so 8 is the minimum. The
      // upper bound limits what is buffered for it.
      if (len < 8 || len > 10000) return false;
      while (in_.size() < len)
        if (!fill()) return false;
      const uint32_t code = be32(in_.data() + 4);
      in_.erase(0, len);
      if (code == 80877103 || code == 80877104) {  // SSLRequest, GSSENCRequest
        out_.clear();
        // The refusal is a single bare byte without a length, so it bypasses msg(). The client
        // then sends its next packet on the same connection, hence the loop.
        out_.push_back('N');
        if (!flush()) return false;
        continue;
      }
      if (code == 80877102) return false;  // CancelRequest: nothing to cancel
      break;
    }
    // The explicit length is needed because a view made from the literal alone would end at the
    // first zero byte.
    msg('R', std::string_view("\0\0\0\0", 4));  // AuthenticationOk
    parameterStatus("server_version", "15.0");
    parameterStatus("server_encoding", "UTF8");
    parameterStatus("client_encoding", "UTF8");
    parameterStatus("DateStyle", "ISO, MDY");
    parameterStatus("TimeZone", "UTC");
    parameterStatus("integer_datetimes", "on");
    parameterStatus("standard_conforming_strings", "on");
    msg('K', std::string_view("\0\0\0\1\0\0\0\1", 8));
    ready();
    return flush();
  }

  bool handle(char type, std::string_view body) {
    switch (type) {
      case 'Q': {  // simple query: one statement answered
        std::string_view q = body.substr(0, body.find('\0'));
        while (!q.empty() && (q.front() == ' ' || q.front() == '\n')) q.remove_prefix(1);
        if (q.empty() || q.starts_with("--")) {
          msg('I');  // EmptyQueryResponse
        } else {
          size_t sp = q.find_first_of(" ;");
          // The tag is the first word in upper case, so "begin; select 1" is answered with BEGIN
          // alone.
          std::string tag(q.substr(0, sp));
          for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          complete(tag);
        }
        ready();
        return true;
      }
      case 'P': {  // Parse: remember how many parameters the statement takes
        std::string name(body.substr(0, body.find('\0')));
        std::string_view rest = body.substr(name.size() + 1);
        std::string_view text = rest.substr(0, rest.find('\0'));
        int params = 0;
        // Keeps the highest placeholder number found, not how often placeholders occur: a text
        // with $1, $2 and $2 gives 2. Numbers up to 99 are looked for.
        for (int i = 1; i < 100; ++i) {
          std::string placeholder(1, '$');
          placeholder.append(std::to_string(i));
          if (text.find(placeholder) != std::string_view::npos) params = i;
        }
        statements_[name] = params;
        msg('1');
        return true;
      }
      case 'B':
        msg('2');
        return true;
      case 'D': {
        // A statement gets its parameter types and then NoData; a portal gets NoData only.
        if (!body.empty() && body[0] == 'S') {
          // The name runs from after the kind byte to the zero byte. For S, a, b, 0 the zero is at
          // 3, so two characters are taken.
          std::string name(body.substr(1, body.find('\0', 1) - 1));
          int n = statements_.count(name) ? statements_[name] : 0;
          std::string b;
          b.push_back(char(n >> 8));
          b.push_back(char(n));
          for (int i = 0; i < n; ++i) {
            // Five parameters are taken to mean the insert; with another count each parameter is
            // described as text (25).
            uint32_t oid = n == 5 ? kInsertTypes[i] : 25;
            char o[4] = {char(oid >> 24), char(oid >> 16), char(oid >> 8), char(oid)};
            b.append(o, 4);
          }
          msg('t', b);
        }
        msg('n');  // NoData: no rows from any statement here
        return true;
      }
      case 'E':
        // Every Execute reports one inserted row, whatever the statement was.
        complete("INSERT 0 1");
        return true;
      case 'S':
        ready();
        return true;
      case 'H':
        // Nothing to do for Flush, since run() sends the queued answers once the buffer holds no
        // more whole messages.
        return true;
      case 'C':
        msg('3');
        return true;
      case 'X':
        return false;
      default: {
        // An error body is a list of fields, each a letter and a zero-terminated text; the extra
        // zero byte ends the list.
        std::string e = "SERROR";
        e.push_back('\0');
        e += "C0A000";
        e.push_back('\0');
        e += "Munsupported message";
        e.push_back('\0');
        e.push_back('\0');
        msg('E', e);
        return true;
      }
    }
  }

  int fd_;
  // Bytes received but not yet handled, and answers not yet sent.
  std::string in_, out_;
  // Parameter counts by statement name, written by Parse and read by Describe.
  std::map<std::string, int> statements_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("null_peer_tool: listen");
    return 1;
  }
  // Reads the address back, because with port 0 the system chose the port during bind.
  socklen_t sl = sizeof sa;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &sl);
  std::printf("listening 127.0.0.1:%d\n", ntohs(sa.sin_port));
  // Output to a pipe is buffered and the accept loop does not end normally, so without this a
  // waiting parent would not see the port.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(ls, nullptr, nullptr);
    if (fd < 0) {
      // These errors concern one connection or a passing shortage of descriptors, so the tool
      // keeps accepting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      std::perror("null_peer_tool: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor is copied into the lambda because the loop variable is gone by the time the
    // thread uses it.
    std::thread([fd] { Peer(fd).run(); }).detach();
  }
}
