#pragma once
// Errors as values. An Error carries its message text; the few outcomes that
// callers must tell apart carry a kind besides, and a server's error carries
// its number. Status and Result are [[nodiscard]]: a caller that drops one
// gets a compiler warning, so a failure cannot be ignored by accident.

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
  kStopped,           // a stop was asked for before the work was done
  kLostConnection,    // the link is gone, and no library number says so
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, unsigned code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The server's or client library's error number (1062 for a duplicate
  // key); 0 for errors of our own.
  unsigned code() const { return code_; }
  bool IsNoRows() const { return kind_ == ErrorKind::kNoRows; }
  bool IsDeadlineExceeded() const { return kind_ == ErrorKind::kDeadlineExceeded; }
  bool IsStopped() const { return kind_ == ErrorKind::kStopped; }

  // A new error whose text is "context: inner text"; the kind and number are kept.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), kind_, code_);
  }

 private:
  std::string message_;
  ErrorKind kind_;
  unsigned code_;
};

// Success (empty), or the error of a failed operation.
class [[nodiscard]] Status : public std::optional<Error> {
 public:
  Status() = default;
  Status(std::nullopt_t) {}                                     // NOLINT: implicit by design
  Status(Error error) : std::optional<Error>(std::move(error)) {}  // NOLINT
  Status(std::optional<Error> error) : std::optional<Error>(std::move(error)) {}  // NOLINT
};
inline Status Ok() { return Status(); }

// A value or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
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
