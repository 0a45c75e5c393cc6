/*
 * Checks the figures of a periodic status line and its text. A report is begun with a row count
 * and a steady-clock time, told the timestamps of applied events, and then asked for figures.
 * Those figures are a plain struct that the line formatter turns into text, so calculation and
 * wording are tested apart.
 */
#include "binlog_sync/service/status_report.h"

#include <gtest/gtest.h>

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

TEST(StatusLine, NamesPositionLagRateAndQueue) {
  EXPECT_EQ(StatusLine({{"mysql-bin.000012", 4567, ""}, 3, 250, 17}),
            "[STATUS] position mysql-bin.000012:4567, lag 3 s, 250 rows/s, 17 events queued");
  EXPECT_EQ(StatusLine({{"mysql-bin.000012", 4567, "0-1-80,7-1-3"}, 0, 0, 0}),
            "[STATUS] position mysql-bin.000012:4567 (GTID 0-1-80,7-1-3), lag 0 s, 0 rows/s, 0 events queued");
  EXPECT_EQ(StatusLine({}), "[STATUS] position :0, lag 0 s, 0 rows/s, 0 events queued");
}

TEST(StatusReport, FiguresOfOneInterval) {
  // Fixed so that lags are exact: 1700000100 minus an event at 1700000040 gives 60 s.
  const WallClock::time_point wallNow{std::chrono::seconds(1700000100)};
  struct Case {
    const char* name;
    uint32_t lastEventTimestamp;  // 0: no event applied yet
    size_t queued;
    uint64_t rowsAtBegin;
    uint64_t rowsAtTake;
    std::chrono::milliseconds interval;
    int64_t lag;
    int64_t rate;
  };
  // Rate is rows gained over the interval: (400 - 100) / 30 s = 10, and 5 rows in 2 s is 2.5,
  // rounded to 3. An empty queue, a missing event or a timestamp ahead of the wall clock gives lag
  // 0, and a zero interval gives rate 0 instead of a division by zero.
  const Case cases[] = {
      {"behind with events queued", 1700000040, 5, 100, 400, 30s, 60, 10},
      {"caught up: nothing queued", 1700000040, 0, 0, 0, 30s, 0, 0},
      {"no event applied yet", 0, 3, 0, 0, 30s, 0, 0},
      {"a primary clock ahead is no lag", 1700000200, 2, 0, 0, 30s, 0, 0},
      {"rate rounds to the nearest row", 1700000099, 1, 0, 5, 2000ms, 1, 3},
      {"no time passed", 1700000100, 1, 0, 9, 0ms, 0, 0},
  };
  for (const Case& c : cases) {
    StatusReport report;
    const SteadyClock::time_point begun = SteadyClock::now();
    report.Begin(c.rowsAtBegin, begun);
    if (c.lastEventTimestamp != 0) report.Applied(c.lastEventTimestamp);
    StatusFigures f = report.Take({"b.000001", 4, ""}, c.rowsAtTake, c.queued, wallNow, begun + c.interval);
    EXPECT_EQ(f.lagSeconds, c.lag) << c.name;
    EXPECT_EQ(f.rowsPerSecond, c.rate) << c.name;
    EXPECT_EQ(f.queuedEvents, c.queued) << c.name;
    EXPECT_EQ(f.saved.file, "b.000001") << c.name;
    EXPECT_EQ(f.saved.offset, 4u) << c.name;
  }
}

TEST(StatusReport, EachLineCountsTheRowsSinceTheLastOne) {
  StatusReport report;
  const SteadyClock::time_point begun = SteadyClock::now();
  const WallClock::time_point wallNow = WallClock::now();
  report.Begin(1000, begun);
  EXPECT_EQ(report.Take({}, 1600, 0, wallNow, begun + 10s).rowsPerSecond, 60);
  // Measured from the previous take: 100 rows in 10 s is 10, where counting from the beginning
  // would give 700 / 20 = 35.
  EXPECT_EQ(report.Take({}, 1700, 0, wallNow, begun + 20s).rowsPerSecond, 10);
  EXPECT_EQ(report.Take({}, 1700, 0, wallNow, begun + 30s).rowsPerSecond, 0);
}

}  // namespace
}  // namespace binlog_sync
