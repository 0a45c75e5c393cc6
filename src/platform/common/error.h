#pragma once
// Errors as values. An Error carries its message text; the few outcomes that
// callers must tell apart carry a kind besides.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

enum class ErrorKind {
  kGeneric,
  kNoRows,            // a single-row query found no row
  kDeadlineExceeded,  // a wait ran out before a result arrived
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool IsNoRows() const { return kind_ == ErrorKind::kNoRows; }
  bool IsDeadlineExceeded() const { return kind_ == ErrorKind::kDeadlineExceeded; }

  // A new error whose text is "context: inner text"; the kind is kept.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_;
};

// Success, or the error of a failed operation.
using Status = std::optional<Error>;
inline Status Ok() { return std::nullopt; }

// A value or the error that kept it from being made.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { return std::get<1>(state_); }
  Status status() const { return ok() ? Ok() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  auto format(const platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
