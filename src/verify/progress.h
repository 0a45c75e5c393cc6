#pragma once
// A progress line at most every interval: rows compared, rate and an ETA
// from the catalogue's row estimates.

#include <chrono>
#include <cstdint>

namespace verify {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  Progress(int64_t expectedRows, std::chrono::seconds interval = std::chrono::seconds(10));

  void Add(int64_t rows);
  // Logs a line when the interval has passed since the last one.
  void MaybeReport();
  int64_t rows() const { return rows_; }

 private:
  int64_t expected_;
  int64_t rows_ = 0;
  Clock::duration interval_;
  Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace verify
