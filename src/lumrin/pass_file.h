// The password file: host:port:database:user:password lines, "*" matching
// anything, "\:" and "\\" escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lpa::lumrin {

// Looks `host`, `port`, `database`, `user` up in the password file text;
// returns the password of the first matching entry.
std::optional<std::string> lookupPassFile(std::string_view fileText, std::string_view host, std::string_view port,
                                          std::string_view database, std::string_view user);

// The same on the file at `path`; nothing when it cannot be read.
std::optional<std::string> passwordFromFile(const std::string& path, std::string_view host, std::string_view port,
                                            std::string_view database, std::string_view user);

}  // namespace lpa::lumrin
