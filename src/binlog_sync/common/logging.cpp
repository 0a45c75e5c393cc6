/*
 * Turns messages into JSON lines and passes them to the current logger's sink. The free functions
 * fetch the logger from a mutex-guarded slot, Logger::Write stamps the time and formats the line,
 * and the sink receives it whole. The slot's lock covers only fetching or replacing the logger,
 * not the writing, so standard output has a lock of its own. Time, duration and signal formatting
 * stand apart from that path and keep no state.
 */
#include "binlog_sync/common/logging.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/common/hex.h"
#include "platform/common/utf8.h"

namespace binlog_sync {
namespace {

// Function-local statics are built on first use, so logging also works from another file's static
// initializer.
std::mutex& LoggerSlotMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Logger>& LoggerSlot() {
  static std::shared_ptr<Logger> logger;
  return logger;
}

// Standard output, one write per line, under one lock so lines never interleave.
void WriteToStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line; the loop sends the rest while the lock is still held.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a lost line is not reported
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string FormatRfc3339Local(std::chrono::system_clock::time_point when) {
  std::string out;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
  // becomes second -1 with fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    char digits[10];
    // Padding to nine digits keeps leading zeros: 50000000 ns gives "050000000", trimmed to ".05".
    // No terminator is written, hence the explicit length.
    fmt::format_to_n(digits, 9, "{:09}", frac);
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that the divisions give plain digits: -12600 seconds becomes
    // -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Logger::Logger() : sink_(WriteToStdout) {}
Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Write(Level level, std::string_view msg) {
  // The line is a temporary that ends with this statement, so a sink that keeps it must copy it.
  // Sinks may be called from several threads at once, as no lock is held here.
  sink_(FormatLogLine(std::chrono::system_clock::now(), level, msg));
}

void InitLogger() { SetLogger(std::make_shared<Logger>()); }

void SetLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(LoggerSlotMutex());
  LoggerSlot() = std::move(logger);
}

std::shared_ptr<Logger> CurrentLogger() {
  std::lock_guard lock(LoggerSlotMutex());
  // Logging before InitLogger, or after SetLogger with null, gets a default logger. The returned
  // shared_ptr keeps the logger alive for its caller even if it is replaced meanwhile.
  if (!LoggerSlot()) LoggerSlot() = std::make_shared<Logger>();
  return LoggerSlot();
}

void AppendJsonEscaped(std::string& out, std::string_view text, JsonEscaping style) {
  const bool htmlSafe = style == JsonEscaping::kHtmlSafe;
  auto appendHexEscape = [&](unsigned char b) {
    out += "\\u00";
    const char byte = static_cast<char>(b);
    platform::AppendHexDigits(out, std::string_view(&byte, 1), platform::HexCase::kLower);
  };
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (htmlSafe) out += "\\b";
          else appendHexEscape(b);
          break;
        case '\f':
          if (htmlSafe) out += "\\f";
          else appendHexEscape(b);
          break;
        case '<':
        case '>':
        case '&':
          if (htmlSafe) appendHexEscape(b);
          else out += static_cast<char>(b);
          break;
        default:
          if (b < 0x20) appendHexEscape(b);
          else out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    size_t len = platform::Utf8SequenceLength(text, i);
    if (len == 0) {
      // Only one byte is skipped, so a valid sequence starting right after a bad byte is still
      // recognised.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The mask with 0xFE drops the lowest bit, letting A8 and A9 both match; this picks between
      // them. Both count as line ends in older JavaScript, so they are escaped in either style.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

std::string FormatLogLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += "{\"time\":\"";
  line += FormatRfc3339Local(when);
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":\"";
  AppendJsonEscaped(line, msg);
  line += "\"}\n";
  return line;
}

void Info(std::string_view msg) { CurrentLogger()->Write(Level::kInfo, msg); }
void Warn(std::string_view msg) { CurrentLogger()->Write(Level::kWarn, msg); }

// Ends the process without running atexit handlers or static destructors, so threads still running
// don't see statics destroyed under them.
void ExitAfterFatal() { std::_Exit(1); }

std::string FormatShortDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the lowest int64_t would overflow; adding 1 before negating and again after, as
  // unsigned, gives its magnitude.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Integer part plus a fraction with trailing zeros dropped.
  auto withFraction = [](uint64_t value, uint64_t unit, int digits) {
    // For 1500000 ns in ms: 1500000 / 1000000 is 1, the remainder pads to "500000" and trims to
    // "5", giving "1.5".
    std::string s = std::to_string(value / unit);
    uint64_t frac = value % unit;
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + withFraction(u, 1000000, 6) + "ms";
  uint64_t totalSeconds = u / 1000000000;
  uint64_t hours = totalSeconds / 3600;
  uint64_t minutes = (totalSeconds % 3600) / 60;
  // The remainder of a minute keeps the fraction: 3661.5 s gives 1h1m1.5s. Once hours show,
  // minutes and seconds do too, as in 1h0m0s.
  std::string seconds = withFraction(u % 60000000000ULL, 1000000000, 9) + "s";
  if (hours > 0) return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

std::string_view SignalText(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace binlog_sync
