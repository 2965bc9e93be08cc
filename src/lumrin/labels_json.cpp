#include "lumrin/labels_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <optional>
#include <string>

namespace lpa::lumrin {

namespace {

// Accepts null, or one flat object of string or null members; any other
// event stops the parse with a reason.
class LabelsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LabelsHandler> {
 public:
  explicit LabelsHandler(LabelSet& out) : out_(out) {}

  bool Null() {
    if (depth_ == 0) return true;  // the whole document: no labels
    out_.set(key_, {});
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 0) return fail("a string");
    out_.set(key_, std::string_view(s, n));
    return true;
  }
  bool StartObject() {
    if (depth_ != 0) return fail("an object");
    depth_ = 1;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    depth_ = 0;
    return true;
  }
  bool StartArray() { return fail("an array"); }
  bool Bool(bool) { return fail("a boolean"); }
  bool Int(int) { return fail("a number"); }
  bool Uint(unsigned) { return fail("a number"); }
  bool Int64(int64_t) { return fail("a number"); }
  bool Uint64(uint64_t) { return fail("a number"); }
  bool Double(double) { return fail("a number"); }
  // Not called: numbers are parsed as numbers.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return fail("a number"); }

  // Why the handler stopped the parse; empty when it did not.
  const std::string& reason() const { return reason_; }

 private:
  bool fail(const char* what) {
    if (depth_ == 0) {
      reason_ = std::string("labels are ") + what + ", not a JSON object";
    } else {
      reason_ = "label \"" + key_ + "\" holds " + what + ", not a string";
    }
    return false;
  }

  LabelSet& out_;
  int depth_ = 0;
  std::string key_;
  std::string reason_;
};

// The value of the four hexadecimal digits at `at`, or -1.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool highSurrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool lowSurrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The text with every \u escape of a lone UTF-16 surrogate (a high one not
// followed by an escaped low one, or a low one on its own) replaced by
// \ufffd, as invalid UTF-8 is replaced elsewhere; nothing when there is
// none. The json type keeps such escapes as they were written, and the
// parser would fail on them (or, for a low one, yield bytes that are no
// UTF-8). Other backslash escapes are stepped over whole, so an escaped
// backslash before "u" is left alone; malformed escapes are left to the
// parser to report.
std::optional<std::string> withoutLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t i = s.find('\\'); i != std::string_view::npos && i + 1 < s.size(); i = s.find('\\', i)) {
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int cp = hex4(s, i + 2);
    if (highSurrogate(cp) && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && lowSurrogate(hex4(s, i + 8))) {
      i += 12;  // a pair
      continue;
    }
    if (highSurrogate(cp) || lowSurrogate(cp)) {
      if (!out) out.emplace();
      out->append(s.substr(copied, i - copied)).append("\\ufffd");
      copied = i + 6;
    }
    i += 2;
  }
  if (out) out->append(s.substr(copied));
  return out;
}

}  // namespace

Result<LabelSet> parseLabelsJson(std::string_view json) {
  std::optional<std::string> mended;
  if (json.find("\\u") != std::string_view::npos) {
    mended = withoutLoneSurrogates(json);
    if (mended) json = *mended;
  }
  LabelSet labels;
  LabelsHandler handler(labels);
  rapidjson::MemoryStream ms(json.data(), json.size());
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseNoFlags>(ms, handler);
  if (!ok) {
    if (!handler.reason().empty()) return Error(handler.reason());
    return Error(std::string("invalid labels JSON at offset ") + std::to_string(ok.Offset()) + ": " +
                 rapidjson::GetParseError_En(ok.Code()));
  }
  return labels;
}

}  // namespace lpa::lumrin
