/*
 * Compares the primary's binlog end with the secondary's saved position and sleeps between polls
 * until the gap is acceptable or time runs out. Start must run first: it sets the tracking flag,
 * without which PrimaryNow returns nothing and PauseWhileBehind returns at once. Running out of
 * time is an ordinary outcome here; only failed reads become errors.
 */
#include "verify/service_watch.h"

#include <thread>

#include "binlog_sync/common/logging.h"

namespace verify {

using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kPauseReportInterval = std::chrono::seconds(10);
}  // namespace

// Both pools are held by reference and must outlive this object.
ServiceWatch::ServiceWatch(sql::Pool& primary, sql::Pool& secondary, std::chrono::seconds timeout,
                           uint64_t maxLagBytes)
    : primary_(primary), secondary_(secondary), timeout_(timeout), maxLagBytes_(maxLagBytes) {}

Status ServiceWatch::Start() {
  auto end = PrimaryEnd(primary_);
  if (!end) return end.error();
  auto applied = AppliedPosition(secondary_);
  if (!applied) return applied.error();
  // Decided once, here; a position that appears later does not turn tracking on.
  tracking_ = end->has_value() && applied->has_value();
  if (!end->has_value()) {
    binlog_sync::Warn("[WARN] The primary writes no binlog: differing chunks are compared again without waiting");
  } else if (!applied->has_value()) {
    binlog_sync::Warn(
        "[WARN] No binlog position on the secondary: differing chunks are compared again without waiting");
  }
  return platform::Ok();
}

Result<std::optional<Coordinates>> ServiceWatch::PrimaryNow() {
  if (!tracking_) return std::optional<Coordinates>();
  return PrimaryEnd(primary_);
}

// Does not look at the tracking flag: if no position is kept, it polls for the whole timeout and
// returns false.
Result<bool> ServiceWatch::WaitUntilApplied(const Coordinates& target) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    auto applied = AppliedPosition(secondary_);
    if (!applied) return applied.error();
    if (applied->has_value() && CompareCoordinates(**applied, target) >= 0) return true;
    // Tested after the read, so even a timeout of 0 checks the position once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<std::optional<uint64_t>> ServiceWatch::lagBytes() {
  auto end = PrimaryEnd(primary_);
  if (!end) return end.error();
  auto applied = AppliedPosition(secondary_);
  if (!applied) return applied.error();
  // With either side absent there is no distance to measure, and 0 lets the comparing go on.
  if (!end->has_value() || !applied->has_value()) return std::optional<uint64_t>(0);
  // Another file: the distance is unknown, take it for the whole end offset.
  auto behind = BytesBehind(**applied, **end);
  // With the applied position in file 11 and the end at offset 5000 of file 12, the lag is taken
  // as 5000.
  return std::optional<uint64_t>(behind ? *behind : (*end)->offset);
}

Status ServiceWatch::PauseWhileBehind() {
  if (!tracking_) return platform::Ok();
  const auto start = Clock::now();
  // Set one interval back so that the first pass over the bound reports at once, not after ten
  // seconds.
  auto lastReport = start - kPauseReportInterval;
  for (;;) {
    auto lag = lagBytes();
    if (!lag) return lag.error();
    const uint64_t behind = lag->value_or(0);
    if (behind <= maxLagBytes_) return platform::Ok();
    const auto now = Clock::now();
    // Each call has its own timeout, counted from its start. When it passes, the result is still
    // Ok, so lag alone never stops the run.
    if (now - start >= timeout_) {
      binlog_sync::Warnf("[LAG] The service is still {} bytes behind after {}; comparing anyway", behind,
                         binlog_sync::ShortDuration{timeout_});
      return platform::Ok();
    }
    if (now - lastReport >= kPauseReportInterval) {
      binlog_sync::Infof("[LAG] Paused: the service is {} bytes behind the primary", behind);
      lastReport = now;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace verify
