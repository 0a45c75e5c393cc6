/*
 * Works out the figures of the periodic status line and formats them. Begin sets the baseline of
 * rows and time; Take measures against it and then sets the next one itself, so each rate covers
 * only the time since the previous call.
 */
#include "binlog_sync/service/status_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace binlog_sync {

std::string StatusLine(const StatusFigures& figures) {
  const std::string gtid = figures.saved.gtid.empty() ? "" : fmt::format(" (GTID {})", figures.saved.gtid);
  return fmt::format("[STATUS] position {}:{}{}, lag {} s, {} rows/s, {} events queued", figures.saved.file,
                     figures.saved.offset, gtid, figures.lagSeconds, figures.rowsPerSecond, figures.queuedEvents);
}

int64_t LagSeconds(uint32_t eventTimestamp, size_t queuedEvents, std::chrono::system_clock::time_point wallNow) {
  if (queuedEvents == 0 || eventTimestamp == 0) return 0;
  // Whole seconds in signed 64 bits, so that an event stamped ahead of the clock gives a negative
  // difference, not a wrapped one. Stamped 1000 with the clock at 1007.9, the lag is 7.
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
  // A primary whose clock runs ahead is not behind.
  return std::max<int64_t>(0, nowSeconds - eventTimestamp);
}

void StatusReport::Begin(uint64_t rows, std::chrono::steady_clock::time_point now) {
  rowsAtBegin_ = rows;
  begun_ = now;
}

StatusFigures StatusReport::Take(const BinlogPosition& saved, uint64_t rows, size_t queuedEvents,
                                 std::chrono::system_clock::time_point wallNow,
                                 std::chrono::steady_clock::time_point now) {
  StatusFigures figures;
  figures.saved = saved;
  figures.queuedEvents = queuedEvents;
  figures.lagSeconds = LagSeconds(lastEventTimestamp(), queuedEvents, wallNow);
  const double seconds = std::chrono::duration<double>(now - begun_).count();
  // The rate stays 0 when no time has passed, which would divide by zero, or when the count has
  // not grown, since the unsigned difference could wrap. 100 rows in 30 s round to 3.
  if (seconds > 0 && rows > rowsAtBegin_) {
    figures.rowsPerSecond = std::llround(static_cast<double>(rows - rowsAtBegin_) / seconds);
  }
  Begin(rows, now);
  return figures;
}

}  // namespace binlog_sync
