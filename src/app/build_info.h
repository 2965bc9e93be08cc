// What the build was made from: the -version text and the build_info gauge.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "metrics/registry.h"

namespace lpa {

inline constexpr std::string_view kBuildInfoSuffix = "build_info";

// The version on the first line, then the revision and the build date, one
// indented "name: value" line each.
std::string versionText();

// Registers <prefix>build_info{version,revision}, always 1.
Status registerBuildInfo(metrics::Registry& registry, std::string_view prefix);

}  // namespace lpa
