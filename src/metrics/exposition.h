// Exposition of gathered metric families: the text format 0.0.4 and the
// protocol-buffer MetricFamily format (delimited, text and compact text),
// the choice among them from an Accept header, and gzip for the body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "metrics/registry.h"

namespace lpa::metrics {

enum class Format { text, protoDelimited, protoText, protoCompactText };

// Picks the format from an Accept header (absent or unmatched: text).
Format negotiateFormat(std::optional<std::string_view> accept);

// The Content-Type of a response in `f`.
std::string_view contentType(Format f);

// True when an Accept-Encoding header asks for gzip.
bool acceptsGzip(std::optional<std::string_view> acceptEncoding);

// Numbers as the exposition formats write them: the shortest text that
// reads back to the same double, in %g style (exponent form when the decimal
// exponent is below -4 or at least 6); "+Inf", "-Inf", "NaN".
std::string formatFloat(double v);
// The same, appended to `out`.
void appendFloat(std::string& out, double v);

// Appends the families in the chosen format.
void writeText(std::string& out, const std::vector<MetricFamily>& families);
void writeProtoDelimited(std::string& out, const std::vector<MetricFamily>& families);
void writeProtoText(std::string& out, const std::vector<MetricFamily>& families, bool compact);
void writeFormat(std::string& out, const std::vector<MetricFamily>& families, Format f);

// The body compressed as one gzip member.
Result<std::string> gzipCompress(std::string_view data);

}  // namespace lpa::metrics
