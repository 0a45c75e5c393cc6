#pragma once
// How each table of the stream fares: failures in a row, the skip past
// maxFailures of them, and the schema first seen for it (drift).

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "binlog_sync/observe/service_metrics.h"

namespace binlog_sync {

class TableHealth {
 public:
  // The table failed maxFailures times in a row: its events are passed over.
  bool IsSkipped(const std::string& schema, const std::string& table) const;
  // Its failures in a row so far.
  int64_t Failures(const std::string& schema, const std::string& table) const;
  // A row statement of the table succeeded or failed; a failure is logged
  // with the count so far.
  void CountOutcome(const std::string& schema, const std::string& table, bool applied);

  // True, with the change logged, when `schemaHash` differs from the hash
  // recorded for the table; the first hash seen is recorded.
  bool Drifted(const std::string& schema, const std::string& table, const std::string& schemaHash);
  // A statement the service ran may have changed any table: the next hash
  // read of each table is recorded anew.
  void RenewSchemaRecords();

  int64_t maxFailures = 5;
  // Told of each failure and skip; may be null.
  observe::ServiceMetrics* metrics = nullptr;

 private:
  std::unordered_map<std::string, int64_t> failedTables_;
  mutable std::shared_mutex failedTablesMu_;
  std::unordered_map<std::string, std::string> schemaHashes_;
  mutable std::shared_mutex schemaHashesMu_;
};

}  // namespace binlog_sync
