// The error of a configuration that cannot be loaded, rewritten for a person
// at a terminal: one problem per line, in words instead of the decoder's
// type names. The log line keeps the error as it is; this is its copy on
// standard error.
#pragma once

#include <string>
#include <string_view>

namespace lpa {

// "Error in the configuration file <path>:" (or "... in the built-in
// configuration:" for an empty path), then each problem of `message` (the
// text loadConfig() failed with) on a line of its own, indented by two
// spaces, ending in a line feed.
std::string readableConfigError(std::string_view path, std::string_view message);

}  // namespace lpa
