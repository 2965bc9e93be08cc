// A YAML document read into a flat tree of nodes with libyaml's parser.
// Only the first document of the stream is read. Nodes live in one vector
// and refer to their children by index, so no depth of nesting can exhaust
// the stack while the tree is built or destroyed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lpa {

enum class YamlKind { null, scalar, sequence, mapping, alias };

struct YamlNode {
  YamlKind kind = YamlKind::null;
  std::string tag;                    // explicit tag as written (expanded), or empty
  std::string value;                  // scalar text as the document holds it
  bool plain = false;                 // scalar written without quotes and not as a block
  int line = 0;                       // 1-based line where the node (or the alias) starts
  std::size_t target = 0;             // alias: index of the anchored node
  std::vector<std::size_t> children;  // sequence items; mapping key, value, key, value...
};

struct YamlDocument {
  // nodes[0] is the root; an empty stream gives a single null node.
  std::vector<YamlNode> nodes;

  // The node at index i, with an alias followed to its anchored node.
  const YamlNode& node(std::size_t i) const {
    const YamlNode& n = nodes[i];
    return n.kind == YamlKind::alias ? nodes[n.target] : n;
  }
  // The line where the node at index i stands in the text (the alias's own line).
  int line(std::size_t i) const { return nodes[i].line; }
};

// Parses the text. A syntax problem gives "yaml: line N: <reason>".
Result<YamlDocument> parseYaml(std::string_view text);

}  // namespace lpa
