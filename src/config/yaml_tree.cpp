/*
 * Turns libyaml's stream of events into a flat vector of nodes linked by index. parseYaml pulls
 * one event at a time; scalars, collection starts and aliases become nodes through the place
 * helper, which hangs each on the innermost open collection. The open stack, the anchor map and
 * the closed flags live for one call and must stay in step with the node vector. A libyaml failure
 * goes through syntaxError to get its line, and parsing stops at the end of the first document.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <map>

namespace lpa {
namespace {

// Owns libyaml's parser state.
class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) {
      // libyaml keeps a pointer to these bytes and does not copy them, so the text must outlive
      // the parser.
      yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~YamlParser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  // A copy would share libyaml's buffers and free them twice.
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  bool initialized() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

// Owns one event.
struct YamlEvent {
  yaml_event_t e{};
  // Set once libyaml has filled the event. Deleting the event frees its strings, so parseYaml
  // copies what it keeps before the loop turn ends.
  bool valid = false;
  ~YamlEvent() {
    if (valid) yaml_event_delete(&e);
  }
};

int lineAtOffset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

Error syntaxError(const yaml_parser_t& p, std::string_view text) {
  int line = 0;
  if (p.error == YAML_READER_ERROR) {
    // A reader error, such as bad encoding, is located by byte offset and not by a line mark, so
    // the line is counted from the text.
    line = lineAtOffset(text, p.problem_offset);
  } else if (p.problem != nullptr) {
    // libyaml counts lines from 0, messages from 1.
    line = static_cast<int>(p.problem_mark.line) + 1;
  } else {
    line = static_cast<int>(p.context_mark.line) + 1;
  }
  std::string reason = p.problem != nullptr ? p.problem : (p.context != nullptr ? p.context : "invalid YAML");
  if (p.error == YAML_MEMORY_ERROR) reason = "out of memory";
  return Error("yaml: line " + std::to_string(line) + ": " + reason);
}

// Deeper nesting than any configuration needs is refused early: the
// scanner's work per token grows with the depth.
constexpr std::size_t kMaxDepth = 1000;

std::string text(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : std::string(); }

}  // namespace

Result<YamlDocument> parseYaml(std::string_view input) {
  YamlParser parser(input);
  if (!parser.initialized()) return Error("yaml: cannot initialize the parser");

  YamlDocument doc;
  doc.nodes.emplace_back();  // the root, null until the document says otherwise
  doc.nodes[0].line = 1;
  bool rootSeen = false;

  std::vector<std::size_t> open;  // collections not yet ended, innermost last
  std::map<std::string, std::size_t> anchors;
  // Runs parallel to doc.nodes; the root's entry is there from the start, and place adds one for
  // each later node.
  std::vector<bool> closed(1, true);  // per node: complete (an alias may refer to it)

  // Places a new node: the root, or the next child of the innermost collection.
  auto place = [&](YamlNode n) -> std::size_t {
    std::size_t idx = 0;
    // Node 0 already exists, so the first node overwrites it instead of being appended.
    if (!rootSeen) {
      doc.nodes[0] = std::move(n);
      rootSeen = true;
    } else {
      idx = doc.nodes.size();
      doc.nodes.push_back(std::move(n));
      closed.push_back(true);
      // The parent is looked up by index after the push, since growing the vector may have moved
      // its nodes.
      if (!open.empty()) doc.nodes[open.back()].children.push_back(idx);
    }
    return idx;
  };

  for (;;) {
    YamlEvent ev;
    if (yaml_parser_parse(parser.get(), &ev.e) == 0) return syntaxError(*parser.get(), input);
    ev.valid = true;
    const yaml_event_t& e = ev.e;
    const int line = static_cast<int>(e.start_mark.line) + 1;

    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // A stream without a document also ends here, with the null root untouched.
        return doc;  // only the first document counts
      case YAML_SCALAR_EVENT: {
        YamlNode n;
        n.kind = YamlKind::scalar;
        n.line = line;
        // The length is passed explicitly because an escaped NUL may stand inside the value.
        n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        n.tag = text(e.data.scalar.tag);
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        std::size_t idx = place(std::move(n));
        // A reused anchor name replaces the earlier entry; aliases already placed keep the index
        // they had, so they still refer to the earlier node.
        if (e.data.scalar.anchor != nullptr) anchors[text(e.data.scalar.anchor)] = idx;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        YamlNode n;
        n.kind = seq ? YamlKind::sequence : YamlKind::mapping;
        n.line = line;
        n.tag = text(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        std::size_t idx = place(std::move(n));
        // The anchor is registered before the contents are read, so this flag is what exposes "&a
        // [*a]": the alias finds the anchor but the node is still open.
        closed[idx] = false;
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        if (anchor != nullptr) anchors[text(anchor)] = idx;
        open.push_back(idx);
        // Checked after the push: 1000 open collections pass and the next one is refused.
        if (open.size() > kMaxDepth) {
          return Error("yaml: line " + std::to_string(line) + ": exceeded max depth of " + std::to_string(kMaxDepth));
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) {
          closed[open.back()] = true;
          open.pop_back();
        }
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = text(e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return Error("yaml: line " + std::to_string(line) + ": unknown anchor '" + name + "' referenced");
        }
        if (!closed[it->second]) {
          return Error("yaml: line " + std::to_string(line) + ": anchor '" + name + "' value contains itself");
        }
        YamlNode n;
        n.kind = YamlKind::alias;
        n.line = line;
        // Anchors are recorded for scalars and collections, not for aliases, so the target is a
        // real node and YamlDocument::node needs a single hop.
        n.target = it->second;
        place(std::move(n));
        break;
      }
      case YAML_NO_EVENT:
        return doc;
    }
  }
}

}  // namespace lpa
