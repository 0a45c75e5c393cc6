/*
 * Keeps a running row count and logs rate and remaining time from it. Add only counts; MaybeReport
 * does the timing and can be called as often as the caller likes.
 */
#include "verify/progress.h"

#include <algorithm>

#include "binlog_sync/common/logging.h"

namespace verify {

// `last_` copies `start_`, which relies on `start_` being declared first. The first line therefore
// comes one full interval after construction.
Progress::Progress(int64_t expectedRows, std::chrono::seconds interval)
    : expected_(expectedRows), interval_(interval), start_(Clock::now()), last_(start_) {}

void Progress::Add(int64_t rows) { rows_ += rows; }

void Progress::MaybeReport() {
  const auto now = Clock::now();
  if (now - last_ < interval_) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(rows_) / seconds : 0.0;
  // The estimate can fall short of the real count: never show an ETA below zero.
  const int64_t expected = std::max(expected_, rows_);
  // With 1000 of 5000 rows after 10 s the rate is 100 rows/s, leaving 4000 / 100 = 40 s. A zero
  // rate gives 0 instead of a division by zero.
  const auto eta = rate > 0 ? std::chrono::nanoseconds(static_cast<int64_t>(
                                  static_cast<double>(expected - rows_) / rate * 1e9))
                            : std::chrono::nanoseconds(0);
  binlog_sync::Infof("[PROGRESS] {} of about {} rows compared ({:.0f}%), {:.0f} rows/s, ETA {}", rows_, expected,
                     expected > 0 ? 100.0 * static_cast<double>(rows_) / static_cast<double>(expected) : 100.0,
                     rate, binlog_sync::ShortDuration{std::chrono::duration_cast<std::chrono::seconds>(eta)});
}

}  // namespace verify
