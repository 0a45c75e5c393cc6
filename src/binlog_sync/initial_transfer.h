#pragma once
// The initial transfer: copies every non-excluded database of the primary to
// the secondary, table by table, inside one consistent snapshot of the
// primary, keeping a resumable checkpoint file in the working directory.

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

#include "binlog_sync/copy_mode.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

using BinlogCoordinates = std::pair<std::string, uint32_t>;

struct TransferStats {
  int64_t TotalRows = 0;
  int64_t TotalTables = 0;
  int64_t TransferTime = 0;  // milliseconds
};

struct TransferProgress {
  int64_t DatabasesProcessed = 0;
  std::string CurrentDatabase;
  std::map<std::string, int64_t> TablesProcessed;
  std::chrono::system_clock::time_point LastCheckpoint{};
  // Members an older reader ignores; written only when set.
  // Tables whose copy ended without error: a resumed run copies nothing more of them.
  std::set<std::string> TablesCompleted;
  // The snapshot coordinates of the run that began this transfer: changes after
  // them may be missing from tables copied by that run.
  std::optional<BinlogCoordinates> FirstSnapshot;
  // Every table has been walked: a later start only keeps the coordinates
  // below and removes the file; it copies nothing again.
  bool Finished = false;
  // The snapshot coordinates of the run that finished the copy.
  std::optional<BinlogCoordinates> LastSnapshot;
};

// The checkpoint file's text for `p` (exact layout, no trailing line feed).
std::string EncodeProgress(const TransferProgress& p);
// Any JSON object of that shape; missing members stay empty.
platform::Result<TransferProgress> DecodeProgress(const std::string& text);

struct ColumnInfo {
  std::string Name;
  std::string Type;
  std::string Nullable;
  std::string Key;
  std::string Extra;
};

// The checkpoint's key of a table: "db.table", or, when a name holds a full
// stop, both names in backticks ("`a.b`.`c`"), so that no two tables share one.
std::string TableKey(const std::string& db, const std::string& table);

// Removes the checkpoint file at `path` when it records a finished copy (one
// whose position was saved before a stop kept the file from being removed).
void RemoveFinishedCheckpoint(const std::string& path);

// What the copy reads and writes of a table. Generated columns (a versioned
// table's row start and end among them) are left out: the secondary computes
// them. Columns the server hides (a long unique key's hash, implicit period
// columns) are not in the catalogue at all.
std::vector<ColumnInfo> CopiedColumns(const std::vector<ColumnInfo>& schema);
// "`a`, `b`": the INSERT's column list.
std::string InsertColumnList(const std::vector<ColumnInfo>& columns);
// The SELECT's list, every column named (INVISIBLE ones too) and read
// exactly: FLOAT is widened to DOUBLE, whose text the server writes with
// round-trip digits, while FLOAT's own text keeps six.
std::string SelectList(const std::vector<ColumnInfo>& columns);
// "SELECT <list> FROM `db`.`table`".
std::string SelectRowsFrom(const std::string& db, const std::string& table, const std::vector<ColumnInfo>& columns);

struct MinMax {
  int64_t Min = 0;
  int64_t Max = 0;   // highest key plus one, saturated at INT64_MAX
  int64_t Last = 0;  // highest key; the copy's real end, safe at INT64_MAX
};

// The primary's databases that a transfer copies: all but `excluded`, in the server's order.
platform::Result<std::vector<std::string>> DatabasesToCopy(sql::Pool& primary, const std::set<std::string>& excluded);

class InitialTransfer {
 public:
  InitialTransfer(std::shared_ptr<sql::Pool> primary, const sql::PoolRef& secondary, int64_t batchSize,
                  std::set<std::string> excluded, std::string checkpointFile);
  ~InitialTransfer();

  platform::Status Transfer(const std::vector<std::string>& excludeDBs);

  // After a successful Transfer: where streaming must begin so that nothing the
  // copy lacks is lost. On a resumed transfer these are the first run's snapshot
  // coordinates (older than this run's copy; the overlap is re-applied).
  const std::optional<BinlogCoordinates>& snapshotPosition() const { return startPosition_; }
  // This run's own snapshot coordinates.
  const std::optional<BinlogCoordinates>& currentSnapshotPosition() const { return currentSnapshot_; }

  std::shared_ptr<sql::Pool> primaryDB;
  const sql::PoolRef& secondaryDB;
  int64_t batchSize;
  std::set<std::string> excludedDBs;
  // Guards stats and progress: every read and write of them while a copy
  // may run, the checkpoint's encoding included.
  std::mutex mu;
  TransferStats stats;
  std::string checkpointFile;
  TransferProgress progress;
  // Least time between two progress lines of one table copy.
  std::chrono::milliseconds progressInterval{10000};
  CopyMode copyMode = CopyMode::kRow;
  // Runs once every table is walked and the checkpoint says so, before the
  // checkpoint is removed: the caller saves where streaming begins. An error
  // keeps the checkpoint, so the next start repeats only this step.
  std::function<platform::Status()> keepStartPosition;
  // Asked at every chunk boundary; true ends the copy there with the
  // checkpoint saved, and Transfer returns success with stopped() set.
  std::function<bool()> stopRequested;
  bool stopped() const { return stopped_; }

  // Driver steps (exposed for the service's tests).
  void saveProgress();
  void loadProgress();
  platform::Result<std::vector<std::string>> getDatabases();
  platform::Status transferDatabase(const std::string& db);
  platform::Result<std::vector<std::string>> getTables(const std::string& db);
  platform::Result<std::string> getBinlogPosition();

  // Table copy.
  platform::Status transferTable(const std::string& db, const std::string& table);
  platform::Result<std::vector<ColumnInfo>> getTableSchema(const std::string& db, const std::string& table);
  platform::Result<bool> tableHasData(const std::string& db, const std::string& table);
  platform::Result<int64_t> getRowCount(const std::string& db, const std::string& table);
  platform::Result<std::string> getPrimaryKey(const std::string& db, const std::string& table);
  platform::Result<MinMax> getMinMaxPK(const std::string& db, const std::string& table, const std::string& key);
  platform::Status transferTableChunked(const std::string& db, const std::string& table,
                                        const std::vector<ColumnInfo>& schema, int64_t rowCount,
                                        const std::string& key);
  platform::Status transferTableFullScan(const std::string& db, const std::string& table,
                                         const std::vector<ColumnInfo>& schema, int64_t rowCount);

  struct InsertOutcome {
    int64_t rows = 0;
    platform::Status err;
  };
  InsertOutcome insertRows(const std::shared_ptr<sql::Pool>& target, const std::string& db,
                           const std::string& table, const std::vector<ColumnInfo>& schema, sql::Rows& rows);

 private:
  friend class BulkTableCopy;
  class Snapshot;
  class TableMeter;

  platform::Status startSnapshot();
  platform::Status finishTransfer();
  bool shouldStop();
  platform::Status stoppedError() const;
  void endSnapshot();
  platform::Status openCopyTarget();
  // Where copied rows are written: the copy's own sessions while a transfer
  // runs, the secondary pool otherwise.
  std::shared_ptr<sql::Pool> copyTarget() const;
  // Source reads: the snapshot session while it is open, the pool before.
  platform::Result<sql::Rows> readRows(const std::string& query, const std::vector<sql::Value>& args = {});
  platform::Status readRow(const std::string& query, const std::vector<sql::Value>& args,
                           std::initializer_list<sql::Dest> dests);

  struct PageCopy;
  platform::Status copyPages(const PageCopy& copy);
  platform::Status resumeKeyedPages(const std::string& db, const std::string& table,
                                    const std::vector<ColumnInfo>& schema, int64_t rowCount,
                                    const std::vector<std::string>& keyColumns);
  platform::Result<std::optional<int64_t>> nextKeyFrom(const std::string& db, const std::string& table, const std::string& key,
                                                       int64_t from);
  void setProgress(const std::string& tableKey, int64_t value);
  std::optional<int64_t> savedProgress(const std::string& tableKey);
  // Counts rows copied into the current table's progress lines.
  void meterRows(int64_t rows);

  std::unique_ptr<Snapshot> snapshot_;
  std::shared_ptr<sql::Pool> copyTarget_;
  std::optional<BinlogCoordinates> currentSnapshot_;
  std::optional<BinlogCoordinates> startPosition_;
  bool resumed_ = false;
  bool checkpointKept_ = false;  // a checkpoint file of this transfer exists
  bool stopped_ = false;
  TableMeter* meter_ = nullptr;
};

}  // namespace binlog_sync
