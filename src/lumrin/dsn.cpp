#include "lumrin/dsn.h"

#include <vector>

namespace lpa::lumrin {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void addPair(std::vector<std::string>& out, std::string_view key, std::string_view value) {
  std::string p(key);
  p += '=';
  p += quoteDsnValue(value);
  out.push_back(std::move(p));
}

// A backslash keeps the character after it in the value; only \\ and \'
// lose their backslash, any other escaped character keeps it.
void appendEscaped(std::string& v, char next) {
  if (next != '\\' && next != '\'') v += '\\';
  v += next;
}

// One raw piece of a connection string: the key and the value with its
// quoting and escapes removed. `valueBegin`/`valueEnd` delimit the value as
// written, for masking.
struct Piece {
  std::string key;
  std::string value;
  size_t valueBegin = 0, valueEnd = 0;
};

// Scans the next piece from `pos`. Returns an error text on malformed input.
std::optional<std::string> scanPiece(std::string_view s, size_t& pos, Piece& out) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  size_t eq = pos;
  while (eq < s.size() && s[eq] != '=' && !isSpace(s[eq])) ++eq;
  std::string key(s.substr(pos, eq - pos));
  // Whitespace between the key and "=" is allowed.
  size_t p = eq;
  while (p < s.size() && isSpace(s[p])) ++p;
  if (p >= s.size() || s[p] != '=' || key.empty()) return std::string("invalid dsn");
  ++p;
  while (p < s.size() && isSpace(s[p])) ++p;
  out.key = std::move(key);
  out.value.clear();
  out.valueBegin = p;
  if (p < s.size() && s[p] == '\'') {
    ++p;
    for (;;) {
      if (p >= s.size()) return std::string("unterminated quoted string in connection info string");
      char c = s[p];
      if (c == '\\') {
        if (p + 1 >= s.size()) return std::string("invalid backslash");
        appendEscaped(out.value, s[p + 1]);
        p += 2;
        continue;
      }
      if (c == '\'') {
        ++p;
        break;
      }
      out.value += c;
      ++p;
    }
  } else {
    while (p < s.size() && !isSpace(s[p])) {
      if (s[p] == '\\') {
        if (p + 1 >= s.size()) return std::string("invalid backslash");
        appendEscaped(out.value, s[p + 1]);
        p += 2;
        continue;
      }
      out.value += s[p];
      ++p;
    }
  }
  out.valueEnd = p;
  pos = p;
  return std::nullopt;
}

}  // namespace

std::string quoteDsnValue(std::string_view v) {
  bool needs = false;
  for (char c : v)
    if (isSpace(c) || c == '\'' || c == '\\') needs = true;
  if (!needs) return std::string(v);
  std::string q = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  q += '\'';
  return q;
}

std::string toDsn(const EndpointSettings& s) {
  std::vector<std::string> pairs;
  if (!s.host.empty()) addPair(pairs, "host", s.host);
  if (s.port != 0) addPair(pairs, "port", std::to_string(s.port));
  if (!s.user.empty()) addPair(pairs, "user", s.user);
  if (!s.password.empty()) addPair(pairs, "password", s.password);
  if (!s.schema.empty()) addPair(pairs, "database", s.schema);
  if (s.connectTimeout != 0) addPair(pairs, "connect_timeout", std::to_string(s.connectTimeout));
  if (s.maxConnections != 0) addPair(pairs, "pool_max_conns", std::to_string(s.maxConnections));
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ' ';
    out += pairs[i];
  }
  return out;
}

Result<std::map<std::string, std::string>> parseConnString(std::string_view dsn) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  for (;;) {
    while (pos < dsn.size() && isSpace(dsn[pos])) ++pos;
    if (pos >= dsn.size()) break;
    Piece piece;
    if (auto err = scanPiece(dsn, pos, piece)) return Error(*err);
    if (piece.key == "dbname") piece.key = "database";
    out[piece.key] = std::move(piece.value);
  }
  return out;
}

std::string maskPassword(std::string_view dsn) {
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  for (;;) {
    while (pos < dsn.size() && isSpace(dsn[pos])) ++pos;
    if (pos >= dsn.size()) break;
    Piece piece;
    size_t start = pos;
    auto err = scanPiece(dsn, pos, piece);
    if (err) {
      // From a malformed piece on, nothing can be told apart safely: hide
      // everything after a password key and keep the rest as written.
      std::string_view rest = dsn.substr(start);
      auto k = rest.find("password");
      out.append(dsn.substr(copied, start - copied));
      if (k == std::string_view::npos) {
        out.append(rest);
      } else {
        out.append(rest.substr(0, k)).append("password=xxxxx");
      }
      return out;
    }
    if (piece.key == "password") {
      out.append(dsn.substr(copied, piece.valueBegin - copied));
      out.append("xxxxx");
      copied = piece.valueEnd;
    }
  }
  out.append(dsn.substr(copied));
  return out;
}

}  // namespace lpa::lumrin
