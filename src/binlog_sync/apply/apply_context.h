#pragma once
// What both appliers share of the secondary: the executor that retries and
// reconnects, the session statement events run in, the health of each
// table, the replay window after a start and the count of rows applied.

#include <atomic>
#include <cstdint>
#include <memory>

#include "binlog_sync/apply/retrying_executor.h"
#include "binlog_sync/apply/statement_session.h"
#include "binlog_sync/apply/table_health.h"
#include "binlog_sync/apply/transaction_group.h"
#include "binlog_sync/observe/service_metrics.h"
#include "binlog_sync/common/signals.h"
#include "platform/binlogclient/events.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

class ApplyContext {
 public:
  // `secondary` is shared with every other holder of the secondary pool;
  // `settings` reopen it after a lost connection. A stop on `stop` ends the
  // waits of retries and reconnects.
  // `metrics`, when set, is told of what is applied.
  ApplyContext(sql::PoolRef& secondary, sql::ConnectionSettings settings, std::shared_ptr<const StopFlag> stop,
               observe::ServiceMetrics* metrics = nullptr);

  sql::PoolRef& secondary() { return secondary_; }
  RetryingExecutor& executor() { return executor_; }
  TableHealth& health() { return health_; }

  // Runs a statement event on its own session, tried again after a lost
  // connection with the executor's waits and reconnects, as a row statement
  // is; a refusal is logged and returned at once. A stop that cut a wait
  // short gives an error whose IsStopped() is true: the statement is not run.
  platform::Status RunStatement(const binlog::QueryEvent& event);

  // While open (after a start, until the first commit), an INSERT failing on
  // a duplicate key is a row applied before a crash: it counts as applied; so
  // does an UPDATE whose row is at its new key already (its old one removed).
  void OpenReplayWindow() { replayWindow_.store(true); }
  void CloseReplayWindow() { replayWindow_.store(false); }
  bool replayWindowOpen() const { return replayWindow_.load(); }

  void CountRowsApplied(uint64_t rows) { rowsApplied_.fetch_add(rows, std::memory_order_relaxed); }
  // `rows` row statements of one kind applied to the table, for the metrics.
  void RecordApplied(const std::string& schema, const std::string& table, GroupEntry::Kind kind, uint64_t rows) {
    if (metrics_) metrics_->RowsApplied(schema, table, MetricKind(kind), rows);
  }
  observe::ServiceMetrics* metrics() const { return metrics_; }
  uint64_t rowsApplied() const { return rowsApplied_.load(std::memory_order_relaxed); }

 private:
  sql::PoolRef& secondary_;
  sql::ConnectionSettings settings_;
  StatementSession statements_;  // statement events run here, never on the pool
  RetryingExecutor executor_;
  TableHealth health_;
  std::atomic<bool> replayWindow_{false};
  std::atomic<uint64_t> rowsApplied_{0};
  observe::ServiceMetrics* const metrics_;
};

}  // namespace binlog_sync
