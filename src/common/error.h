// The common folder: what every other folder builds on (errors as values,
// cancellation context, logging, UTF-8, JSON, varints, label sets). It
// depends on no other folder.
//
// Errors as values: every fallible operation returns Status or Result<T>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace lpa {

// An error: its text, and for database errors the server's SQLSTATE code.
struct Error {
  std::string message;
  std::string sqlstate;  // empty unless the error came from the database server

  Error() = default;
  explicit Error(std::string msg, std::string code = {}) : message(std::move(msg)), sqlstate(std::move(code)) {}

  const std::string& text() const { return message; }
};

// Wraps an error with a short lower-case prefix naming the failed step:
// wrap("error closing write batch", e) reads "error closing write batch: <e>".
// The SQLSTATE travels with it.
inline Error wrap(std::string_view prefix, const Error& inner) {
  std::string m;
  m.reserve(prefix.size() + 2 + inner.message.size());
  m.append(prefix).append(": ").append(inner.message);
  return Error(std::move(m), inner.sqlstate);
}

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e)) {}  // NOLINT: implicit on purpose
  static Status ok() { return {}; }

  bool isOk() const { return !err_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}      // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool isOk() const { return v_.index() == 0; }
  explicit operator bool() const { return isOk(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return isOk() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace lpa
