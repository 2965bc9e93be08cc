/*
 * Relays PostgreSQL connections between clients and one target server, and on request refuses,
 * drops, stalls or alters them. A single io thread does all socket work and owns the fault
 * settings; the public setters run their change on that thread and wait for it. Bytes read from
 * one side are collected in a Pipe, cut into protocol messages, changed where needed, queued and
 * written to the other side. Client statements also have two SQL constructs rewritten on the way.
 * Once encryption is agreed, bytes pass through unparsed.
 */
#include "integration/pg/proxy.h"

#include <fcntl.h>

#include <array>
#include <boost/asio.hpp>
#include <cctype>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

namespace lpa::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The three request codes stand where a start-up message has its protocol version. Their upper 16
// bits are 1234, so the test for major version 3 in fromClient() cannot take one of them for a
// start-up message.
constexpr std::uint32_t kSslRequestCode = 80877103;
constexpr std::uint32_t kGssRequestCode = 80877104;
constexpr std::uint32_t kCancelRequestCode = 80877102;
constexpr std::uint32_t kMaxStartupLength = 10000;
// Sent in place of the client's portal name to make the server itself raise an error. faultError()
// looks for this name in the reply, so clients must not use it for a portal of their own.
constexpr char kFaultPortal[] = "lpa_proxy_fault";
constexpr std::size_t kReadAhead = 256 * 1024;  // queued bytes that pause reading
constexpr std::size_t kMaxTexts = 10000;

// Each char goes through uint8_t first, because a negative char would otherwise be sign-extended
// and spoil the higher bytes.
std::uint32_t be32(const char* p) {
  return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
         (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
}

void putBe32(std::string& s, std::uint32_t v) {
  s.push_back(char(v >> 24));
  s.push_back(char(v >> 16));
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}

// A typed message: type byte, length (itself included), body.
std::string message(char type, std::string_view body) {
  std::string m;
  m.reserve(5 + body.size());
  m.push_back(type);
  // The length counts its own four bytes but not the type byte: a body of 5 bytes gives length 9
  // and a message of 10 bytes.
  putBe32(m, std::uint32_t(body.size() + 4));
  m.append(body);
  return m;
}

// The NUL-terminated string at `pos` of `body`; nullopt when unterminated.
std::optional<std::string_view> cstring(std::string_view body, std::size_t pos) {
  // substr() below would throw for a start past the end. A position exactly at the end passes this
  // check and then finds no NUL, so it gives nullopt as well.
  if (pos > body.size()) return std::nullopt;
  std::size_t end = body.find('\0', pos);
  if (end == std::string_view::npos) return std::nullopt;
  return body.substr(pos, end - pos);
}

bool identStart(char c) {
  // Bytes from 0x80 up count as letters, so an identifier with UTF-8 characters is read as one
  // word.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool identChar(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool operatorChar(char c) {
  return c != '\0' && std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos;
}

// Only `a` is folded; `lower` must already be in lower case.
bool equalsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
  }
  return true;
}

// The index just past the single-quoted literal opening at `i` (doubled
// quotes inside, and backslash escapes when `backslashes`), or npos when it
// does not end.
std::size_t literalEnd(std::string_view s, std::size_t i, bool backslashes) {
  // For 'it''s' opening at 0 the result is 7. For 'a\'b' it is 6 with backslash escapes, and 4
  // without them, because the quote after the backslash then closes the literal.
  std::size_t j = i + 1;
  while (j < s.size()) {
    if (backslashes && s[j] == '\\') {
      // This can step past the end when the text stops after a backslash; the loop then ends and
      // the literal counts as unterminated.
      j += 2;
    } else if (s[j] == '\'') {
      if (j + 1 < s.size() && s[j + 1] == '\'') {
        j += 2;
      } else {
        return j + 1;
      }
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// Start of the qualifier chain ("m." or "\"M\".") that ends `out`.
std::size_t qualifierStart(const std::string& out) {
  // With out = "SELECT s.m." the result is 7, the index of "s". Without a trailing dot it is
  // out.size(), which gives an empty qualifier.
  std::size_t q = out.size();
  while (q > 0 && out[q - 1] == '.') {
    std::size_t p = q - 1;
    if (p > 0 && out[p - 1] == '"') {
      // The search starts at p - 2 to skip the closing quote at p - 1 and find the opening one.
      std::size_t open = p >= 2 ? out.rfind('"', p - 2) : std::string::npos;
      if (open == std::string::npos) break;
      p = open;
    } else {
      while (p > 0 && identChar(out[p - 1])) --p;
    }
    if (p == q - 1) break;
    q = p;
  }
  return q;
}

}  // namespace

// Rewrites a match against a literal pattern into a match on the whole text, and labels['k'] into
// (labels->>'k'). Literals, quoted identifiers, comments and dollar-quoted text are copied as
// units, so nothing inside them is taken for SQL. If neither construct occurs the result equals
// the input, which callers use to forward the original message untouched.
std::string rewriteStatement(std::string_view s, bool backslashLiterals) {
  std::string out;
  out.reserve(s.size() + 16);
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto copyTo = [&](std::size_t j) {
    // An unterminated literal arrives here as npos and is copied to the end of the text, which
    // leaves any complaint about it to the server.
    if (j == std::string_view::npos || j > n) j = n;
    out.append(s.substr(i, j - i));
    i = j;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\'') {
      copyTo(literalEnd(s, i, backslashLiterals));
    } else if ((c == '~' || (c == '!' && i + 1 < n && s[i + 1] == '~')) && (out.empty() || !operatorChar(out.back()))) {
      // A whole-text match: ~ or !~ alone, followed by a literal pattern.
      const std::size_t op = c == '~' ? 1 : 2;
      std::size_t k = i + op;
      // In a longer operator such as ~~ or ~* the first part is copied and the rest is left for
      // the next round. There the check on out.back() keeps the second ~ of ~~ from being taken
      // for a match operator of its own.
      if (k < n && operatorChar(s[k])) {
        copyTo(k);
        continue;
      }
      while (k < n && space(s[k])) ++k;
      bool escapes = backslashLiterals;
      std::size_t lit = k;
      // k stays on the E while lit moves to the quote, so the prefix is copied along with the
      // pattern.
      if (lit + 1 < n && (s[lit] == 'E' || s[lit] == 'e') && s[lit + 1] == '\'') {
        escapes = true;
        ++lit;
      }
      std::size_t e = lit < n && s[lit] == '\'' ? literalEnd(s, lit, escapes) : std::string_view::npos;
      // The right side is not a complete literal, for instance a parameter or a column, so only
      // the operator is copied and the scan continues after it.
      if (e == std::string_view::npos) {
        copyTo(i + op);
        continue;
      }
      // x ~ 'a|b' becomes x ~ ('^(?:' || 'a|b' || ')$'). Without the group, ^ would belong only to
      // the first alternative and $ only to the last.
      out.append(s.substr(i, op)).append(" ('^(?:' || ").append(s.substr(k, e - k)).append(" || ')$')");
      i = e;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < n) {
        if (s[j] == '"') {
          if (j + 1 < n && s[j + 1] == '"') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copyTo(j);
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      std::size_t j = s.find('\n', i);
      copyTo(j == std::string_view::npos ? n : j + 1);
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t j = s.find("*/", i + 2);
      copyTo(j == std::string_view::npos ? n : j + 2);
    } else if (c == '$' && (i == 0 || !identChar(s[i - 1]))) {
      // $tag$ ... $tag$ (a tag does not start with a digit).
      std::size_t j = i + 1;
      while (j < n && identChar(s[j]) && s[j] != '$') ++j;
      // For a parameter such as $1 no second dollar sign follows, so just the "$" is copied. In
      // $a$x$a$ the tag is "$a$", it is found again at 4, and the text up to 7 is copied as one
      // unit.
      if (j < n && s[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
        std::string_view tag = s.substr(i, j - i + 1);
        std::size_t e = s.find(tag, j + 1);
        copyTo(e == std::string_view::npos ? n : e + tag.size());
      } else {
        copyTo(i + 1);
      }
    } else if (identStart(c)) {
      // The whole word is taken at once, so a name that merely ends in "labels" is not mistaken
      // for the column.
      std::size_t j = i;
      while (j < n && identChar(s[j])) ++j;
      std::string_view id = s.substr(i, j - i);
      if (j < n && s[j] == '\'' && equalsLower(id, "e")) {
        copyTo(literalEnd(s, j, true));  // E'...': backslash escapes always
        continue;
      }
      // For m.labels['job'] the output becomes (m.labels->>'job'). If a step below does not match,
      // such as a missing bracket or a key that is not a literal, control falls through to
      // copyTo(j), which copies only the word.
      if (equalsLower(id, "labels")) {
        std::size_t k = j;
        while (k < n && space(s[k])) ++k;
        if (k < n && s[k] == '[') {
          ++k;
          while (k < n && space(s[k])) ++k;
          if (k < n && s[k] == '\'') {
            std::size_t e = literalEnd(s, k, backslashLiterals);
            if (e != std::string_view::npos) {
              std::size_t m = e;
              while (m < n && space(s[m])) ++m;
              if (m < n && s[m] == ']') {
                // The qualifier has already been written to `out`, so it is cut off again and
                // placed inside the parenthesis.
                std::size_t q = qualifierStart(out);
                std::string qual = out.substr(q);
                out.resize(q);
                // The parentheses keep the grouping: 'x' || labels->>'a' would be read as ('x' ||
                // labels)->>'a'.
                out.append("(").append(qual).append(id).append("->>");
                out.append(s.substr(k, e - k)).append(")");
                i = m + 1;
                continue;
              }
            }
          }
        }
      }
      copyTo(j);
    } else {
      copyTo(i + 1);
    }
  }
  return out;
}

struct PgProxy::Impl {
  struct Session;

  explicit Impl(PgProxy& o) : owner(o), acceptor(io) {}

  PgProxy& owner;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending. The destructor releases it before
  // it stops the thread.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  tcp::endpoint target;
  std::thread thread;

  // Owned by the io thread.
  bool refuse = false;
  SslAnswer ssl = SslAnswer::PassThrough;
  bool stalled = false;
  bool swallowCancels = false;
  StallMode stallMode = StallMode::ServerToClient;
  // Bytes that may still pass while stalled. All sessions draw on the same budget, and so do both
  // directions when the mode covers both.
  std::uint64_t budget = 0;
  std::optional<ExecuteFault> fault;
  // Raised by failExecute(). A session whose own copy differs resets its counters the next time it
  // sees an Execute.
  std::uint64_t faultGen = 0;
  int globalExecutes = 0;
  bool globalFired = false;
  // Weak, because a session is kept alive by its pending handlers and should vanish once the last
  // of them has run.
  std::vector<std::weak_ptr<Session>> sessions;

  // Runs `fn` on the io thread and waits for it.
  void run(const std::function<void()>& fn) {
    // Posting from the io thread and then waiting would block the only thread able to run the
    // task. The captured references stay valid because the caller does not leave before the
    // promise is set.
    if (std::this_thread::get_id() == thread.get_id()) {
      fn();
      return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    f.wait();
  }

  void accept();
  // With 10 bytes left, a request for 16 gets 10 and the next one gets 0. In ServerToClient mode
  // the client's bytes pass freely and use up nothing.
  std::size_t allowance(bool toClient, std::size_t want) {
    if (!stalled || (stallMode == StallMode::ServerToClient && !toClient)) return want;
    std::size_t n = want < budget ? want : static_cast<std::size_t>(budget);
    budget -= n;
    return n;
  }
  template <class F>
  void forEachSession(F f) {
    // Expired entries are dropped while walking. `f` must not add to `sessions`, since the swap at
    // the end would lose the addition.
    std::vector<std::weak_ptr<Session>> live;
    for (auto& w : sessions) {
      if (auto s = w.lock()) {
        live.push_back(w);
        f(*s);
      }
    }
    sessions.swap(live);
  }
};

// One client connection and its matching server connection. Handlers hold a shared_ptr to the
// session, so the buffers they refer to outlive each asynchronous operation.
struct PgProxy::Impl::Session : std::enable_shared_from_this<Session> {
  struct Pipe {
    explicit Pipe(bool tc) : toClient(tc) {}
    bool toClient;
    std::array<char, 16384> buf{};
    std::string in;        // received, not yet framed
    std::string pending;   // framed, waiting to be written
    // Must not change until the write completes, so new data goes to `pending` in the meantime.
    std::string inflight;  // being written
    bool reading = false, writing = false, parked = false, eof = false;
  };
  enum class Phase { Startup, Typed, Opaque };

  Session(Impl& p, tcp::socket c) : px(p), client(std::move(c)), server(p.io) {}

  Impl& px;
  tcp::socket client, server;
  Pipe c2s{false}, s2c{true};
  Phase phase = Phase::Startup;  // of the client -> server direction
  bool s2cOpaque = false;
  int awaitByte = 0;  // 1: the answer to SSLRequest, 2: to GSSENCRequest
  bool closed = false;
  bool held = false;  // a swallowed cancel request: the client is kept waiting
  // Execute faults.
  std::uint64_t faultGen = 0;
  int executes = 0;
  bool fired = false;
  // A queue, because a client can send several Execute messages before it reads the first error.
  // Errors come back in order and take their replacements from the front.
  std::deque<std::pair<std::string, std::string>> injected;  // sqlstate, message
  // How the server reads a backslash in a plain literal, as it last reported
  // standard_conforming_strings.
  bool backslashLiterals = true;

  void start() {
    error_code ig;
    client.set_option(tcp::no_delay(true), ig);
    // Nothing is read from the client until the server connection stands, so there is always a
    // place to forward bytes to. A failed connect closes the client too.
    server.async_connect(px.target, [self = shared_from_this()](error_code ec) {
      if (ec || self->closed) {
        self->close();
        return;
      }
      error_code ig2;
      self->server.set_option(tcp::no_delay(true), ig2);
      self->read(self->c2s);
      self->read(self->s2c);
    });
  }

  tcp::socket& source(Pipe& p) { return p.toClient ? server : client; }
  tcp::socket& sink(Pipe& p) { return p.toClient ? client : server; }

  // May be called more than once; the flag ensures that open_ goes down once per session. Pending
  // operations then end with an error, and their handlers see `closed` and let go of the session.
  void close() {
    if (closed) return;
    closed = true;
    error_code ig;
    client.close(ig);
    server.close(ig);
    --px.owner.open_;
  }

  void read(Pipe& p) {
    if (closed || p.reading || p.eof) return;
    // Back-pressure: once 256 KiB are queued no further read is started, so a stalled or slow
    // receiver does not let the queue grow without limit. The write handler and resume() call
    // read() again.
    if (p.pending.size() + p.inflight.size() >= kReadAhead) return;
    p.reading = true;
    source(p).async_read_some(asio::buffer(p.buf), [self = shared_from_this(), &p](error_code ec, std::size_t n) {
      p.reading = false;
      if (self->closed) return;
      if (ec && self->held && p.toClient) return;  // the server side closed on purpose
      if (ec) {
        // Deliver what is queued, then close.
        p.eof = true;
        // After an orderly end of stream the queued bytes are still delivered and the write
        // handler closes the session. Other errors close at once unless a write is under way.
        if (!p.writing && (p.pending.empty() || ec != asio::error::eof)) {
          self->close();
        }
        return;
      }
      p.in.append(p.buf.data(), n);
      if (p.toClient) {
        self->fromServer();
      } else {
        self->fromClient();
      }
      // Both directions are kicked because handling client bytes can also queue an answer for the
      // client, such as the refusal of an SSL request.
      self->kick(self->c2s);
      self->kick(self->s2c);
      self->read(p);
    });
  }

  void kick(Pipe& p) {
    if (closed || p.writing || p.pending.empty()) return;
    // The budget is charged when bytes are handed to the write, so a stall does not hold back a
    // write that has already begun.
    std::size_t n = px.allowance(p.toClient, p.pending.size());
    // The bytes stay in `pending`, and this pipe starts no write until resume() or newly arrived
    // data kicks it again.
    if (n == 0) {
      p.parked = true;
      return;
    }
    p.parked = false;
    p.inflight.assign(p.pending, 0, n);
    p.pending.erase(0, n);
    p.writing = true;
    asio::async_write(sink(p), asio::buffer(p.inflight), [self = shared_from_this(), &p](error_code ec, std::size_t w) {
      p.writing = false;
      p.inflight.clear();
      if (self->closed) return;
      if (ec) {
        self->close();
        return;
      }
      (p.toClient ? self->px.owner.bytesToClient_ : self->px.owner.bytesToServer_) += w;
      self->kick(p);
      if (p.eof && !p.writing && p.pending.empty()) {
        self->close();
        return;
      }
      self->read(p);
    });
  }

  void resume() {
    for (Pipe* p : {&c2s, &s2c}) {
      p->parked = false;
      kick(*p);
      // The peer may have gone during the stall. With nothing left to deliver there is no write
      // handler to close the session, so it is done here.
      if (p->eof && !p->writing && p->pending.empty()) {
        close();
        return;
      }
      read(*p);
    }
  }

  // With nth = 3 the first two Execute messages pass, the third fails and later ones pass again.
  // The count runs per connection or over all connections, as the fault says, and a fault fires
  // once per count until failExecute() arms it anew.
  bool shouldFail() {
    if (!px.fault) return false;
    const ExecuteFault& f = *px.fault;
    if (f.perConnection) {
      if (faultGen != px.faultGen) {
        faultGen = px.faultGen;
        executes = 0;
        fired = false;
      }
      if (fired || ++executes != f.nth) return false;
      fired = true;
      return true;
    }
    if (px.globalFired || ++px.globalExecutes != f.nth) return false;
    px.globalFired = true;
    return true;
  }

  // Called before the rewrite, so the recorded text is what the client sent and not what the
  // server receives.
  void statement(std::string_view text) {
    ++px.owner.statements_;
    if (text == "-- ping") ++px.owner.pings_;
    px.owner.recordText(text);
  }

  // One typed message from the client, `body` without type and length.
  void clientMessage(char type, std::string_view whole, std::string_view body) {
    std::string& out = c2s.pending;
    switch (type) {
      case 'Q': {
        auto text = cstring(body, 0);
        // An unterminated text is left alone: the break leads to the append at the end, which
        // forwards the message as it came.
        if (!text) break;
        statement(*text);
        std::string sql = rewriteStatement(*text, backslashLiterals);
        if (sql == *text) break;
        sql.push_back('\0');
        sql.append(body.substr(text->size() + 1));
        out += message('Q', sql);
        return;
      }
      case 'P': {
        auto name = cstring(body, 0);
        auto text = name ? cstring(body, name->size() + 1) : std::nullopt;
        if (!text) break;
        statement(*text);
        std::string sql = rewriteStatement(*text, backslashLiterals);
        if (sql == *text) break;
        std::string b(*name);
        b.push_back('\0');
        b.append(sql);
        b.push_back('\0');
        // The parameter types after the two strings are kept byte for byte; message() works out
        // the new length.
        b.append(body.substr(name->size() + 1 + text->size() + 1));
        out += message('P', b);
        return;
      }
      case 'E': {
        ++px.owner.executes_;
        auto portal = cstring(body, 0);
        if (!portal || !shouldFail()) break;
        ++px.owner.faults_;
        // The SQLSTATE and text are copied now, so clearing or replacing the fault later does not
        // change an error already on its way.
        injected.emplace_back(px.fault->sqlstate, px.fault->message);
        // Naming a portal that does not exist makes the server fail by itself, so its transaction
        // state and its skipping up to the next Sync are real. Only the wording of the error is
        // replaced on the way back.
        std::string b = kFaultPortal;
        b.push_back('\0');
        b.append(body.substr(portal->size() + 1));
        out += message('E', b);
        return;
      }
      default:
        break;
    }
    out.append(whole);
  }

  // The typed message (type byte, a length that counts itself, body) at
  // `off` of `in`; empty while bytes are missing, and empty with the session
  // closed when the length is impossible.
  std::string_view typedMessage(const std::string& in, std::size_t off) {
    // The returned view points into `in`, so callers must finish with it before they erase from
    // that buffer. Five bytes are the type and the length.
    if (in.size() - off < 5) return {};
    const std::uint32_t len = be32(in.data() + off + 1);
    // The length includes its own four bytes, so a smaller value can never be right, and the start
    // of the next message could not be found.
    if (len < 4) {
      close();
      return {};
    }
    if (in.size() - off < 1 + std::size_t(len)) return {};
    return std::string_view(in.data() + off, 1 + std::size_t(len));
  }

  void fromClient() {
    std::string& in = c2s.in;
    std::size_t off = 0;
    while (!closed) {
      std::size_t avail = in.size() - off;
      if (phase == Phase::Opaque) {
        c2s.pending.append(in, off, avail);
        off = in.size();
        break;
      }
      if (phase == Phase::Startup) {
        // Messages in this phase have no type byte: four bytes of length, then four of code.
        if (avail < 8) break;
        std::uint32_t len = be32(in.data() + off);
        if (len < 8 || len > kMaxStartupLength) {
          close();
          return;
        }
        if (avail < len) break;
        std::uint32_t code = be32(in.data() + off + 4);
        std::string_view msg(in.data() + off, len);
        off += len;
        if (code == kSslRequestCode) {
          // Refuse and Garbage are answered by the proxy and the server never sees the request.
          // The phase stays Startup, so the client can go on with an unencrypted start-up message
          // on the same connection.
          switch (px.ssl) {
            case SslAnswer::PassThrough:
              awaitByte = 1;
              c2s.pending.append(msg);
              break;
            case SslAnswer::Refuse:
              s2c.pending.push_back('N');
              break;
            case SslAnswer::Garbage:
              s2c.pending.push_back('X');
              break;
          }
        } else if (code == kCancelRequestCode && len == 16) {
          ++px.owner.cancels_;
          if (px.swallowCancels) {
            // Held: no answer, no close; the server never hears of it.
            held = true;
            error_code ig;
            // The pending read on the server side now fails, and `held` tells its handler to leave
            // the client connection open.
            server.close(ig);
          } else {
            c2s.pending.append(msg);
          }
        } else if (code == kGssRequestCode) {
          awaitByte = 2;
          c2s.pending.append(msg);
        } else {
          c2s.pending.append(msg);
          if (code >> 16 == 3) phase = Phase::Typed;  // the start-up message of protocol 3.x
        }
        continue;
      }
      const std::string_view whole = typedMessage(in, off);
      if (whole.empty()) {
        if (closed) return;
        break;
      }
      clientMessage(whole[0], whole, whole.substr(5));
      off += whole.size();
    }
    // Consumed messages are removed in one go; an incomplete one stays at the front and waits for
    // more bytes.
    in.erase(0, off);
  }

  void parameterStatus(std::string_view body) {
    auto name = cstring(body, 0);
    auto value = name ? cstring(body, name->size() + 1) : std::nullopt;
    // With the setting at "on" a backslash in a plain literal is an ordinary character; with any
    // other value it escapes. rewriteStatement() needs this to find where a literal ends.
    if (value && *name == "standard_conforming_strings") backslashLiterals = *value != "on";
  }

  // Replaces the server's "portal lpa_proxy_fault does not exist" error.
  bool faultError(std::string_view body, std::string& out) {
    if (injected.empty()) return false;
    std::string_view code, msg;
    std::size_t pos = 0;
    // An error body is a series of fields, each a type byte and a NUL-terminated string, closed by
    // a zero byte.
    while (pos < body.size() && body[pos] != '\0') {
      char field = body[pos];
      auto v = cstring(body, pos + 1);
      if (!v) return false;
      if (field == 'C') code = *v;
      if (field == 'M') msg = *v;
      pos += 1 + v->size() + 1;
    }
    // Both the SQLSTATE and the portal name must match, so an unrelated error that arrives first
    // is passed on and the queue is left as it is.
    if (code != "34000" || msg.find(kFaultPortal) == std::string_view::npos) return false;
    // The binding makes a copy, so the strings outlive pop_front() and the views built from them
    // below stay valid.
    auto [sqlstate, text] = injected.front();
    injected.pop_front();
    std::string b;
    for (auto [f, v] :
         {std::pair<char, std::string_view>{'S', "ERROR"}, {'V', "ERROR"}, {'C', sqlstate}, {'M', text}}) {
      b.push_back(f);
      b.append(v);
      b.push_back('\0');
    }
    b.push_back('\0');
    out += message('E', b);
    return true;
  }

  void fromServer() {
    std::string& in = s2c.in;
    std::size_t off = 0;
    while (!closed) {
      std::size_t avail = in.size() - off;
      if (s2cOpaque) {
        s2c.pending.append(in, off, avail);
        off = in.size();
        break;
      }
      // The answer to an encryption request is a single byte without type or length, so it must be
      // taken before message framing is tried.
      if (awaitByte != 0) {
        if (avail < 1) break;
        char b = in[off++];
        s2c.pending.push_back(b);
        // An accepted request switches both directions to plain copying, because what follows is
        // encrypted. After any other answer the client is still in the start-up phase.
        if ((awaitByte == 1 && b == 'S') || (awaitByte == 2 && b == 'G')) {
          s2cOpaque = true;
          phase = Phase::Opaque;
        }
        awaitByte = 0;
        continue;
      }
      const std::string_view whole = typedMessage(in, off);
      if (whole.empty()) {
        if (closed) return;
        break;
      }
      // The setting is only noted here; the message itself is still forwarded.
      if (whole[0] == 'S') parameterStatus(whole.substr(5));
      if (whole[0] != 'E' || !faultError(whole.substr(5), s2c.pending)) s2c.pending.append(whole);
      off += whole.size();
    }
    in.erase(0, off);
  }
};

void PgProxy::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket sock) {
    // Closing the acceptor is what ends the chain. After any other error accept() arms itself
    // again.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      ++owner.accepted_;
      if (refuse) {
        error_code ig;
        sock.close(ig);
      } else {
        auto s = std::make_shared<Session>(*this, std::move(sock));
        forEachSession([](Session&) {});  // prune closed sessions
        sessions.push_back(s);
        ++owner.open_;
        s->start();
      }
    }
    accept();
  });
}

Result<std::unique_ptr<PgProxy>> PgProxy::start(const std::string& targetHost, int targetPort) {
  std::unique_ptr<PgProxy> p(new PgProxy());
  p->impl_ = std::make_unique<Impl>(*p);
  Impl& im = *p->impl_;
  error_code ec;
  auto addr = asio::ip::make_address(targetHost, ec);
  // make_address does no name lookup, so the target has to be a numeric address.
  if (ec) return Error("proxy target " + targetHost + ": " + ec.message());
  im.target = tcp::endpoint(addr, static_cast<unsigned short>(targetPort));
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(local.protocol(), ec);
  if (!ec) im.acceptor.bind(local, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("proxy listen: " + ec.message());
  // Not inherited by processes that the test starts: a child holding the
  // listening socket would seem to listen on the proxy's port.
  ::fcntl(im.acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  p->port_ = im.acceptor.local_endpoint(ec).port();
  im.work.emplace(im.io.get_executor());
  // The first accept is set up before the thread exists, so it needs no hand-over. The thread may
  // hold a reference to Impl because moving the unique_ptr does not move the object.
  im.accept();
  im.thread = std::thread([&im] { im.io.run(); });
  return p;
}

PgProxy::~PgProxy() {
  if (!impl_) return;
  Impl& im = *impl_;
  // Without a thread, as after a failed start(), run() would wait forever. Sockets are closed on
  // the io thread, which owns them, and the join must come before impl_ is destroyed.
  if (im.thread.joinable()) {
    im.run([&im] {
      error_code ig;
      im.acceptor.close(ig);
      im.forEachSession([](Impl::Session& s) { s.close(); });
    });
    im.work.reset();
    im.io.stop();
    im.thread.join();
  }
}

// Applies to connections accepted from now on; established sessions stay open.
void PgProxy::setRefuseConnections(bool refuse) {
  impl_->run([&] { impl_->refuse = refuse; });
}

void PgProxy::dropConnections() {
  impl_->run([&] { impl_->forEachSession([](Impl::Session& s) { s.close(); }); });
}

void PgProxy::stallAfter(std::uint64_t bytes, StallMode mode) {
  impl_->run([&] {
    // Each call sets a fresh budget, and 0 bytes stalls at once.
    impl_->stalled = true;
    impl_->stallMode = mode;
    impl_->budget = bytes;
  });
}

void PgProxy::clearStall() {
  impl_->run([&] {
    // The flag must be cleared before the sessions resume, otherwise kick() would find the used-up
    // budget and leave the bytes queued.
    impl_->stalled = false;
    impl_->forEachSession([](Impl::Session& s) { s.resume(); });
  });
}

void PgProxy::setSslAnswer(SslAnswer answer) {
  impl_->run([&] { impl_->ssl = answer; });
}

void PgProxy::failExecute(ExecuteFault fault) {
  impl_->run([&] {
    impl_->fault = std::move(fault);
    // Arming a fault again, even an identical one, starts all counts from zero.
    ++impl_->faultGen;
    impl_->globalExecutes = 0;
    impl_->globalFired = false;
  });
}

void PgProxy::setSwallowCancels(bool swallow) {
  impl_->run([&] { impl_->swallowCancels = swallow; });
}

void PgProxy::clearExecuteFault() {
  impl_->run([&] { impl_->fault.reset(); });
}

void PgProxy::recordText(std::string_view text) {
  // Texts are added on the io thread and read from the test's thread, so this list has its own
  // lock instead of going through run().
  std::lock_guard<std::mutex> lock(textsMu_);
  texts_.emplace_back(text);
  if (texts_.size() > kMaxTexts) texts_.pop_front();
}

std::vector<std::string> PgProxy::statementTexts() const {
  std::lock_guard<std::mutex> lock(textsMu_);
  return {texts_.begin(), texts_.end()};
}

Result<std::unique_ptr<PgProxy>> PgProxy::startPlain(const std::string& targetHost, int targetPort) {
  auto p = start(targetHost, targetPort);
  // Set before the caller learns the port, so no client gets the default answer. With SSL refused
  // the traffic stays readable, which the rewriting and the Execute faults depend on.
  if (p.isOk()) (*p)->setSslAnswer(SslAnswer::Refuse);
  return p;
}

}  // namespace lpa::testing
