/*
 * Turns YAML text into a WebFile in two steps: parseYaml builds a tree of nodes addressed by
 * index, and a Decoder walks it down from node 0. Sections with fixed keys are tables from key
 * name to a Field, a callback that takes the index of the value node and writes into the result it
 * holds by reference. A wrong value does not stop the walk: the problem is noted, the walk goes
 * on, and the result is handed out only if none was noted. A null value is no problem and leaves
 * the field's default as it is.
 */
#include "web/web_file.h"

#include <cstddef>
#include <functional>
#include <set>

#include "config/yaml_scalar.h"
#include "config/yaml_tree.h"

namespace lpa::web {
namespace {

// Serves for one run: problems_ is not cleared, so a second run() would report the first one's
// problems again. The document is held by reference and must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(const YamlDocument& doc) : doc_(doc) {}

  Result<WebFile> run() {
    WebFile out;
    top(0, out);
    if (problems_.empty()) return out;
    std::string msg = "yaml: unmarshal errors:";
    for (const std::string& p : problems_) msg.append("\n  ").append(p);
    return Error(std::move(msg));
  }

 private:
  using Field = std::function<void(std::size_t valIdx)>;

  void problem(std::size_t i, std::string text) {
    problems_.push_back("line " + std::to_string(doc_.line(i)) + ": " + std::move(text));
  }

  // Null comes in two shapes, a node of kind null or a scalar that resolves to null. If the second
  // were missed, text() would store the written null as a value.
  bool isNull(std::size_t i) const {
    const YamlNode& n = doc_.node(i);
    if (n.kind == YamlKind::null) return true;
    return n.kind == YamlKind::scalar && resolveScalar(n.value, n.tag, n.plain).type == YamlType::null;
  }

  // Scalars show their resolved tag and text, lists and mappings the tag alone: a list in place of
  // the TLS section reads "cannot unmarshal !!seq into web.TLSConfig".
  std::string kindOf(std::size_t i) const {
    const YamlNode& n = doc_.node(i);
    if (n.kind == YamlKind::sequence) return "!!seq";
    if (n.kind == YamlKind::mapping) return "!!map";
    return resolveScalar(n.value, n.tag, n.plain).tag + " `" + n.value + "`";
  }

  // Walks a mapping of known keys; a key not among them, or given twice, is a problem.
  void fields(std::size_t i, std::string_view type, const std::vector<std::pair<std::string_view, Field>>& known) {
    if (isNull(i)) return;
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::mapping) {
      problem(i, "cannot unmarshal " + kindOf(i) + " into " + std::string(type));
      return;
    }
    std::set<std::string, std::less<>> seen;
    // Children alternate key and value, hence the step of two and the value at k + 1.
    for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
      const std::size_t keyIdx = n.children[k];
      const YamlNode& key = doc_.node(keyIdx);
      if (key.kind != YamlKind::scalar) {
        problem(keyIdx, "cannot unmarshal " + kindOf(keyIdx) + " into string");
        continue;
      }
      const Field* f = nullptr;
      for (const auto& [name, fn] : known) {
        if (name == key.value) f = &fn;
      }
      // Unknown keys are reported before they reach `seen`, so one written twice gives two "not
      // found" problems and no "already set".
      if (f == nullptr) {
        problem(keyIdx, "field " + key.value + " not found in type " + std::string(type));
        continue;
      }
      // The first value stands; the repeated one is not decoded, so mistakes inside it are not
      // reported.
      if (!seen.insert(key.value).second) {
        problem(keyIdx, "field " + key.value + " already set in type " + std::string(type));
        continue;
      }
      (*f)(n.children[k + 1]);
    }
  }

  Field text(std::string& out) {
    return [this, &out](std::size_t i) {
      if (isNull(i)) return;
      const YamlNode& n = doc_.node(i);
      if (n.kind != YamlKind::scalar) {
        problem(i, "cannot unmarshal " + kindOf(i) + " into string");
        return;
      }
      // Takes the node's text, not its resolved value, so an unquoted min_version: 1.2 is accepted
      // as text.
      out = n.value;
    };
  }

  Field flag(bool& out) {
    return [this, &out](std::size_t i) {
      if (isNull(i)) return;
      const YamlNode& n = doc_.node(i);
      YamlScalarValue v;
      if (n.kind == YamlKind::scalar) v = resolveScalar(n.value, n.tag, n.plain);
      if (n.kind != YamlKind::scalar || v.type != YamlType::boolean) {
        problem(i, "cannot unmarshal " + kindOf(i) + " into bool");
        return;
      }
      out = v.boolean;
    };
  }

  Field texts(std::vector<std::string>& out) {
    return [this, &out](std::size_t i) {
      if (isNull(i)) return;
      const YamlNode& n = doc_.node(i);
      if (n.kind != YamlKind::sequence) {
        problem(i, "cannot unmarshal " + kindOf(i) + " into []string");
        return;
      }
      for (std::size_t c : n.children) {
        std::string one;
        // A null element leaves `one` empty and is still added, as an empty string.
        text(one)(c);
        out.push_back(std::move(one));
      }
    };
  }

  // A mapping of text to text, in the order written.
  void pairs(std::size_t i, std::string_view type, const std::function<void(std::size_t, std::string, std::string)>& add) {
    if (isNull(i)) return;
    const YamlNode& n = doc_.node(i);
    if (n.kind != YamlKind::mapping) {
      problem(i, "cannot unmarshal " + kindOf(i) + " into " + std::string(type));
      return;
    }
    for (std::size_t k = 0; k + 1 < n.children.size(); k += 2) {
      std::string key, value;
      // A null key or value reaches `add` as an empty string; loadWebSettings later refuses empty
      // header and user names.
      text(key)(n.children[k]);
      text(value)(n.children[k + 1]);
      add(n.children[k], std::move(key), std::move(value));
    }
  }

  void top(std::size_t i, WebFile& out) {
    fields(i, "web.Config",
           {
               {"tls_server_config",
                [this, &out](std::size_t v) {
                  // Done before decoding, so a section whose value is null still counts as
                  // present, with just the defaults.
                  out.tls.emplace();
                  tls(v, *out.tls);
                }},
               {"http_server_config", [this, &out](std::size_t v) { httpServer(v, out); }},
               {"basic_auth_users",
                [this, &out](std::size_t v) {
                  pairs(v, "map[string]config_util.Secret", [this, &out](std::size_t k, std::string u, std::string h) {
                    // emplace keeps the first entry for a name; the repeat becomes a problem at
                    // the line of its key.
                    if (!out.basicAuthUsers.emplace(std::move(u), std::move(h)).second)
                      problem(k, "user given twice in basic_auth_users");
                  });
                }},
           });
  }

  void tls(std::size_t i, TlsServerFile& t) {
    fields(i, "web.TLSConfig",
           {
               {"cert_file", text(t.certFile)},
               {"key_file", text(t.keyFile)},
               {"cert", text(t.cert)},
               {"key", text(t.key)},
               {"client_auth_type", text(t.clientAuthType)},
               {"client_ca_file", text(t.clientCaFile)},
               {"min_version", text(t.minVersion)},
               {"max_version", text(t.maxVersion)},
               {"cipher_suites", texts(t.cipherSuites)},
               {"curve_preferences", texts(t.curvePreferences)},
               {"prefer_server_cipher_suites", flag(t.preferServerCipherSuites)},
           });
  }

  void httpServer(std::size_t i, WebFile& out) {
    fields(i, "web.HTTPConfig",
           {
               {"http2", flag(out.http2)},
               {"headers",
                [this, &out](std::size_t v) {
                  pairs(v, "map[string]string", [&out](std::size_t, std::string k, std::string h) {
                    // Unlike users, repeated header names are kept as separate entries, in file
                    // order.
                    out.headers.emplace_back(std::move(k), std::move(h));
                  });
                }},
           });
  }

  const YamlDocument& doc_;
  std::vector<std::string> problems_;
};

}  // namespace

Result<WebFile> decodeWebFile(std::string_view text) {
  Result<YamlDocument> doc = parseYaml(text);
  // A text that does not parse returns here with the parser's own error, before any decoding.
  if (!doc) return doc.error();
  return Decoder(*doc).run();
}

}  // namespace lpa::web
