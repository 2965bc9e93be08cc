// A request and a response writer held in memory, for calling a handler
// without a connection.
#pragma once

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/handler.h"

namespace lpa::testing {

class MemoryRequest : public http::Request {
 public:
  std::string methodText = "GET";
  std::string targetText = "/";
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string_view method() const override { return methodText; }
  std::string_view target() const override { return targetText; }
  std::string_view path() const override { return std::string_view(targetText).substr(0, targetText.find('?')); }
  std::optional<std::string_view> header(std::string_view name) const override {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(lower);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  Result<std::string> readBody() override { return body; }
};

// Records what a handler sends: the first status, the headers set before
// it, and the body.
class RecordingWriter final : public http::ResponseWriter {
 public:
  std::map<std::string, std::string> headers;
  int status = 0;
  std::string body;

  void setHeader(std::string_view name, std::string_view value) override {
    if (!status) headers[std::string(name)] = std::string(value);
  }
  void writeHeader(int s) override {
    if (!status) status = s;
  }
  Status write(std::string_view data) override {
    if (!status) status = 200;
    body.append(data);
    return {};
  }
  bool headerWritten() const override { return status != 0; }
};

}  // namespace lpa::testing
