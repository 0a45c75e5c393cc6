#pragma once
// The row statements of consecutive binlog transactions waiting to be
// committed on the secondary together, and their texts in round trips: rows
// of one table inserted one after another as one multi-row INSERT, statements
// joined many to a text as one compound statement.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binlog_sync/common/position.h"

namespace binlog_sync {

// What a commit saves: the position, and beside it the replay end while
// held XA rows keep the position at their transaction's start.
struct PositionSave {
  BinlogPosition position;
  std::optional<BinlogPosition> replayEnd;
};

// The table a rows event writes, shared by its rows.
struct RowTarget {
  std::string schema;
  std::string table;
  std::string checks;      // PrimaryChecksClause of the event; empty when none
  std::string insertHead;  // SQLBuilder::BuildInsertHead; INSERTs only
  std::string deleteHead;  // SQLBuilder::BuildDeleteByKeyHead; DELETEs by key only
  std::string loadHead;    // SQLBuilder::BuildLoadDataHead; INSERTs only, empty where none loads
  // Its rows' changes may be folded (TableFacts::rowsStandAlone, and no
  // checks clause nor replay): their entries carry the row's key values.
  bool foldable = false;
  bool autoIncrementKey = false;  // TableFacts::autoIncrementKey
};

struct GroupEntry {
  enum class Kind : uint8_t { kInsert, kUpdate, kDelete, kSavepoint };
  Kind kind = Kind::kInsert;
  bool duplicateMeansApplied = false;  // met in the replay window after a restart
  std::shared_ptr<const RowTarget> target;  // null for a savepoint
  std::string text;  // INSERT: the values tuple; otherwise the statement without checks
  // The key's values: a DELETE by key's, for a merged DELETE; of a foldable
  // target, every row's whose key stays the same. Else empty.
  std::string keyTuple;
  // UPDATE moving its row to another key, built only in the replay window:
  // SQLBuilder::BuildMovedRowCleanup, without checks; else empty.
  std::string movedRowCleanup;

  // The statement as row mode sends it.
  std::string Statement() const;
  std::string_view KindText() const;
  bool isInsert() const { return kind == Kind::kInsert; }
};

// The kind as a metric label: "insert", "update" or "delete".
std::string_view MetricKind(GroupEntry::Kind kind);

// One text of one statement or of several in a BEGIN NOT ATOMIC ... END
// block, sent in one round trip.
struct Batch {
  static Batch Of(std::string text, bool single = false) {
    Batch batch;
    batch.text = std::move(text);
    batch.single = single;
    return batch;
  }
  std::string text;
  bool single = false;  // one statement longer than a batch: sent by itself
  // A LOAD DATA LOCAL INFILE of loadRows rows, whose file is loadData; it
  // stands for a multi-row INSERT of them and is sent by itself.
  size_t loadRows = 0;
  std::string loadData;
};

class TransactionGroup {
 public:
  struct Transaction {
    size_t begin = 0;  // entries [begin, end)
    size_t end = 0;
    PositionSave save;
    size_t rows = 0;
    // Ended by a COMMIT statement: it wrote non-transactional tables, whose
    // rows a rollback leaves in place, so it goes row by row, by itself.
    bool nonTransactional = false;
  };

  void Add(GroupEntry entry);
  // The entries since the last end form a transaction that saves `save`.
  void EndTransaction(PositionSave save, bool nonTransactional = false);
  // Drops the entries of the transaction under way (a stop, a rollback).
  void DropPartial();
  // Forgets the first `n` entries of the transaction under way, which the
  // secondary holds in its open transaction; no transaction is completed.
  // They still count in the transaction's rows and bytes.
  void DropSent(size_t n);
  // Rows of the transaction under way that DropSent forgot.
  size_t sentRows() const { return sentRows_; }
  // Forgets every ended transaction, after their commit.
  void DropCompleted();

  const std::vector<GroupEntry>& entries() const { return entries_; }
  const std::vector<Transaction>& completed() const { return completed_; }
  bool hasCompleted() const { return !completed_.empty(); }
  size_t completedRows() const { return completedRows_; }
  size_t completedBytes() const { return completedBytes_; }
  size_t partialRows() const { return entries_.size() - partialBegin() + sentRows_; }
  size_t partialBytes() const { return bytes_ - completedBytes_ + sentBytes_; }
  // Of the entries held.
  size_t bytes() const { return bytes_; }
  // Entries [0, completedEnd()) belong to ended transactions.
  size_t completedEnd() const { return partialBegin(); }
  // What entries [from, to) count towards the byte bounds.
  size_t BytesOf(size_t from, size_t to) const;

  // The completed transactions' statements as texts of at most `batchBytes`
  // (a longer statement alone), multi-row INSERTs of at most `insertBytes`;
  // those of `loadRows` rows or more as LOAD DATA where the table loads
  // (0: never); with `fold`, the rows' net changes (FoldRowChanges).
  std::vector<Batch> CompletedBatches(size_t batchBytes, size_t insertBytes, size_t loadRows = 0,
                                      bool fold = false) const;
  // The same for entries [from, to).
  std::vector<Batch> Batches(size_t from, size_t to, size_t batchBytes, size_t insertBytes, size_t loadRows = 0,
                             bool fold = false) const;

 private:
  size_t partialBegin() const { return completed_.empty() ? 0 : completed_.back().end; }
  // These entries, INSERTs of one target that loads, as one LOAD DATA;
  // nullopt when one of them has a value LOAD DATA would read otherwise.
  std::optional<Batch> LoadBatch(std::span<const size_t> run) const;
  std::vector<GroupEntry> entries_;
  std::vector<Transaction> completed_;
  size_t bytes_ = 0;
  size_t completedBytes_ = 0;
  size_t completedRows_ = 0;
  size_t sentRows_ = 0;
  size_t sentBytes_ = 0;
};

// Rebuilds SAVEPOINT `x` and ROLLBACK TO SAVEPOINT `x` from the statement the
// binlog carries, with the name quoted anew; nullopt for any other statement.
std::optional<std::string> SavepointStatement(std::string_view binlogStatement);

}  // namespace binlog_sync
