/*
 * Runs one row statement at a time through the shared executor and counts the outcome for its
 * table. A statement that gets no execution, or still fails after its retries, is logged, counted
 * as failed and answered with Ok, so the caller goes on to the next row. Only a stop comes back as
 * an error.
 */
#include "binlog_sync/apply/row_applier.h"

#include "binlog_sync/common/logging.h"

namespace binlog_sync {

using platform::Ok;
using platform::Result;
using platform::Status;

void RowApplier::BeginRows(ChangeKind kind, const std::string& schema, const std::string& table) {
  Infof("[{}] {}.{}", ChangeKindText(kind), schema, table);
}

Status RowApplier::Apply(GroupEntry statement) {
  const RowTarget& target = *statement.target;
  const std::string text = statement.Statement();
  const std::string_view kind = statement.KindText();
  Result<RetryingExecutor::Execution> execution = context_.executor().ExecutionFor(text);
  if (!execution.ok()) {
    Errorf("[ERROR] {} cannot be applied: {}", kind, execution.error());
    context_.health().CountOutcome(target.schema, target.table, false);
    return Ok();
  }
  const bool isInsert = statement.isInsert();
  // The replay window widens what a duplicate key may mean for an INSERT; isInsert is set in and
  // out of it.
  RetryOptions options{.duplicateMeansApplied = isInsert && context_.replayWindowOpen(), .isInsert = isInsert};
  // The execution refers to its text: both live until the statement ends.
  const std::string cleanupText = statement.movedRowCleanup.empty() ? std::string() : target.checks + statement.movedRowCleanup;
  Result<RetryingExecutor::Execution> cleanup = RetryingExecutor::Execution{};
  if (!cleanupText.empty()) {
    cleanup = context_.executor().ExecutionFor(cleanupText);
    if (cleanup.ok()) {
      // Holds cleanup by reference, so cleanup must outlive ExecuteWithRetry. The pool is fetched
      // at each call because a reconnect may have replaced it.
      options.removeMovedRow = [&] {
        std::shared_ptr<sql::Pool> pool = context_.secondary().Get();
        return cleanup.value()(*pool);
      };
    }
  }
  if (Status err = context_.executor().ExecuteWithRetry(execution.value(), options)) {
    // A stopped statement was not applied, so it counts as neither success nor failure.
    if (err->IsStopped()) return err;
    Errorf("[ERROR] {} failed after retries: {}", kind, *err);
    context_.health().CountOutcome(target.schema, target.table, false);
  } else {
    context_.CountRowsApplied(1);
    context_.RecordApplied(target.schema, target.table, statement.kind, 1);
    context_.health().CountOutcome(target.schema, target.table, true);
  }
  return Ok();
}

}  // namespace binlog_sync
