#pragma once
// What a table copy is given by the transfer that runs it: where rows go,
// the shared page budget, the stop token and the progress sink. A copier
// sees nothing else of the transfer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "binlog_sync/copy/copy_mode.h"
#include "binlog_sync/observe/service_metrics.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

class PageBudget;

// Asked at every chunk or page boundary; safe from every copier at once.
class CopyStop {
 public:
  virtual ~CopyStop() = default;
  // True on a stop request and in the transfer's error state: the copy ends here.
  virtual bool ShouldStop() = 0;
  // Stopped or failed, without asking again.
  virtual bool Ended() const = 0;
  // What a copy cut short returns.
  virtual platform::Status EndError() = 0;
};

// The table's value in the checkpoint and the transfer's totals; safe from every copier at once.
class CopyProgress {
 public:
  virtual ~CopyProgress() = default;
  virtual std::optional<int64_t> Saved(const std::string& tableKey) = 0;
  virtual void Set(const std::string& tableKey, int64_t value) = 0;
  virtual void AddRows(int64_t rows) = 0;
  virtual void CountTable() = 0;
  // Writes the checkpoint file.
  virtual void Save() = 0;
};

struct CopyContext {
  std::shared_ptr<sql::Pool> target;  // the copy's secondary sessions
  PageBudget* pageBudget = nullptr;   // bulk copy only
  CopyStop& stop;
  CopyProgress& progress;
  CopyMode mode = CopyMode::kRow;
  int64_t batchSize = 1000;
  // A checkpoint exists: rows of an earlier run may be on the secondary.
  bool resumed = false;
  // Writer sessions of a bulk table copied beside others.
  size_t writersBeside = 1;
  // Least time between two progress lines of one table.
  std::chrono::milliseconds progressInterval{10000};
  // Told of each table's count and copied rows; may be null.
  observe::ServiceMetrics* metrics = nullptr;
  // The reader holds the snapshot where streaming begins: only there can a
  // table without a key be read, its rows replayed never twice.
  bool sharedSnapshot = true;
  // The secondary takes LOAD DATA LOCAL INFILE from the copy sessions (bulk copy only).
  bool loadData = false;
};

}  // namespace binlog_sync
