#pragma once
// The initial transfer: copies every non-excluded database of the primary to
// the secondary, table by table, inside one consistent snapshot of the
// primary, keeping a resumable checkpoint file in the working directory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binlog_sync/common/kept_schemas.h"
#include "binlog_sync/copy/checkpoint_file.h"
#include "binlog_sync/copy/copy_context.h"
#include "binlog_sync/copy/copy_mode.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

class PageBudget;
class SnapshotReader;

struct TransferStats {
  int64_t TotalRows = 0;
  int64_t TotalTables = 0;
  int64_t TransferTime = 0;  // milliseconds
};

// The primary's databases that a transfer copies: those `kept` copies, but
// not `excluded`, in the server's order.
platform::Result<std::vector<std::string>> DatabasesToCopy(sql::Pool& primary, const std::set<std::string>& excluded,
                                                           const KeptSchemas& kept);

// The table copiers see it only as their stop token and progress sink.
class InitialTransfer : private CopyStop, private CopyProgress {
 public:
  InitialTransfer(std::shared_ptr<sql::Pool> primary, const sql::PoolRef& secondary, int64_t batchSize,
                  std::set<std::string> excluded, std::string checkpointFile);
  ~InitialTransfer();

  platform::Status Transfer(const std::vector<std::string>& excludeDBs);

  // After a successful Transfer: where streaming must begin so that nothing the
  // copy lacks is lost. On a resumed transfer these are the first run's snapshot
  // coordinates (older than this run's copy; the overlap is re-applied), and
  // when this run's readers' snapshots differ, the earliest of them.
  const std::optional<BinlogCoordinates>& snapshotPosition() const { return startPosition_; }
  // This run's latest snapshot coordinates (its readers' snapshots may differ).
  const std::optional<BinlogCoordinates>& currentSnapshotPosition() const { return currentSnapshot_; }

  std::shared_ptr<sql::Pool> primaryDB;
  const sql::PoolRef& secondaryDB;
  int64_t batchSize;
  std::set<std::string> excludedDBs;
  // The one lock of `stats` and `progress`: the table copiers of a bulk copy
  // write them at once. While a transfer runs every read and write of them,
  // the checkpoint's encoding included, holds it (see the private members
  // below); read them freely once Transfer has returned.
  std::mutex mu;
  TransferStats stats;
  std::string checkpointFile;
  TransferProgress progress;
  // Least time between two progress lines of one table copy.
  std::chrono::milliseconds progressInterval{10000};
  CopyMode copyMode = CopyMode::kRow;
  // Told of each table's progress; may be null.
  observe::ServiceMetrics* metrics = nullptr;
  // A database these do not copy is passed over, as an excluded one is.
  KeptSchemas schemas;
  // Runs once every table is walked and the checkpoint says so, before the
  // checkpoint is removed: the caller saves where streaming begins. An error
  // keeps the checkpoint, so the next start repeats only this step.
  std::function<platform::Status()> keepStartPosition;
  // Asked at every chunk boundary; true ends the copy there with the
  // checkpoint saved, and Transfer returns success with stopped() set.
  std::function<bool()> stopRequested;
  bool stopped() const { return stopped_; }
  // A table that fails is not finished, and the transfer ends with an error
  // naming it, the checkpoint kept for the next start. A lost snapshot
  // session puts the transfer in its error state: no further table begins,
  // the tables in flight end at their next chunk.
  bool failed() const { return failed_; }
  // Runs once the snapshot sessions are open (a row copy reads their
  // coordinates after it): the tests end a session there.
  std::function<void()> snapshotOpened;

  // Driver steps (exposed for the service's tests).
  void saveProgress();
  void loadProgress();
  platform::Result<std::vector<std::string>> getDatabases();
  platform::Status transferDatabase(const std::string& db);
  platform::Result<std::vector<std::string>> getTables(const std::string& db);
  platform::Result<std::string> getBinlogPosition();

 private:
  platform::Status startSnapshot();
  platform::Status finishTransfer();
  // CopyStop: a stop request and the error state end the copy.
  bool ShouldStop() override;
  bool Ended() const override { return stopped_ || failed_; }
  platform::Status EndError() override;
  // CopyProgress, each under `mu`.
  std::optional<int64_t> Saved(const std::string& tableKey) override;
  void Set(const std::string& tableKey, int64_t value) override;
  void AddRows(int64_t rows) override;
  void CountTable() override;
  void Save() override { saveProgress(); }
  // A failed table, and the error state when its reader is lost.
  void tableFailed(const std::string& tableKey, SnapshotReader& reader);
  // The transfer's end after a failure: the checkpoint saved, the failed
  // tables named; none when no table failed.
  platform::Status failedEnd();
  void endSnapshot();
  platform::Status openCopyTarget();
  // Where copied rows are written: the copy's own sessions while a transfer
  // runs, the secondary pool otherwise.
  std::shared_ptr<sql::Pool> copyTarget() const;
  // Copies one table through `reader`; a failure is logged and ends that table alone.
  platform::Status copyTable(SnapshotReader& reader, const std::string& db, const std::string& table,
                             std::function<void(int64_t)> counted = {});
  // The tables of one database, several at once, one snapshot reader each.
  platform::Status copyTablesAtOnce(const std::string& db, const std::vector<std::string>& tables);
  // Whether the reader holds the earliest snapshot, where streaming begins.
  bool isSharedReader(const SnapshotReader& reader) const;
  // For each of `tables`, whether it lacks a primary key; all false when every reader shares one snapshot.
  platform::Result<std::vector<bool>> tablesWithoutKey(const std::string& db, const std::vector<std::string>& tables);

  // With CopyProgress, the only ways to `stats` and `progress` while a transfer runs; each takes `mu`.
  int64_t databasesProcessed();
  void markCompleted(const std::string& tableKey);
  bool isCompleted(const std::string& tableKey);

  CheckpointFile file_;
  std::vector<std::unique_ptr<SnapshotReader>> readers_;
  std::unique_ptr<PageBudget> pageBudget_;
  // Writer sessions of each bulk table copy of the database in hand.
  size_t writersBeside_ = 1;
  std::shared_ptr<sql::Pool> copyTarget_;
  bool loadData_ = false;  // the bulk copy writes pages with LOAD DATA LOCAL INFILE
  std::optional<BinlogCoordinates> currentSnapshot_;  // the latest reader's
  std::optional<BinlogCoordinates> earliestSnapshot_;
  // The readers, from the first, that share the first's snapshot.
  size_t sharedReaders_ = 1;
  std::optional<BinlogCoordinates> startPosition_;
  bool resumed_ = false;
  bool checkpointKept_ = false;  // a checkpoint file of this transfer exists
  std::mutex stopMu_;            // stopRequested is asked by one copier at a time
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  // Under `mu`: the tables that failed, in order, and what put the transfer in its error state.
  std::vector<std::string> failedTables_;
  std::optional<platform::Error> failure_;
};

}  // namespace binlog_sync
