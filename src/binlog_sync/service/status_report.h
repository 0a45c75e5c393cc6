#pragma once
// The periodic "[STATUS]" line: where the service stands and how fast it goes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binlog_sync/common/position.h"

namespace binlog_sync {

struct StatusFigures {
  BinlogPosition saved;       // the last position saved
  int64_t lagSeconds = 0;     // how far the last applied event is behind the wall clock
  int64_t rowsPerSecond = 0;  // since the last line
  size_t queuedEvents = 0;    // read ahead, not handled yet
};

// How far an event of `eventTimestamp` (seconds since the epoch; 0 for none
// yet) is behind `wallNow`. Nothing queued means caught up: no lag.
int64_t LagSeconds(uint32_t eventTimestamp, size_t queuedEvents, std::chrono::system_clock::time_point wallNow);

// "[STATUS] position FILE:OFFSET (GTID d-s-n,...), lag N s, R rows/s, Q events queued"; the GTID part
// only when the position has a GTID state.
std::string StatusLine(const StatusFigures& figures);

// What the line needs from one line to the next.
class StatusReport {
 public:
  // Starts the first interval with `rows` applied so far.
  void Begin(uint64_t rows, std::chrono::steady_clock::time_point now);
  // The header timestamp (seconds since the epoch) of the event just applied.
  void Applied(uint32_t eventTimestamp) { lastEventTimestamp_.store(eventTimestamp, std::memory_order_relaxed); }
  // Safe from any thread, for the metrics.
  uint32_t lastEventTimestamp() const { return lastEventTimestamp_.load(std::memory_order_relaxed); }
  // The figures at `now` with `rows` applied so far, and the next interval
  // begun. Nothing queued means caught up: no lag.
  StatusFigures Take(const BinlogPosition& saved, uint64_t rows, size_t queuedEvents,
                     std::chrono::system_clock::time_point wallNow, std::chrono::steady_clock::time_point now);

 private:
  uint64_t rowsAtBegin_ = 0;
  std::chrono::steady_clock::time_point begun_;
  std::atomic<uint32_t> lastEventTimestamp_{0};
};

}  // namespace binlog_sync
