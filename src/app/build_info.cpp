/*
 * Builds the version text and a constant gauge from the same version and revision constants, so
 * that the two agree; the build date goes into the text alone.
 */
#include "app/build_info.h"

#include "common/version.h"
#include "metrics/gauge_collector.h"

namespace lpa {

std::string versionText() {
  std::string text(kAdapterVersion);
  text += "\n  revision:         ";
  text += kAdapterRevision;
  text += "\n  build date:       ";
  text += kAdapterBuildDate;
  text += "\n";
  return text;
}

Status registerBuildInfo(metrics::Registry& registry, std::string_view prefix) {
  return registry.registerCollector(metrics::makeGaugeCollector(
      std::string(prefix) + std::string(kBuildInfoSuffix),
      "A metric with a constant '1' value labelled by the version and the revision the adapter was built from.", [] {
        // The reader captures nothing, so no object has to outlive the registry for it.
        return std::vector<metrics::Metric>{metrics::gaugeSeries(
            {{"version", std::string(kAdapterVersion)}, {"revision", std::string(kAdapterRevision)}}, 1)};
      }));
}

}  // namespace lpa
