#include "binlog_sync/copy/initial_transfer.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/session_settings.h"
#include "binlog_sync/common/sql_text.h"
#include "binlog_sync/common/table_names.h"
#include "binlog_sync/copy/bulk_copy.h"
#include "binlog_sync/copy/snapshot.h"
#include "binlog_sync/copy/table_copy.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// Tables of one database that a bulk copy copies at once, each through a
// snapshot reader of its own and with writers of its own. Small tables
// have fixed costs besides their rows (catalogue reads, a count, the last
// page's commit): many in flight keep the secondary busy through them.
constexpr size_t kTablesAtOnce = 12;
// Tables of BulkTableCopy::kAloneRows rows or more are copied alone: the
// tables after one wait for its end.
constexpr int64_t kLargeTableRows = BulkTableCopy::kAloneRows;

// When the next table of a database may begin: in listing order, once the
// table begun last has counted its rows, and never beside a large one. A
// table marked `shared` goes only to a reader of the shared snapshot.
class TableAdmission {
 public:
  explicit TableAdmission(std::vector<bool> shared) : tables_(shared.size()), shared_(std::move(shared)) {}

  // The next table's index; none once all are handed out or a stop is asked for.
  std::optional<size_t> Next(const std::function<bool()>& stop, bool sharedReader) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      return closed_ || (counted_ && !large_ && (next_ >= tables_ || sharedReader || !shared_[next_]));
    });
    if (closed_ || next_ >= tables_ || stop()) {
      closed_ = true;  // readers waiting for a shared reader's table must not wait on
      changed_.notify_all();
      return std::nullopt;
    }
    counted_ = false;
    ++running_;
    return next_++;
  }
  // A large table waits here until the tables begun before it have ended.
  void Counted(size_t index, int64_t rows) {
    std::unique_lock lock(mu_);
    if (rows >= kLargeTableRows) {
      large_ = index;
      changed_.wait(lock, [&] { return running_ == 1; });
    }
    counted_ = true;
    changed_.notify_all();
  }
  void Ended(size_t index) {
    std::lock_guard lock(mu_);
    --running_;
    if (index + 1 == next_) counted_ = true;  // ended before it counted (empty, failed, skipped)
    if (large_ == index) large_.reset();
    changed_.notify_all();
  }

 private:
  const size_t tables_;
  const std::vector<bool> shared_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0;
  size_t running_ = 0;
  bool counted_ = true;
  bool closed_ = false;
  std::optional<size_t> large_;
};

}  // namespace

InitialTransfer::InitialTransfer(std::shared_ptr<sql::Pool> primary, const sql::PoolRef& secondary,
                                 int64_t batchSize, std::set<std::string> excluded, std::string checkpointFile)
    : primaryDB(std::move(primary)),
      secondaryDB(secondary),
      batchSize(batchSize),
      excludedDBs(std::move(excluded)),
      checkpointFile(checkpointFile),
      file_(std::move(checkpointFile)) {}

InitialTransfer::~InitialTransfer() = default;

// ---- driver ----

Status InitialTransfer::Transfer(const std::vector<std::string>& excludeDBs) {
  auto start = std::chrono::steady_clock::now();
  loadProgress();
  for (const auto& name : excludeDBs) excludedDBs.insert(name);
  bool finished = false;
  {
    std::lock_guard lock(mu);
    finished = progress.Finished;
    if (finished) {
      startPosition_ = progress.FirstSnapshot;
      currentSnapshot_ = progress.LastSnapshot;
    }
  }
  if (finished) {
    // Stopped after the copy ended but before its position was kept.
    Infof("[TRANSFER] Copy already complete, keeping its binlog position");
    return finishTransfer();
  }

  auto dbs = getDatabases();
  if (!dbs) return dbs.error().Wrap("failed to get databases");
  Infof("[TRANSFER] Starting initial data transfer...");
  Infof("[TRANSFER] Found {} databases to transfer", dbs->size());

  struct EndSnapshot {
    InitialTransfer* t;
    ~EndSnapshot() { t->endSnapshot(); }
  } endGuard{this};
  if (auto st = startSnapshot()) return st->Wrap("failed to start snapshot");
  if (snapshotOpened) snapshotOpened();
  if (auto st = openCopyTarget()) return st->Wrap("failed to open copy sessions");

  // Streaming would begin at the oldest binlog over newer data: no copy.
  auto position = getBinlogPosition();
  if (!position) return position.error().Wrap("failed to read the snapshot's binlog coordinates");
  // A resumed transfer holds tables copied at an earlier snapshot: streaming
  // must begin at the earliest one so that nothing they lack is lost.
  {
    std::lock_guard lock(mu);
    startPosition_ = progress.FirstSnapshot ? progress.FirstSnapshot : earliestSnapshot_;
    progress.FirstSnapshot = startPosition_;
  }

  for (size_t i = 0; i < dbs->size(); ++i) {
    const std::string& db = (*dbs)[i];
    if (excludedDBs.count(db)) {
      Infof("[TRANSFER] Skipping excluded database: {}", db);
      continue;
    }
    if (!schemas.Copies(db)) {
      Infof("[TRANSFER] Skipping database not in BINLOG_SYNC_SCHEMAS: {}", db);
      continue;
    }
    if (static_cast<int64_t>(i) < databasesProcessed()) {
      Infof("[TRANSFER] Skipping already processed database: {}", db);
      continue;
    }
    if (ShouldStop()) break;
    {
      std::lock_guard lock(mu);
      progress.CurrentDatabase = db;
    }
    saveProgress();
    if (auto st = transferDatabase(db)) {
      if (Ended()) break;
      return st->Wrap(fmt::format("failed to transfer database {}", db));
    }
    {
      // A database with a failed table is walked again by the next start.
      std::lock_guard lock(mu);
      if (failedTables_.empty()) ++progress.DatabasesProcessed;
    }
    saveProgress();
  }
  endSnapshot();
  if (auto st = failedEnd()) return st;
  if (stopped_) {
    saveProgress();
    Infof("[TRANSFER] Stopped at a chunk boundary; the next start resumes the copy");
    return Ok();
  }

  {
    std::lock_guard lock(mu);
    stats.TransferTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Infof("[TRANSFER] Transfer completed: {} tables, {} rows in {}ms", stats.TotalTables, stats.TotalRows,
          stats.TransferTime);
  }
  if (!position->empty()) Infof("[TRANSFER] Binlog position before transfer: {}", *position);
  return finishTransfer();
}

// The checkpoint goes last: until the caller has kept the start position, a
// stop must leave a file that says the copy is done and where it began.
Status InitialTransfer::finishTransfer() {
  bool markFinished = false;
  {
    std::lock_guard lock(mu);
    markFinished = checkpointKept_ && !progress.Finished;
    if (markFinished) {
      progress.Finished = true;
      progress.LastSnapshot = currentSnapshot_;
    }
  }
  if (markFinished) saveProgress();
  if (keepStartPosition) {
    if (auto st = keepStartPosition()) return *st;
  }
  file_.Remove();
  return Ok();
}

bool InitialTransfer::ShouldStop() {
  if (Ended()) return true;
  std::lock_guard lock(stopMu_);
  if (!stopped_ && stopRequested && stopRequested()) stopped_ = true;
  return Ended();
}

Status InitialTransfer::EndError() {
  std::lock_guard lock(mu);
  if (failure_) return *failure_;
  return Error("transfer stopped");
}

void InitialTransfer::tableFailed(const std::string& tableKey, SnapshotReader& reader) {
  auto lost = reader.Check();
  bool first = false;
  {
    std::lock_guard lock(mu);
    failedTables_.push_back(tableKey);
    first = lost && !failure_;
    if (first) failure_ = *lost;
  }
  if (!first) return;
  failed_ = true;
  Errorf("[ERROR] No further table is copied: {}", *lost);
}

Status InitialTransfer::failedEnd() {
  std::string tables;
  std::optional<Error> cause;
  {
    std::lock_guard lock(mu);
    if (failedTables_.empty()) return Ok();
    for (const auto& key : failedTables_) tables += (tables.empty() ? "" : ", ") + key;
    cause = failure_;
  }
  saveProgress();
  Errorf("[ERROR] Transfer failed (tables failed: {}); the checkpoint is kept and the next start resumes the copy",
         tables);
  if (cause) return Error(fmt::format("tables failed: {} ({})", tables, *cause));
  return Error(fmt::format("tables failed: {}", tables));
}

Status InitialTransfer::startSnapshot() {
  const size_t readers = copyMode == CopyMode::kBulk ? kTablesAtOnce : 1;
  auto opened = OpenSnapshotReaders(*primaryDB, readers);
  if (!opened) return opened.error();
  readers_ = std::move(opened).value();
  if (copyMode == CopyMode::kBulk) pageBudget_ = std::make_unique<PageBudget>(BulkTableCopy::kPagesInFlight);
  return Ok();
}

void InitialTransfer::endSnapshot() {
  readers_.clear();
  if (copyTarget_) copyTarget_->Close();
  copyTarget_.reset();
}

// The copy writes through sessions of its own: they hold the row sessions'
// settings but check no foreign keys, so a child table listed before its
// parent copies, and clearing a resumed range cascades into no other table.
Status InitialTransfer::openCopyTarget() {
  sql::ConnectionSettings settings = secondaryDB.Get()->settings();
  settings.sessionStatements = CopySessionStatements();
  settings.localData = copyMode == CopyMode::kBulk;
  auto pool = sql::Pool::Open(std::move(settings));
  if (!pool) return pool.error();
  copyTarget_ = std::move(pool).value();
  if (copyMode == CopyMode::kBulk) {
    // The writers of the tables in flight (or of one copied alone), and
    // each table's own queries besides, all kept between tables.
    const int sessions = static_cast<int>(
        readers_.size() + std::max(BulkTableCopy::kWritersInFlight, BulkTableCopy::kWriters));
    copyTarget_->SetLimits(sessions, sessions);
    // Pages go faster as LOAD DATA than as INSERTs, where the secondary allows it.
    int64_t allowed = 0;
    if (auto st = copyTarget_->QueryRow("SELECT @@local_infile", {}, {allowed})) return *st;
    loadData_ = allowed == 1;
    if (!loadData_)
      Infof("[TRANSFER] The secondary does not allow LOAD DATA LOCAL INFILE (local_infile is OFF): pages are "
            "written as multi-row INSERTs");
  }
  return Ok();
}

std::shared_ptr<sql::Pool> InitialTransfer::copyTarget() const {
  return copyTarget_ ? copyTarget_ : secondaryDB.Get();
}

void InitialTransfer::saveProgress() {
  auto st = file_.Save([&] {
    // Table copiers move progress values while this runs.
    std::lock_guard lock(mu);
    progress.LastCheckpoint = std::chrono::system_clock::now();
    // Encoding cannot fail: every text is escaped, invalid bytes included.
    return EncodeProgress(progress);
  });
  if (st) {
    Warnf("[WARN] Failed to save progress: {}", *st);
    return;
  }
  std::lock_guard lock(mu);
  checkpointKept_ = true;
}

void InitialTransfer::loadProgress() {
  auto text = file_.Read();
  if (!text) {
    Infof("[INFO] No previous progress found, starting fresh");
    return;
  }
  auto decoded = DecodeProgress(*text);
  if (!decoded) {
    Warnf("[WARN] Failed to load progress: {}", decoded.error());
    return;
  }
  std::lock_guard lock(mu);
  progress = std::move(decoded.value());
  resumed_ = true;
  checkpointKept_ = true;
  Infof("[INFO] Resuming transfer: {} databases, {} tables in progress", progress.DatabasesProcessed,
        progress.TablesProcessed.size());
}

namespace {
Result<std::vector<std::string>> ReadNames(sql::Pool& pool, const std::string& query) {
  auto rows = pool.Query(query);
  if (!rows) return rows.error();
  std::vector<std::string> names;
  std::vector<std::string> row(rows->ColumnCount());
  std::vector<sql::Dest> dests(row.begin(), row.end());
  while (rows->Next()) {
    // The name is the first column; a listing may add others.
    if (auto st = rows->Scan(dests)) return *st;
    names.push_back(std::move(row[0]));
  }
  if (auto st = rows->Err()) return *st;
  return names;
}
}  // namespace

Result<std::vector<std::string>> DatabasesToCopy(sql::Pool& primary, const std::set<std::string>& excluded,
                                                 const KeptSchemas& kept) {
  auto all = ReadNames(primary, "SHOW DATABASES");
  if (!all) return all.error();
  std::erase_if(all.value(), [&](const std::string& db) { return excluded.count(db) > 0 || !kept.Copies(db); });
  return all;
}

Result<std::vector<std::string>> InitialTransfer::getDatabases() { return ReadNames(*primaryDB, "SHOW DATABASES"); }

// Views are left out: copying one would insert through it into its base
// table a second time. A system-versioned table is listed as a base table.
Result<std::vector<std::string>> InitialTransfer::getTables(const std::string& db) {
  return ReadNames(*primaryDB, "SHOW FULL TABLES FROM " + QuoteIdentifier(db) + " WHERE Table_type = 'BASE TABLE'");
}

Result<std::string> InitialTransfer::getBinlogPosition() {
  if (readers_.empty()) {
    std::string file, doDB, ignoreDB;
    uint32_t pos = 0;
    if (auto st = primaryDB->QueryRow("SHOW MASTER STATUS", {}, {file, pos, doDB, ignoreDB})) {
      if (st->IsNoRows()) return std::string();
      return *st;
    }
    return fmt::format("{}:{}", file, pos);
  }
  // The snapshots' own coordinates: streaming begins at the earliest, and
  // rows up to the latest may arrive that a table read later holds already.
  auto at = readers_.front()->Coordinates();
  if (!at) return at.error();
  if (!*at) return std::string();
  earliestSnapshot_ = *at;
  currentSnapshot_ = *at;
  sharedReaders_ = readers_.size();
  for (size_t i = 1; i < readers_.size(); ++i) {
    auto later = readers_[i]->Coordinates();
    if (!later) return later.error();
    if (*later != *at && sharedReaders_ == readers_.size()) sharedReaders_ = i;
    if (*later) currentSnapshot_ = *later;
  }
  if (sharedReaders_ < readers_.size()) {
    Infof("[TRANSFER] The primary committed while its {} snapshot readers opened: streaming begins at {}:{} and rows "
          "up to {}:{} may arrive again; tables without a key are read at the first snapshot",
          readers_.size(), (*at)->first, (*at)->second, currentSnapshot_->first, currentSnapshot_->second);
  }
  return fmt::format("{}:{}", (*at)->first, (*at)->second);
}

Status InitialTransfer::transferDatabase(const std::string& db) {
  Infof("[TRANSFER] Transferring database: {}", db);
  auto tables = getTables(db);
  if (!tables) return tables.error().Wrap("failed to get tables");
  Infof("[TRANSFER] Found {} tables in {}", tables->size(), db);
  if (readers_.size() > 1) return copyTablesAtOnce(db, *tables);
  writersBeside_ = BulkTableCopy::kWriters;  // each table is copied alone
  for (const auto& table : *tables) {
    if (ShouldStop()) return EndError();
    if (auto st = copyTable(*readers_.front(), db, table); st && Ended()) return st;
  }
  return Ok();
}

Status InitialTransfer::copyTable(SnapshotReader& reader, const std::string& db, const std::string& table,
                                  std::function<void(int64_t)> counted) {
  std::string key = TableKey(db, table);
  if (isCompleted(key)) {
    Infof("[TRANSFER] Skipping already processed table: {}", key);
    return Ok();
  }
  // The error state takes no new work.
  if (failed_) return EndError();
  const CopyContext context{.target = copyTarget(),
                            .pageBudget = pageBudget_.get(),
                            .stop = *this,
                            .progress = *this,
                            .mode = copyMode,
                            .batchSize = batchSize,
                            .resumed = resumed_,
                            .writersBeside = writersBeside_,
                            .progressInterval = progressInterval,
                            .metrics = metrics,
                            .sharedSnapshot = isSharedReader(reader),
                            .loadData = loadData_};
  TableCopier copier(context, reader, db, table);
  copier.counted = std::move(counted);
  if (auto st = copier.Run()) {
    if (stopped_ && !failed_) return st;
    Errorf("[ERROR] Failed to transfer table {}.{}: {}", db, table, *st);
    tableFailed(key, reader);
    return st;
  }
  markCompleted(key);
  return Ok();
}

// Each worker takes the next table of the listing; a table's pages commit in
// their order, so each table on the secondary stays a prefix of its key
// order however many are in flight, and a resumed copy goes on after it.
Status InitialTransfer::copyTablesAtOnce(const std::string& db, const std::vector<std::string>& tables) {
  auto keyless = tablesWithoutKey(db, tables);
  if (!keyless) return keyless.error().Wrap("failed to list the tables without a primary key");
  TableAdmission admission(std::move(keyless).value());
  writersBeside_ = BulkTableCopy::kWritersInFlight / std::clamp<size_t>(tables.size(), 1, readers_.size());
  {
    std::vector<std::jthread> workers;
    for (auto& reader : readers_) {
      workers.emplace_back([&, r = reader.get()] {
        while (auto i = admission.Next([&] { return ShouldStop(); }, isSharedReader(*r))) {
          (void)copyTable(*r, db, tables[*i], [&, i = *i](int64_t rows) { admission.Counted(i, rows); });
          admission.Ended(*i);
        }
      });
    }
  }
  if (Ended()) return EndError();
  return Ok();
}

bool InitialTransfer::isSharedReader(const SnapshotReader& reader) const {
  for (size_t i = 0; i < sharedReaders_ && i < readers_.size(); ++i)
    if (readers_[i].get() == &reader) return true;
  return false;
}

// Read outside the snapshot: a key dropped since fails the table's own
// check in its snapshot session, a key added since only costs parallelism.
Result<std::vector<bool>> InitialTransfer::tablesWithoutKey(const std::string& db,
                                                            const std::vector<std::string>& tables) {
  std::vector<bool> keyless(tables.size(), false);
  if (sharedReaders_ >= readers_.size()) return keyless;
  auto rows = primaryDB->Query(
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = ? AND CONSTRAINT_TYPE = "
      "'PRIMARY KEY'",
      {db});
  if (!rows) return rows.error();
  std::set<std::string> keyed;
  std::string name;
  while (rows->Next()) {
    if (auto st = rows->Scan({name})) return *st;
    keyed.insert(name);
  }
  if (auto st = rows->Err()) return *st;
  for (size_t i = 0; i < tables.size(); ++i) keyless[i] = keyed.count(tables[i]) == 0;
  return keyless;
}

// ---- the progress record, under `mu` ----

void InitialTransfer::Set(const std::string& tableKey, int64_t value) {
  std::lock_guard lock(mu);
  progress.TablesProcessed[tableKey] = value;
}

std::optional<int64_t> InitialTransfer::Saved(const std::string& tableKey) {
  std::lock_guard lock(mu);
  auto it = progress.TablesProcessed.find(tableKey);
  if (it == progress.TablesProcessed.end()) return std::nullopt;
  return it->second;
}

int64_t InitialTransfer::databasesProcessed() {
  std::lock_guard lock(mu);
  return progress.DatabasesProcessed;
}

void InitialTransfer::AddRows(int64_t rows) {
  std::lock_guard lock(mu);
  stats.TotalRows += rows;
}

void InitialTransfer::CountTable() {
  std::lock_guard lock(mu);
  ++stats.TotalTables;
}

void InitialTransfer::markCompleted(const std::string& tableKey) {
  std::lock_guard lock(mu);
  progress.TablesCompleted.insert(tableKey);
}

bool InitialTransfer::isCompleted(const std::string& tableKey) {
  std::lock_guard lock(mu);
  return progress.TablesCompleted.count(tableKey) > 0;
}

}  // namespace binlog_sync
