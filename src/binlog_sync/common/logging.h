#pragma once
// The process-wide logger: one JSON object per line on standard output,
// members time, level and msg, each line written whole in one write.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/error.h"

namespace binlog_sync {

enum class Level { kInfo = 0, kWarn = 4, kError = 8 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to standard output.
  Logger();
  // Writes every line to `sink` instead (tests).
  explicit Logger(Sink sink);

  void Write(Level level, std::string_view msg);

  void Info(std::string_view msg) { Write(Level::kInfo, msg); }
  void Warn(std::string_view msg) { Write(Level::kWarn, msg); }
  void Error(std::string_view msg) { Write(Level::kError, msg); }

 private:
  Sink sink_;
};

// Creates the process-wide logger writing to standard output and makes it
// the one every call uses.
void InitLogger();
// Replaces the process-wide logger (tests capture lines this way).
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> CurrentLogger();

// The line for one message, with its line feed.
std::string FormatLogLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg);
// RFC 3339 in the local zone: fraction trimmed of trailing zeros (none when
// zero), Z or the offset as +hh:mm.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point when);
// How a JSON string is escaped beyond the common rules (quote, backslash,
// control bytes, U+2028/U+2029, each invalid UTF-8 byte as \ufffd).
enum class JsonEscaping {
  kLogLine,   // < > & unchanged; every other control byte as \u00XX
  kHtmlSafe,  // < > & as \u003c \u003e \u0026; \b and \f by their short forms
};
// JSON string body of `text`, without quotes.
void AppendJsonEscaped(std::string& out, std::string_view text, JsonEscaping style = JsonEscaping::kLogLine);

void Info(std::string_view msg);
void Warn(std::string_view msg);
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  CurrentLogger()->Write(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args) {
  CurrentLogger()->Write(Level::kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  CurrentLogger()->Write(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  CurrentLogger()->Write(Level::kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  CurrentLogger()->Write(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}
[[noreturn]] void ExitAfterFatal();
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  CurrentLogger()->Write(Level::kError, fmt::format(format, std::forward<Args>(args)...));
  ExitAfterFatal();
}

// A span of time printed in short unit form: 200ms, 1.5s, 2m0s.
struct ShortDuration {
  std::chrono::nanoseconds value;
};
std::string FormatShortDuration(std::chrono::nanoseconds d);

// A signal printed by its name: "interrupt", "terminated".
struct SignalName {
  int signal;
};
std::string_view SignalText(int signal);

}  // namespace binlog_sync

template <>
struct fmt::formatter<binlog_sync::ShortDuration> : fmt::formatter<std::string_view> {
  auto format(const binlog_sync::ShortDuration& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(binlog_sync::FormatShortDuration(d.value), ctx);
  }
};
template <>
struct fmt::formatter<binlog_sync::SignalName> : fmt::formatter<std::string_view> {
  auto format(const binlog_sync::SignalName& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(binlog_sync::SignalText(s.signal), ctx);
  }
};
