/*
 * Copies one table from a snapshot reader to the target. Run reads the table's definition and row
 * count, then hands over to the bulk copy, to ranges of an integer key, or to ordered pages for
 * other keys and for tables without one. Both row-by-row paths repeat the same cycle: query a
 * chunk, write it with insertRows, record progress, ask whether to stop. That order matters,
 * because progress recorded before the insert would let a resumed copy skip rows. On a resumed
 * transfer each of these two paths first settles what to do with the rows already on the
 * secondary.
 */
#include "binlog_sync/copy/table_copy.h"

#include <algorithm>
#include <limits>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/table_names.h"
#include "binlog_sync/copy/bulk_copy.h"
#include "binlog_sync/copy/checkpoint_file.h"
#include "binlog_sync/copy/snapshot.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kSaveEvery = 1000;
constexpr int kMeterCheckEvery = 64;

std::string RoundedDuration(double seconds) {
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

// ---- progress lines ----

TableMeter::TableMeter(std::string name, int64_t total, std::chrono::milliseconds interval)
    : name_(std::move(name)), total_(total), interval_(interval), start_(Clock::now()), last_(start_) {}

// Steps one row at a time because row() acts only on multiples of kMeterCheckEvery; adding 100 at
// once would jump from 0 past 64 and miss the check.
void TableMeter::Rows(int64_t rows) {
  for (int64_t i = 0; i < rows; ++i) row();
}

// Reads the clock only at every 64th row, which keeps the cost per row low, and logs only when
// interval_ has passed since the last line. last_ starts at start_, so a short copy logs nothing.
void TableMeter::row() {
  if (++copied_ % kMeterCheckEvery != 0) return;
  auto now = Clock::now();
  if (now - last_ < interval_) return;
  last_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  // With 6400 of 16000 rows after 16 seconds this gives 400 rows/s, 40.0% and 24s left. The
  // conditions avoid dividing by zero, and the bounds keep the figures sensible if more rows than
  // total_ are copied.
  double rate = elapsed > 0 ? static_cast<double>(copied_) / elapsed : 0;
  double pct = total_ > 0 ? std::min(100.0, 100.0 * static_cast<double>(copied_) / static_cast<double>(total_)) : 100;
  double left = rate > 0 ? static_cast<double>(std::max<int64_t>(0, total_ - copied_)) / rate : 0;
  Infof("[TRANSFER] Copying {}: {} of {} rows ({:.1f}%), {:.0f} rows/s, about {} left", name_, copied_, total_, pct,
        rate, RoundedDuration(left));
}

// ---- one table ----

struct TableCopier::PageCopy {
  // A reference to the caller's vector, so a PageCopy must not outlive it.
  const std::vector<ColumnInfo>& schema;
  int64_t rowCount;
  std::string orderBy;
  int64_t firstOffset = 0;
  // Resumed keyed copy: rows after the last key already on the secondary,
  // paged until a short page; progress values continue from progressBase.
  std::string keyFilter{};
  // Values for the placeholders in keyFilter, in the order they appear there.
  std::vector<sql::Value> filterArgs{};
  int64_t progressBase = 0;
};

// savedProgress_ is looked up once, before this run records anything, so later setProgress calls
// do not change the resume point. The lookup needs tableKey_, which must therefore be initialised
// first.
TableCopier::TableCopier(const CopyContext& context, SnapshotReader& reader, std::string db, std::string table)
    : c_(context),
      reader_(reader),
      db_(std::move(db)),
      table_(std::move(table)),
      tableKey_(TableKey(db_, table_)),
      savedProgress_(c_.progress.Saved(tableKey_)) {}

void TableCopier::setProgress(int64_t value) { c_.progress.Set(tableKey_, value); }

// insertRows makes the same three reports itself, feeding the meter row by row; calling this for
// its rows as well would count them twice.
void TableCopier::countRows(int64_t rows) {
  c_.progress.AddRows(rows);
  if (meter_) meter_->Rows(rows);
  if (c_.metrics) c_.metrics->CopyRows(db_, table_, rows);
}

Status TableCopier::Run() {
  // The first read of the table in the snapshot holds its metadata lock
  // until the snapshot ends, so the catalogue reads after it see the
  // definition its rows are read with; a table changed since the snapshot
  // began fails that read ("Table definition has changed").
  auto hasData = tableHasData();
  if (!hasData) return hasData.error().Wrap("failed to check table data");
  // An empty table succeeds here without reaching CountTable, the `counted` callback or the row
  // count check.
  if (!*hasData) {
    Infof("[TRANSFER] Table {}.{} is empty, skipping data transfer", db_, table_);
    return Ok();
  }
  auto schema = getTableSchema();
  if (!schema) return schema.error().Wrap("failed to get table schema");
  auto count = getRowCount();
  if (!count) return count.error().Wrap("failed to get row count");
  Infof("[TRANSFER] Transferring {}.{} ({} rows)", db_, table_, *count);
  meter_.emplace(tableKey_, *count, c_.progressInterval);
  if (counted) counted(*count);
  if (c_.metrics) c_.metrics->CopyTableCounted(db_, table_, *count);

  const std::vector<ColumnInfo> copied = CopiedColumns(*schema);
  Status st;
  if (c_.mode == CopyMode::kBulk) {
    // The key is looked up only for a row copy. It is sought in the full schema rather than in the
    // copied columns, and its type then decides between key ranges and ordered pages.
    st = BulkTableCopy(*this, db_, table_, copied, *count, c_.writersBeside).Run();
  } else if (auto key = getPrimaryKey(); !key) {
    Warnf("[WARN] No primary key found for {}.{}, using full scan", db_, table_);
    st = transferTableFullScan(copied, *count);
  } else if (const ColumnInfo* col = FindColumn(*schema, *key); col && !IsIntegerType(col->Type)) {
    Infof("[TRANSFER] Key {} of {}.{} is not an integer ({}), copying in key order", *key, db_, table_, col->Type);
    st = transferTableFullScan(copied, *count);
  } else {
    st = transferTableChunked(copied, *key);
  }
  if (st) return st;
  // The counts are comparable only when this run copied the whole table. Rows kept from an earlier
  // run were read in another snapshot, so a continued copy may rightly differ from this one's
  // count.
  if (!continued_) {
    if (auto mismatch = checkRowCount(*count)) return mismatch;
  }
  c_.progress.CountTable();
  return Ok();
}

// Compares the number of rows, not their values.
Status TableCopier::checkRowCount(int64_t snapshotRows) {
  int64_t have = 0;
  if (auto st = c_.target->QueryRow("SELECT COUNT(*) FROM " + Qualified(db_, table_), {}, {have}))
    return st->Wrap("failed to count copied rows");
  if (have != snapshotRows) return Error(fmt::format("the secondary holds {} rows, the snapshot {}", have, snapshotRows));
  return Ok();
}

// Without a key nothing tells which rows the earlier run copied, and inserting them again would
// duplicate them, so the secondary's table is emptied first.
Status TableCopier::startAgainWithoutKey() {
  auto cleared = c_.target->Execute("DELETE FROM " + Qualified(db_, table_));
  if (!cleared) return cleared.error().Wrap("failed to clear the earlier run's rows");
  if (*cleared > 0)
    Infof("[TRANSFER] Copying {} again from its start, {} rows of the earlier run removed (a table without a key)",
          tableKey_, *cleared);
  return Ok();
}

Result<std::vector<ColumnInfo>> TableCopier::getTableSchema() {
  auto rows = reader_.Query(
      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA FROM INFORMATION_SCHEMA.COLUMNS "
      "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {db_, table_});
  if (!rows) return rows.error();
  std::vector<ColumnInfo> schema;
  while (rows->Next()) {
    ColumnInfo c;
    if (auto st = rows->Scan({c.Name, c.Type, c.Nullable, c.Key, c.Extra})) return *st;
    schema.push_back(std::move(c));
  }
  // Next() returns false at the end of the rows and also on a failed read; without this test a
  // cut-off column list would pass as the full schema.
  if (auto st = rows->Err()) return *st;
  return schema;
}

Result<bool> TableCopier::tableHasData() {
  int64_t one = 0;
  if (auto st = reader_.QueryRow("SELECT 1 FROM " + Qualified(db_, table_) + " LIMIT 1", {}, {one})) {
    // No row is an answer here, not a failure; other errors are passed on.
    if (st->IsNoRows()) return false;
    return *st;
  }
  return true;
}

// Counted inside the snapshot, so it is the exact figure that checkRowCount expects and that ends
// an unfiltered copyPages.
Result<int64_t> TableCopier::getRowCount() {
  int64_t count = 0;
  if (auto st = reader_.QueryRow("SELECT COUNT(*) FROM " + Qualified(db_, table_), {}, {count})) return *st;
  return count;
}

// For a composite key only the first column is returned. That is enough for range chunks: with key
// (a, b), all rows where a is 5 fall into the same range of a.
Result<std::string> TableCopier::getPrimaryKey() {
  std::string column;
  if (auto st = reader_.QueryRow(
          "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
          "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION LIMIT 1",
          {db_, table_}, {column})) {
    if (st->IsNoRows()) return Error("no primary key");
    return *st;
  }
  return column;
}

// Needs a table with rows, since MIN of an empty one is NULL and has no scale. The lowest value
// sets the signedness, and the highest must be of the same kind.
Result<TableCopier::KeyRange> TableCopier::getKeyRange(const std::string& key) {
  sql::Value min, max;
  if (auto st = reader_.QueryRow(
          fmt::format("SELECT MIN({0}), MAX({0}) FROM {1}", QuoteIdentifier(key), Qualified(db_, table_)), {},
          {min, max}))
    return *st;
  auto scale = KeyScale::Of(min);
  if (!scale) return Error("the key's lowest value is not an integer");
  auto low = scale->Point(min), high = scale->Point(max);
  if (!low || !high) return Error("the key's highest value is not an integer");
  return KeyRange{*scale, *low, *high};
}

Result<std::optional<uint64_t>> TableCopier::nextKeyFrom(const std::string& key, const KeyScale& scale,
                                                         uint64_t from) {
  sql::Value next;
  if (auto st = reader_.QueryRow(fmt::format("SELECT MIN({0}) FROM {1} WHERE {0} >= {2}", QuoteIdentifier(key),
                                             Qualified(db_, table_), scale.Text(from)),
                                 {}, {next}))
    return *st;
  // MIN over no rows still returns one row, holding NULL, so this test and not IsNoRows finds that
  // no key is left.
  if (sql::IsNull(next)) return std::optional<uint64_t>();
  if (auto point = scale.Point(next)) return point;
  return Error("next key is not an integer");
}

// Walks the key in half-open ranges whose width is batchSize key values, not rows. Keys 1 to 2500
// with a batch of 1000 are read as 1 to 1000, 1001 to 2000 and 2001 to 3000; the next bound, 3001,
// is past the last key and ends the loop.
Status TableCopier::transferTableChunked(const std::vector<ColumnInfo>& schema, const std::string& key) {
  auto range = getKeyRange(key);
  if (!range) return range.error().Wrap("failed to get min/max");
  const KeyScale& scale = range->scale;
  uint64_t lower = range->min;
  // The saved value is the upper bound of a finished chunk, so it is the first key still to copy.
  // One below the table's lowest key is raised to that key.
  if (savedProgress_) lower = std::max(scale.FromProgress(*savedProgress_), range->min);
  if (lower > range->min) continuesEarlierRun();

  const std::string qk = QuoteIdentifier(key), qt = Qualified(db_, table_);
  // insertRows uses a plain INSERT, so a row left at or past `lower` would fail the copy with a
  // duplicate key.
  if (c_.resumed) {
    // An earlier run may have inserted rows at or past the resume point (a
    // chunk cut short, chunks after the last save): they are copied again.
    auto cleared = c_.target->Execute(fmt::format("DELETE FROM {} WHERE {} >= {}", qt, qk, scale.Text(lower)));
    if (!cleared) return cleared.error().Wrap("failed to clear resumed range");
    if (savedProgress_ || *cleared > 0)
      Infof("[TRANSFER] Resuming {} from key {} ({} rows of the earlier run removed)", tableKey_, scale.Text(lower),
            *cleared);
  }

  // Must be above zero, or the upper bound would equal the lower one and the walk would never
  // advance.
  const auto batchSize = static_cast<uint64_t>(c_.batchSize);
  while (lower <= range->last) {
    // Near the top of the range the upper bound would overflow: the last chunk is open-ended.
    const bool top = lower > KeyScale::kTop - batchSize;
    const uint64_t upper = top ? KeyScale::kTop : lower + batchSize;
    const std::string select = SelectRowsFrom(db_, table_, schema);
    std::string query = top ? fmt::format("{0} WHERE {1} >= {2} ORDER BY {1}", select, qk, scale.Text(lower))
                            : fmt::format("{0} WHERE {1} >= {2} AND {1} < {3} ORDER BY {1}", select, qk,
                                          scale.Text(lower), scale.Text(upper));
    InsertOutcome out;
    {
      // The block ends the life of `rows` before reader_ is queried again for the next key or
      // chunk.
      auto rows = reader_.Query(query);
      if (!rows) return rows.error().Wrap("failed to query chunk");
      out = insertRows(schema, *rows);
    }
    if (out.err) return out.err->Wrap("failed to insert chunk");
    // Recorded only after the whole chunk is inserted. If the chunk fails, the older value stands
    // and a resumed copy clears and repeats that range.
    setProgress(scale.Progress(upper));
    if (out.rows % kSaveEvery == 0) c_.progress.Save();
    // Tested before the stop request, so a table whose last chunk is done counts as finished even
    // when a stop is pending.
    if (top || upper > range->last) break;
    if (c_.stop.ShouldStop()) return c_.stop.EndError();
    lower = upper;
    // With keys 1 and 5000000 and a batch of 1000, the empty range 1001 to 2000 leads straight to
    // 5000000 instead of through thousands of empty queries.
    if (out.rows == 0) {
      // Sparse keys: go straight to the next key that exists.
      auto next = nextKeyFrom(key, scale, lower);
      if (!next) return next.error().Wrap("failed to query chunk");
      if (!*next) break;
      lower = **next;
    }
  }
  return Ok();
}

Status TableCopier::transferTableFullScan(const std::vector<ColumnInfo>& schema, int64_t rowCount) {
  // Pages are stable only in a total order: the key, or else every column.
  std::vector<KeyColumn> key, allColumns;
  for (const auto& c : schema) {
    allColumns.push_back({c.Name});
    // Key columns are gathered in the table's column order, which may differ from the order inside
    // the key. The sort, the last-key query and the resume filter all take this one vector, so
    // they agree with each other.
    if (c.Key == "PRI") key.push_back({c.Name, IsOrdinalType(c.Type)});
  }
  if (c_.resumed && !key.empty()) return resumeKeyedPages(schema, rowCount, key);

  PageCopy copy{schema, rowCount, KeyOrderBy(key.empty() ? allColumns : key)};
  if (c_.resumed) {
    if (auto st = startAgainWithoutKey()) return st;
  }
  return copyPages(copy);
}

Status TableCopier::resumeKeyedPages(const std::vector<ColumnInfo>& schema, int64_t rowCount,
                                     const std::vector<KeyColumn>& key) {
  // The earlier run copied a prefix of the key order: go on after its last key.
  auto target = c_.target;
  std::vector<sql::Value> last(key.size());
  bool haveRows = false;
  {
    auto rows = target->Query(LastKeyQuery(Qualified(db_, table_), key));
    if (!rows) return rows.error().Wrap("failed to read copied keys");
    if (rows->Next()) {
      // Each destination refers to an element of `last`, so Scan fills that vector, which must not
      // be resized meanwhile.
      std::vector<sql::Dest> dests(last.begin(), last.end());
      if (auto st = rows->Scan(dests)) return st->Wrap("failed to read copied keys");
      haveRows = true;
    }
    if (auto st = rows->Err()) return st->Wrap("failed to read copied keys");
  }
  PageCopy copy{schema, rowCount, KeyOrderBy(key)};
  // The earlier run left nothing, so this is an ordinary copy from offset 0, not marked as
  // continued.
  if (!haveRows) return copyPages(copy);
  continuesEarlierRun();
  int64_t have = 0;
  if (auto st = target->QueryRow("SELECT COUNT(*) FROM " + Qualified(db_, table_), {}, {have}))
    return st->Wrap("failed to count copied rows");
  const KeyPredicate after = KeyBeyond(key, KeyBound::kAfter, [](size_t) { return "?"; });
  copy.keyFilter = " WHERE " + after.text;
  for (size_t j : after.operands) copy.filterArgs.push_back(last[j]);
  // Keeps progress counting over both runs: after 5000 earlier rows, the page at offset 1000 is
  // recorded as 6000.
  copy.progressBase = have;
  Infof("[TRANSFER] Resuming {} after {} rows copied earlier", tableKey_, have);
  return copyPages(copy);
}

// Reads pages by LIMIT and OFFSET, which line up only because every page comes from the same
// snapshot in the same total order. An unfiltered copy of 2500 rows with a batch of 1000 uses
// offsets 0, 1000 and 2000. A filtered copy cannot end by rowCount, which covers the whole table,
// so it runs until a page is short; with exactly 2000 rows left, a third, empty page ends it.
Status TableCopier::copyPages(const PageCopy& copy) {
  const bool filtered = !copy.keyFilter.empty();
  const int64_t batchSize = c_.batchSize;
  for (int64_t offset = copy.firstOffset; filtered || offset < copy.rowCount; offset += batchSize) {
    std::string query = fmt::format("{}{} ORDER BY {} LIMIT {} OFFSET {}", SelectRowsFrom(db_, table_, copy.schema),
                                    copy.keyFilter, copy.orderBy, batchSize, offset);
    InsertOutcome out;
    {
      auto rows = reader_.Query(query, copy.filterArgs);
      if (!rows) return rows.error().Wrap("failed to query chunk");
      out = insertRows(copy.schema, *rows);
    }
    if (out.err) return out.err->Wrap("failed to insert chunk");
    // Resuming an ordered-page copy goes by the rows on the secondary and does not read this
    // number back.
    setProgress(copy.progressBase + offset);
    if (out.rows % kSaveEvery == 0) c_.progress.Save();
    if (filtered && out.rows < batchSize) break;
    if (c_.stop.ShouldStop()) return c_.stop.EndError();
  }
  return Ok();
}

// Writes a result set row by row through one prepared INSERT. Scan fills `values` through `dests`
// and Execute sends the same vector, so it must keep its size. The query's columns must come in
// the order of InsertColumnList, as values are matched by position.
TableCopier::InsertOutcome TableCopier::insertRows(const std::vector<ColumnInfo>& schema, sql::Rows& rows) {
  std::string marks;
  for (size_t i = 0; i < schema.size(); ++i) marks += i ? ", ?" : "?";
  auto stmt = c_.target->Prepare(
      fmt::format("INSERT INTO {} ({}) VALUES ({})", Qualified(db_, table_), InsertColumnList(schema), marks));
  if (!stmt) return {0, stmt.error().Wrap("failed to prepare statement")};

  std::vector<sql::Value> values(schema.size());
  std::vector<sql::Dest> dests(values.begin(), values.end());
  int64_t count = 0;
  while (rows.Next()) {
    // An early return skips AddRows and the metrics below, so the rows of a failed chunk appear
    // only in the returned count and the meter.
    if (auto st = rows.Scan(dests)) return {count, st->Wrap("failed to scan row")};
    if (auto r = stmt->Execute(values); !r) return {count, r.error().Wrap("failed to insert row")};
    ++count;
    if (meter_) meter_->Rows(1);
  }
  c_.progress.AddRows(count);
  if (c_.metrics) c_.metrics->CopyRows(db_, table_, count);
  Infof("[TRANSFER] Inserted {} rows into {}.{}", count, db_, table_);
  // A read that breaks off ends the loop just as the last row does. Passing its error on makes the
  // caller stop before it records the chunk as copied.
  return {count, rows.Err()};
}

}  // namespace binlog_sync
