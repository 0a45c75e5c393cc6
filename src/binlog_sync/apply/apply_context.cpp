#include "binlog_sync/apply/apply_context.h"

#include <utility>

#include "binlog_sync/common/logging.h"

namespace binlog_sync {

using platform::Result;
using platform::Status;

ApplyContext::ApplyContext(sql::PoolRef& secondary, sql::ConnectionSettings settings,
                           std::shared_ptr<const StopFlag> stop, observe::ServiceMetrics* metrics)
    : secondary_(secondary),
      settings_(std::move(settings)),
      statements_(settings_),
      executor_(secondary, settings_, std::move(stop)),
      metrics_(metrics) {
  executor_.metrics = metrics;
  health_.metrics = metrics;
  executor_.AddReconnectListener([this] { statements_.Reset(); });
}

Status ApplyContext::RunStatement(const binlog::QueryEvent& event) {
  // A lost connection reopens the pool and the statement session, as for a
  // row statement; what the secondary refuses is not tried again.
  Status err = executor_.ExecuteWithRetry(
      [&]() -> Result<int64_t> {
        if (Status failed = statements_.Run(event)) return *failed;
        return int64_t{0};
      },
      RetryOptions{.retryAnyError = false, .logSuccess = false});
  if (err && !err->IsStopped()) Errorf("[ERROR] Query failed: {}", *err);
  if (metrics_ && !(err && err->IsStopped())) metrics_->StatementRun(err.has_value());
  return err;
}

}  // namespace binlog_sync
