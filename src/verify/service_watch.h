#pragma once
// Tells lag from loss: how far the service has applied the primary's binlog
// on the secondary, waits for it to pass a position, and holds the comparing
// back while it is far behind.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "verify/positions.h"

namespace verify {

class ServiceWatch {
 public:
  ServiceWatch(sql::Pool& primary, sql::Pool& secondary, std::chrono::seconds timeout, uint64_t maxLagBytes);

  // Whether the primary writes a binlog and the secondary keeps a position;
  // without both nothing can be waited for. Logs once when not.
  platform::Status Start();
  bool tracking() const { return tracking_; }

  // The primary's binlog end now; nullopt when not tracking.
  platform::Result<std::optional<Coordinates>> PrimaryNow();
  // Waits until the service has applied up to `target`, at most the timeout;
  // true when it got there.
  platform::Result<bool> WaitUntilApplied(const Coordinates& target);
  // Waits while the service is more than the bound behind, at most the timeout.
  platform::Status PauseWhileBehind();

 private:
  platform::Result<std::optional<uint64_t>> lagBytes();
  sql::Pool& primary_;
  sql::Pool& secondary_;
  std::chrono::seconds timeout_;
  uint64_t maxLagBytes_;
  bool tracking_ = false;
};

}  // namespace verify
