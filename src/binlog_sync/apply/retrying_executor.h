#pragma once
// Statement execution on the secondary with retries, reconnection of the
// shared secondary pool, and waits that a stop cuts short.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "binlog_sync/common/signals.h"
#include "binlog_sync/observe/service_metrics.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

// The secondary's link is gone (sql::IsLostConnection: by the error's
// number, never its text), so the statement may pass after a reconnect.
bool isConnectionError(const platform::Error& err);
bool IsDuplicateKey(const platform::Error& err);
// A deadlock or a lock-wait time-out: the statement may pass when run again.
bool IsLockConflict(const platform::Error& err);
// A deadlock: unlike a lock-wait time-out, it ended the whole transaction.
bool IsDeadlock(const platform::Error& err);

// How ExecuteWithRetry reads some failures.
struct RetryOptions {
  // A duplicate key counts as applied (a row applied before a restart).
  bool duplicateMeansApplied = false;
  // An INSERT that meets a duplicate key after its connection broke counts
  // as applied: the broken attempt had committed it.
  bool isInsert = false;
  // Off: a lost connection is returned at once, without a reconnect, to a
  // caller that holds a session of its own (inside a transaction) and must
  // handle the loss itself.
  bool reconnectOnConnectionLoss = true;
  // Off: only a lost connection is tried again; any other error is returned
  // at once (a read whose answer would not change).
  bool retryAnyError = true;
  // Off: nothing is logged when an attempt succeeds.
  bool logSuccess = true;
  // An UPDATE moving its row that meets a duplicate key in the replay window:
  // runs the row's cleanup (GroupEntry::movedRowCleanup); a row removed at the
  // old key means the row was at its new key already, and counts as applied.
  std::function<platform::Result<int64_t>()> removeMovedRow = nullptr;
};

class RetryingExecutor {
 public:
  // One execution of a statement on a pool: its affected-row count.
  using Execution = std::function<platform::Result<int64_t>(sql::Pool&)>;
  // One attempt of a statement wherever the caller runs it.
  using Attempt = std::function<platform::Result<int64_t>()>;
  // Told that the secondary pool is being reopened: the pool in use is
  // closed, and whatever was tied to it (sessions, catalogue reads) is stale.
  using ReconnectListener = std::function<void()>;

  // `secondary` is shared with every other holder of the secondary pool and
  // replaced here; `settings` reopen it. A stop on `stop` ends every wait.
  RetryingExecutor(sql::PoolRef& secondary, sql::ConnectionSettings settings, std::shared_ptr<const StopFlag> stop);

  // How a statement reaches the secondary: as text when it fits in one
  // packet, else prepared with its longest values sent in pieces. An error
  // when a single value can never fit.
  platform::Result<Execution> ExecutionFor(std::string_view statement);

  // Tries `attempt` up to 1 + retryAttempts times, with waits of
  // retryDelay * 2^k, reconnecting after a lost connection. The last
  // attempt's error, or an error whose IsStopped() is true when a stop cut a
  // wait short (the statement is then not applied).
  platform::Status ExecuteWithRetry(const Attempt& attempt, const RetryOptions& options = {});
  // The same with `execution` on the pool current at each attempt.
  platform::Status ExecuteWithRetry(const Execution& execution, const RetryOptions& options = {});

  // A read of the secondary (run on the pool current at each attempt) tried
  // again, with the same waits and reconnects, only after a lost connection.
  // Its value, its first other error, the last lost connection when every
  // attempt failed, or a stopped error.
  template <typename T>
  platform::Result<T> ReadWithRetry(const std::function<platform::Result<T>()>& read) {
    std::optional<platform::Result<T>> last;
    platform::Status failed = ExecuteWithRetry(
        [&]() -> platform::Result<int64_t> {
          last.emplace(read());
          if (!last->ok()) return last->error();
          return int64_t{0};
        },
        RetryOptions{.retryAnyError = false, .logSuccess = false});
    if (failed) return *failed;
    return std::move(*last);
  }

  // Closes the current pool and opens a new one, in up to 5 attempts with
  // pauses of reconnectStep * n. The new pool is current from its opening,
  // tested or not. The last attempt's error, or a stopped error.
  platform::Status Reconnect();
  // Called, in order, at the start of every reconnect.
  void AddReconnectListener(ReconnectListener listener);
  // Reconnects begun so far.
  uint64_t reconnects() const { return reconnects_.load(); }
  // The stop that ends every wait here, for callers with waits of their own.
  const StopFlag& stopFlag() const { return *stop_; }

  int64_t retryAttempts = 3;
  std::chrono::nanoseconds retryDelay = std::chrono::milliseconds(100);
  // Pause after the n-th failed reconnection attempt: n times this.
  std::chrono::nanoseconds reconnectStep = std::chrono::seconds(1);
  // Told of each retry and reconnect; may be null.
  observe::ServiceMetrics* metrics = nullptr;

 private:
  sql::PoolRef& secondary_;
  sql::ConnectionSettings settings_;
  std::shared_ptr<const StopFlag> stop_;
  std::vector<ReconnectListener> listeners_;
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace binlog_sync
