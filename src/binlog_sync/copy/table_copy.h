#pragma once
// The copy of one table: one TableCopier per table, reading through one
// snapshot reader and writing to the transfer's copy sessions, with its own
// progress lines and its own progress value, which it publishes in the
// transfer's progress map after every chunk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/common/key_range.h"
#include "binlog_sync/copy/copy_columns.h"
#include "binlog_sync/copy/copy_context.h"
#include "binlog_sync/copy/key_scale.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

class SnapshotReader;

// Progress lines of one table copy, at most one per interval.
class TableMeter {
 public:
  TableMeter(std::string name, int64_t total, std::chrono::milliseconds interval);
  void Rows(int64_t rows);

 private:
  using Clock = std::chrono::steady_clock;
  void row();
  std::string name_;
  int64_t total_;
  std::chrono::milliseconds interval_;
  Clock::time_point start_;
  Clock::time_point last_;
  int64_t copied_ = 0;
};

class TableCopier {
 public:
  TableCopier(const CopyContext& context, SnapshotReader& reader, std::string db, std::string table);

  // The whole table; counts it in the transfer's totals when it ends without error.
  [[nodiscard]] platform::Status Run();

  // Told the table's row count once it is known, before any row is copied.
  std::function<void(int64_t rows)> counted;

  // For the bulk copy of this table.
  const CopyContext& context() const { return c_; }
  SnapshotReader& reader() { return reader_; }
  const std::string& tableKey() const { return tableKey_; }
  void setProgress(int64_t value);
  // Rows that reached the secondary: totals and progress lines.
  void countRows(int64_t rows);
  // The copy goes on after rows an earlier run left on the secondary.
  void continuesEarlierRun() { continued_ = true; }
  // A table without a key cannot go on after an earlier run's rows (the two
  // snapshots' row orders need not match): it is emptied and copied whole.
  [[nodiscard]] platform::Status startAgainWithoutKey();

 private:
  platform::Result<std::vector<ColumnInfo>> getTableSchema();
  platform::Result<bool> tableHasData();
  platform::Result<int64_t> getRowCount();
  platform::Result<std::string> getPrimaryKey();
  struct KeyRange {
    KeyScale scale;
    uint64_t min = 0;
    uint64_t last = 0;  // the highest key
  };
  platform::Result<KeyRange> getKeyRange(const std::string& key);
  platform::Result<std::optional<uint64_t>> nextKeyFrom(const std::string& key, const KeyScale& scale, uint64_t from);
  platform::Status transferTableChunked(const std::vector<ColumnInfo>& schema, const std::string& key);
  platform::Status transferTableFullScan(const std::vector<ColumnInfo>& schema, int64_t rowCount);
  platform::Status resumeKeyedPages(const std::vector<ColumnInfo>& schema, int64_t rowCount,
                                    const std::vector<KeyColumn>& key);
  struct PageCopy;
  platform::Status copyPages(const PageCopy& copy);
  struct InsertOutcome {
    int64_t rows = 0;
    platform::Status err;
  };
  InsertOutcome insertRows(const std::vector<ColumnInfo>& schema, sql::Rows& rows);
  // A table copied in one run holds exactly the snapshot's rows.
  platform::Status checkRowCount(int64_t snapshotRows);

  const CopyContext& c_;
  SnapshotReader& reader_;
  const std::string db_;
  const std::string table_;
  const std::string tableKey_;
  // The value this table had in the progress map when its copy began.
  const std::optional<int64_t> savedProgress_;
  bool continued_ = false;
  std::optional<TableMeter> meter_;
};

}  // namespace binlog_sync
