// Error values: every operation that can fail returns one of these instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvelo {

// A failure with its user-facing message. Wrapping keeps the cause's text
// after the program's own text, separated by ": ".
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

// "prefix: cause" — the usual shape of a wrapped error.
inline Error wrap(const std::string& prefix, const Error& cause) {
  return Error(prefix + ": " + cause.message());
}

// The outcome of an operation that returns nothing on success.
using Err = std::optional<Error>;

// The outcome of an operation that returns a value on success.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT: implicit by design
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  const Error& error() const { return std::get<Error>(v_); }
  Err err() const { return ok() ? Err{} : Err{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orvelo
