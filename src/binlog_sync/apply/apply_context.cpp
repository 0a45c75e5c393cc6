#include "binlog_sync/apply/apply_context.h"

#include <utility>

#include "binlog_sync/common/logging.h"

namespace binlog_sync {

using platform::Status;

ApplyContext::ApplyContext(sql::PoolRef& secondary, sql::ConnectionSettings settings,
                           std::shared_ptr<const StopFlag> stop)
    : secondary_(secondary),
      settings_(std::move(settings)),
      statements_(settings_),
      executor_(secondary, settings_, std::move(stop)) {
  executor_.AddReconnectListener([this] { statements_.Reset(); });
}

Status ApplyContext::RunStatement(const binlog::QueryEvent& event) {
  Status err = statements_.Run(event);
  if (err && !err->IsStopped()) Errorf("[ERROR] Query failed: {}", *err);
  return err;
}

}  // namespace binlog_sync
