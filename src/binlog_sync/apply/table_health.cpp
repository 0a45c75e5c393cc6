/*
 * Counts each table's failures in a row and keeps the schema hash recorded for it, both under the
 * dotted table name. CountOutcome feeds the counts that IsSkipped reads, and RenewSchemaRecords
 * empties the records that Drifted compares with. Each map has its own lock, so counting failures
 * does not hold up drift checks.
 */
#include "binlog_sync/apply/table_health.h"

#include <mutex>
#include <utility>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/table_names.h"

namespace binlog_sync {

bool TableHealth::IsSkipped(const std::string& schema, const std::string& table) const {
  return Failures(schema, table) >= maxFailures;
}

int64_t TableHealth::Failures(const std::string& schema, const std::string& table) const {
  std::string key = DottedName(schema, table);
  std::shared_lock lock(failedTablesMu_);
  auto it = failedTables_.find(key);
  return it == failedTables_.end() ? 0 : it->second;
}

void TableHealth::CountOutcome(const std::string& schema, const std::string& table, bool applied) {
  std::string key = DottedName(schema, table);
  if (applied) {
    std::unique_lock lock(failedTablesMu_);
    // One success ends the run: after four failures and a success, the next failure counts as 1.
    failedTables_[std::move(key)] = 0;
    return;
  }
  // The count is copied out so that logging and metrics run without the lock.
  int64_t count = 0;
  {
    std::unique_lock lock(failedTablesMu_);
    count = ++failedTables_[std::move(key)];
  }
  Warnf("[FAILURE] {}.{} failure count: {}/{}", schema, table, count, maxFailures);
  if (metrics) {
    metrics->RowsFailed(schema, table, 1);
    // Equality reports the skip once per run: with a maximum of 5, the fifth failure reports it
    // and a sixth does not.
    if (count == maxFailures) metrics->TableSkipped(schema, table);
  }
}

bool TableHealth::Drifted(const std::string& schema, const std::string& table, const std::string& schemaHash) {
  std::string key = DottedName(schema, table);
  bool known = false;
  std::string recorded;
  {
    std::shared_lock lock(schemaHashesMu_);
    auto it = schemaHashes_.find(key);
    if (it != schemaHashes_.end()) {
      known = true;
      if (it->second == schemaHash) return false;
      recorded = it->second;
    }
  }
  if (!known) {
    std::unique_lock lock(schemaHashesMu_);
    schemaHashes_.emplace(std::move(key), schemaHash);
    return false;
  }
  // The old hash stays recorded, so later calls with the new one return true again until the
  // records are renewed.
  Warnf("[DRIFT] Schema changed for {}.{}: {} -> {}", schema, table, recorded, schemaHash);
  return true;
}

void TableHealth::RenewSchemaRecords() {
  std::unique_lock lock(schemaHashesMu_);
  schemaHashes_.clear();
}

}  // namespace binlog_sync
