// Strict decoding of a parsed YAML document into the configuration: keys
// that are not known, keys given twice and values of the wrong kind are all
// gathered into one "yaml: unmarshal errors:" message.
#pragma once

#include "common/error.h"
#include "config/config.h"
#include "config/yaml_tree.h"

namespace lpa {

// Decodes the document; no defaults are filled here.
Result<Config> decodeConfig(const YamlDocument& doc);

}  // namespace lpa
