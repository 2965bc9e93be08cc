#include "lumrin/labels_json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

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

}  // namespace

Result<LabelSet> parseLabelsJson(std::string_view json) {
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
