// Choice of the exposition format from Accept, and of gzip from
// Accept-Encoding.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "metrics/exposition.h"

namespace lpa::metrics {

namespace {

// Strips spaces and tabs from both ends. The result is a view into the caller's text, and a blank
// input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Cuts at each `sep` and keeps empty pieces: "a,,b" gives "a", "" and "b". Even an empty input
// yields one piece, so parseAccept can read fields[0] without a size check. The pieces are views
// and must not outlive the text behind `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

struct MediaRange {
  std::string type, subtype;
  double q = 1;
  // std::less<> lets param() look up a string_view without building a std::string for it.
  std::map<std::string, std::string, std::less<>> params;

  int specificity() const { return (type != "*") + (subtype != "*"); }
  // An absent parameter and one with an empty value both give an empty view. The view points into
  // `params`, so it lasts only as long as this entry does.
  std::string_view param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
};

// Entries of an Accept header in order of preference: by weight, then the
// range without wildcards first, then in the order given. Entries with weight 0
// are not acceptable and left out.
std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  for (std::string_view part : split(header, ',')) {
    auto fields = split(part, ';');
    const std::string_view range = trim(fields[0]);
    const auto slash = range.find('/');
    std::string_view type, subtype;
    if (range == "*") {
      type = subtype = "*";
    } else if (slash != std::string_view::npos && range.find('/', slash + 1) == std::string_view::npos) {
      type = trim(range.substr(0, slash));
      subtype = trim(range.substr(slash + 1));
    } else {
      continue;
    }
    if (type.empty() || subtype.empty()) continue;
    MediaRange r;
    r.type = std::string(type);
    r.subtype = std::string(subtype);
    for (size_t i = 1; i < fields.size(); ++i) {
      const auto eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = trim(fields[i].substr(0, eq));
      std::string_view value = trim(fields[i].substr(eq + 1));
      // Takes off one pair of surrounding quotes, so version="0.0.4" compares equal to
      // version=0.0.4. The size check keeps a single quote character from being taken for a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "q") {
        double q = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
        // The whole value must parse as a number. A weight such as "0.5x" becomes 0, which drops
        // the entry below instead of giving it the default weight of 1.
        r.q = (ec == std::errc() && p == value.data() + value.size()) ? q : 0;
      } else {
        r.params[std::string(key)] = std::string(value);
      }
    }
    // Written as a negation so that NaN, which from_chars accepts, is dropped along with zero and
    // negative weights. A NaN would also break the strict ordering that the sort below needs.
    if (!(r.q > 0)) continue;
    out.push_back(std::move(r));
  }
  // The sort has to be stable, since the comparator treats entries of equal weight and specificity
  // as equal and header order then decides.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.specificity() > b.specificity();
  });
  return out;
}

// The size test comes first because std::equal reads as many characters from `b` as `a` has. The
// casts are needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Format negotiateFormat(std::optional<std::string_view> accept) {
  if (!accept) return Format::text;
  for (const auto& r : parseAccept(*accept)) {
    if (iequals(r.type, "application") && iequals(r.subtype, "vnd.google.protobuf") &&
        r.param("proto") == "io.prometheus.client.MetricFamily") {
      const std::string_view enc = r.param("encoding");
      if (enc == "delimited") return Format::protoDelimited;
      if (enc == "text") return Format::protoText;
      // An unknown or missing encoding picks nothing here, and the loop goes on to the next
      // preferred entry.
      if (enc == "compact-text") return Format::protoCompactText;
    }
    if (iequals(r.type, "text") && iequals(r.subtype, "plain")) {
      const std::string_view version = r.param("version");
      if (version.empty() || version == "0.0.4") return Format::text;
    }
  }
  return Format::text;
}

std::string_view contentType(Format f) {
  switch (f) {
    case Format::protoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
    case Format::protoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
    case Format::protoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";
    case Format::text:
      // Leaves the switch for the shared return below, which also gives every path out of the
      // function a value.
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

bool acceptsGzip(std::optional<std::string_view> acceptEncoding) {
  if (!acceptEncoding) return false;
  for (std::string_view part : split(*acceptEncoding, ',')) {
    const std::string_view p = trim(part);
    if (p == "gzip" || p.starts_with("gzip;")) return true;
  }
  return false;
}

}  // namespace lpa::metrics
