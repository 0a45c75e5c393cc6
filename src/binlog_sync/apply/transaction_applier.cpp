/*
 * Hands row statements and savepoints to the grouped applier's group in the order they come;
 * nothing is sent from here, so Apply returns Ok at once.
 */
#include "binlog_sync/apply/transaction_applier.h"

#include <utility>

namespace binlog_sync {

using platform::Ok;
using platform::Status;

Status TransactionApplier::Apply(GroupEntry statement) {
  // Only an INSERT added while the replay window is open carries this mark.
  statement.duplicateMeansApplied = statement.isInsert() && context_.replayWindowOpen();
  grouped_.group().Add(std::move(statement));
  return Ok();
}

void TransactionApplier::Savepoint(std::string statement) {
  GroupEntry entry;
  entry.kind = GroupEntry::Kind::kSavepoint;
  entry.text = std::move(statement);
  grouped_.group().Add(std::move(entry));
}

}  // namespace binlog_sync
