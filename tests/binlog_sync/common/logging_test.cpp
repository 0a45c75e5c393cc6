/*
 * Checks how a log line is built and how it reaches the logger's sink. The first tests call the
 * formatting functions directly with fixed times and messages. The later ones install a logger
 * whose sink stores or prints finished lines, then log through the public functions. The time zone
 * and the logger belong to the whole process, so the helpers here put the zone back and remove the
 * logger after use.
 */
#include "binlog_sync/common/logging.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace binlog_sync {
namespace {

using std::chrono::system_clock;

// Sets TZ for one scope and restores it afterwards, including the case where it was not set at
// all. tzset makes the C library read the variable again after each change.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The sum is in nanoseconds and is cast to the clock's own unit, which the standard leaves open.
// The one-nanosecond case below needs a clock that fine.
system_clock::time_point At(int64_t seconds, int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(LogLine, MembersInOrderWithoutSpaces) {
  ScopedZone utc("UTC");
  EXPECT_EQ(FormatLogLine(At(1704164645, 0), Level::kWarn, "[WARN] x"),
            "{\"time\":\"2024-01-02T03:04:05Z\",\"level\":\"WARN\",\"msg\":\"[WARN] x\"}\n");
}

// The fraction loses its trailing zeros and disappears when it is zero: 120000000 ns is .12 and 1
// ns needs all nine digits. The offset moves the clock time: 03:04 UTC is 08:34 at +05:30, and
// 22:04 of the day before at -05:00.
TEST(LogLine, TimeFractionAndZone) {
  struct Case {
    const char* zone;
    int64_t nanos;
    const char* time;
  };
  const Case cases[] = {
      {"UTC", 0, "2024-01-02T03:04:05Z"},
      {"UTC", 120000000, "2024-01-02T03:04:05.12Z"},
      {"UTC", 1, "2024-01-02T03:04:05.000000001Z"},
      {"Asia/Kolkata", 500000000, "2024-01-02T08:34:05.5+05:30"},
      {"America/New_York", 0, "2024-01-01T22:04:05-05:00"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    std::string line = FormatLogLine(At(1704164645, c.nanos), Level::kInfo, "m");
    EXPECT_EQ(line, fmt::format("{{\"time\":\"{}\",\"level\":\"INFO\",\"msg\":\"m\"}}\n", c.time)) << c.zone;
  }
}

TEST(LogLine, Escaping) {
  struct Case {
    std::string msg;
    std::string escaped;
  };
  const Case cases[] = {
      {"say \"hi\" \\ there", "say \\\"hi\\\" \\\\ there"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0x", 5) + "\x01\x1f", "nul\\u0000x\\u0001\\u001f"},
      {"<b>&amp;</b>", "<b>&amp;</b>"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"bad\xff\xfe", "bad\\ufffd\\ufffd"},
      {"cut\xc3", "cut\\ufffd"},
      {"overlong\xc0\x80", "overlong\\ufffd\\ufffd"},
      {"surrogate\xed\xa0\x80", "surrogate\\ufffd\\ufffd\\ufffd"},
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonEscaped(out, c.msg);
    EXPECT_EQ(out, c.escaped) << c.msg;
  }
}

// The sink captures this fixture, so TearDown takes the logger away before the members are
// destroyed. The lock covers logging from several threads.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogger(std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  void TearDown() override { SetLogger(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Skips the seven characters of the opening "msg":" and drops the last three, the quote, the
  // brace and the newline. This works because msg is the last member. The text stays escaped.
  static std::string Msg(const std::string& line) {
    auto at = line.find("\"msg\":\"");
    return line.substr(at + 7, line.size() - at - 7 - 3);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, PlaceholdersFilledOnlyWithArguments) {
  // Without arguments the text is not treated as a format, so the percent sign and the braces come
  // through unchanged.
  Info("100% done {}");
  Info("[{}] Rotated to {}", "mariadb-primary", "mysql-bin.000002");
  Warnf("[RETRY] Retrying in {} (attempt {}/{})", ShortDuration{std::chrono::milliseconds(200)}, 1, 3);
  Errorf("Service error: {}", platform::Error("failed to load position: boom"));
  Infof("Received {}, shutting down...", SignalName{SIGTERM});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Msg(lines[0]), "100% done {}");
  EXPECT_EQ(Msg(lines[1]), "[mariadb-primary] Rotated to mysql-bin.000002");
  EXPECT_EQ(Msg(lines[2]), "[RETRY] Retrying in 200ms (attempt 1/3)");
  EXPECT_NE(lines[2].find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_EQ(Msg(lines[3]), "Service error: failed to load position: boom");
  EXPECT_NE(lines[3].find("\"level\":\"ERROR\""), std::string::npos);
  EXPECT_EQ(Msg(lines[4]), "Received terminated, shutting down...");
}

// Eight threads with 500 messages each give 4000 lines. One newline in each line, at its end,
// shows that the sink receives whole lines.
TEST_F(CapturedLog, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Infof("[T{}] message {} {}", t, i, std::string(200, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4000u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  }
}

TEST(Durations, ShortUnitForm) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  // Units below the largest one stay even when they are zero, so 120 s is 2m0s. 3723 s is 3600 +
  // 120 + 3, or 1h2m3s.
  const Case cases[] = {
      {0ns, "0s"},          {200ms, "200ms"},        {1500ms, "1.5s"},     {120s, "2m0s"},
      {800ms, "800ms"},     {1500us, "1.5ms"},       {999ns, "999ns"},     {1s, "1s"},
      {3723s, "1h2m3s"},    {90500ms, "1m30.5s"},    {2500ns, "2.5µs"},   {-200ms, "-200ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortDuration(c.d), c.text) << c.d.count();
}

// The statement runs in a child process, so neither its logger nor its exit touches the other
// tests. The sink writes to stderr because that is the stream the pattern is matched against. The
// closing $ proves that "after" was not written.
TEST(Fatal, WritesItsLineLastAndExitsOne) {
  EXPECT_EXIT(
      {
        SetLogger(std::make_shared<Logger>([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); }));
        Info("before");
        Fatalf("Failed to ping primary MariaDB: {}", "down");
        Info("after");
      },
      ::testing::ExitedWithCode(1), "before.*\n.*\"level\":\"ERROR\",\"msg\":\"Failed to ping primary MariaDB: down\"\\}\n$");
}

}  // namespace
}  // namespace binlog_sync
