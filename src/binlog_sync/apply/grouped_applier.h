#pragma once
// Applies a TransactionGroup on one held secondary session: every completed
// binlog transaction of the group, and the position of the last one, in one
// secondary transaction. A statement the secondary refuses makes the group go
// again row by row, each binlog transaction in a transaction of its own; a
// lost connection is answered by reading the saved position back, which tells
// whether the commit landed. A stop ends every wait at once and is never a
// failure: what it interrupts is not committed, and nothing more is tried.
// A statement past the group's byte bound streams: its rows go into the open
// secondary transaction and leave memory, and that transaction commits at
// the statement's end; rows the secondary refuses are then tried one by one
// inside it (back to a savepoint), and a lost transaction is a failure that
// ends the service (see Failure()), as the rows are no longer here.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "binlog_sync/apply/apply_context.h"
#include "binlog_sync/apply/transaction_group.h"
#include "binlog_sync/common/position.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

class GroupedApplier {
 public:
  GroupedApplier(sql::PoolRef& secondary, ApplyContext& context, PositionManager& positions);

  TransactionGroup& group() { return group_; }
  // A binlog transaction ended at an event written at `eventTime` (seconds);
  // `nonTransactional` when a COMMIT statement ended it. Such a transaction
  // is applied row by row, after the group before it.
  void EndTransaction(PositionSave save, uint32_t eventTime, bool nonTransactional = false);
  // The completed transactions should be committed now rather than wait for more.
  bool Due() const;
  // The transaction under way is past the bound of one secondary transaction.
  bool PartialTooLarge() const;
  // Commits every completed transaction of the group. Never fails: what the
  // secondary refuses is logged and counted row by row, as in row mode.
  void CommitCompleted();
  // Sends the group's statements ahead of its commit, into a secondary
  // transaction left open, once sendAheadBytes of them have gathered: the
  // secondary runs them while the next events are read. Only what the next
  // commit ends goes ahead: the completed transactions, or, while none
  // waits, the transaction under way when `partialToo` (its tables are all
  // transactional, so a rollback takes back every row of it). A failure
  // here only drops what went ahead; the commit then starts over.
  void SendAhead(bool partialToo);
  // Rolls back what went ahead: a statement event must not wait for its locks.
  void DropSentAhead();
  // Drops every transaction not committed and the held session (a stop).
  void Abandon();
  // A stop cut a commit short: the group's transactions are not committed,
  // and nothing more is applied or sent ahead.
  bool Interrupted() const { return stopped_; }
  // The secondary lost a transaction whose rows had left memory: nothing
  // more is applied, and the caller stops; the next start reads them again.
  platform::Status Failure() const;

  // Runs after every commit with what it saved.
  std::function<void(const PositionSave&)> afterCommit;

  // Tests: runs before a group's COMMIT is sent ("commit"), once it is on
  // its way ("commit sent") and after it succeeded ("committed"); an error
  // returned stands for what the client saw.
  std::function<platform::Status(std::string_view step)> testStep;

  // Bounds of one group and of one secondary transaction; tests shrink them.
  // A transaction under way past maxGroupBytes streams. Held rows cost about
  // twice their statement text, beside the read-ahead: 8 MiB keeps the
  // service within 64 MiB.
  size_t maxGroupRows = 20000;
  size_t maxGroupBytes = size_t{8} << 20;
  std::chrono::milliseconds maxGroupAge{200};
  size_t maxTransactionRows = 50000;
  size_t maxTransactionBytes = size_t{32} << 20;
  int maxDeadlockRetries = 3;
  size_t sendAheadBytes = size_t{2} << 20;
  // Runs of at least this many INSERT rows of one table go as one LOAD DATA
  // LOCAL INFILE, which the secondary reads in about half the time of the
  // INSERT's text, where the pool answers it (ConnectionSettings::localData)
  // and the secondary allows it. A LOAD DATA that writes fewer rows or warns
  // is refused like the INSERT, whose rows then go one by one. 0: never.
  size_t minLoadRows = 32;
  // What a commit sends is each row's net change (FoldRowChanges): a row
  // changed many times in a group is written a few times. Row by row,
  // every change runs.
  bool foldRowChanges = true;

 private:
  enum class Outcome { kApplied, kLost, kRetry, kRefused };
  struct Attempt {
    Outcome outcome = Outcome::kApplied;
    platform::Status error;
  };

  platform::Status ensureSession();
  // `started`: the transaction is open already, with what went ahead.
  Attempt commitOnce(const std::vector<Batch>& batches, const PositionSave& target, bool started);
  Attempt runBatch(const Batch& batch);
  static Attempt Classify(const platform::Error& err);
  // Sends a batch ahead (one longer than a packet runs at once).
  Attempt sendAhead(Batch& batch);
  // Sends the batches queued ahead in turn, each once the secondary has
  // answered the one before: with `wait` all of them, else those it can
  // without waiting, so that the reading goes on while the secondary works.
  // The last one's answer is left for collectAhead.
  Attempt pumpAhead(bool wait);
  // Reads the results of the batch that went ahead last, if any.
  Attempt collectAhead();
  // What went ahead is rolled back.
  void forgetAhead();
  // The same, and nothing more goes ahead until the next commit.
  void failAhead();
  void clearAhead();
  Attempt savePosition(const PositionSave& save);
  // The position, then the COMMIT, with the test steps around it.
  Attempt commitTail(const PositionSave& target);
  // Sends the transaction under way into the open transaction; its part
  // sent before is forgotten once the secondary answered it.
  void streamPartial();
  // The answer to the entries that went ahead, [0, aheadEntries_): when
  // streaming, refused rows go row by row; false when it failed or stopped.
  bool settleSent();
  // Runs entries [from, to) in the open transaction behind a savepoint, the
  // last batch sent ahead when `lastAhead`: kInFlight while its answer is
  // due (settleSent reads it), kAnswered once every row is applied or
  // counted as failed, kFailed when the applier failed or stopped.
  enum class Streamed { kFailed, kAnswered, kInFlight };
  Streamed streamEntries(size_t from, size_t to, bool lastAhead);
  // Entries [from, to) behind the savepoint met `a`: refused, they go row
  // by row back to it; lost, the applier fails. False when it failed or stopped.
  bool answerStreamed(size_t from, size_t to, Attempt a);
  void commitStreamed(const PositionSave& target);
  void fail(const platform::Error& err);
  // Counts entries [from, to) as applied to their tables.
  void countApplied(size_t from, size_t to);
  Attempt finish(std::string_view statement);
  Attempt injected(std::string_view step);
  void rollback();
  enum class Recovery { kLanded, kNotLanded, kStopped };
  // After a lost connection: a new pool and session, and whether the saved
  // position shows that `target` committed. No reconnect once a stop is asked.
  Recovery recoverAndCheck(const PositionSave& target);
  bool stopAsked() const;
  // A stop cut an attempt short: its transaction is rolled back.
  void interrupted();
  // False when a stop ended it.
  bool applyPerRow();
  enum class PerRow { kDone, kLost, kStopped };
  // One binlog transaction row by row, committed when kDone; kLost when it
  // must start again.
  PerRow applyTransactionPerRow(const TransactionGroup::Transaction& t);
  // Entries [from, to) one by one in the session's open transaction.
  PerRow applyEntriesPerRow(size_t from, size_t to);
  // Every attempt at `t` lost its connection: its rows are failures.
  void giveUp(const TransactionGroup::Transaction& t);
  enum class RowOutcome { kApplied, kFailed, kRestart, kStopped };
  RowOutcome applyRow(const GroupEntry& entry, platform::Status& error);
  // `asGroup`: in one secondary transaction, not row by row nor streamed:
  // its rows are counted to their tables here.
  void committed(bool asGroup);
  void logProgress(bool force);
  size_t batchBytes();
  // minLoadRows where LOAD DATA may be used, else 0.
  size_t loadRows();
  // A LOAD DATA of `rows` rows ended with `done`.
  Attempt loaded(const platform::Result<sql::LoadOutcome>& done, size_t rows);

  sql::PoolRef& secondary_;
  ApplyContext& context_;
  PositionManager& positions_;
  TransactionGroup group_;
  std::optional<sql::Session> session_;
  // session_'s connection as the server knows it, ended after it broke.
  struct ConnectionId {
    int64_t id = 0;
    int64_t serverStart = 0;  // seconds: a restarted server reuses ids
  };
  std::optional<ConnectionId> sessionId_;
  void endBrokenConnection();
  std::optional<size_t> maxPacket_;
  std::optional<bool> loadAllowed_;  // read once, on the first group
  // Entries [0, aheadEntries_) went ahead into the session's open
  // transaction, or wait in queuedAhead_ to go; while any transaction of
  // the group is complete, they lie within the completed ones, so a commit
  // never takes rows of the one under way (SendAhead keeps this). While
  // streaming they are the part last streamed, kept until the secondary
  // answers it.
  size_t aheadEntries_ = 0;
  size_t aheadBytes_ = 0;
  // Batches of entries below aheadEntries_ not yet sent (pumpAhead).
  std::deque<Batch> queuedAhead_;
  bool aheadOpen_ = false;     // the session's transaction is open
  bool aheadPending_ = false;  // a batch was sent, its results are unread
  size_t aheadLoadRows_ = 0;   // that batch is a LOAD DATA of so many rows
  bool aheadFailed_ = false;   // nothing more goes ahead until the next commit
  bool stopped_ = false;       // see Interrupted()
  // Rows of the transaction under way live only in the open transaction.
  bool streaming_ = false;
  std::optional<platform::Error> failure_;
  std::chrono::steady_clock::time_point firstCompletedAt_;
  uint32_t lastEventTime_ = 0;
  // Since the last progress line.
  int64_t transactionsSinceLog_ = 0;
  int64_t rowsSinceLog_ = 0;
  BinlogPosition lastCommitted_;
  bool replayEndTableReady_ = false;
  size_t failedRows_ = 0;  // of the rows applied one by one since the last commit
  std::chrono::steady_clock::time_point lastLogAt_;
};

// The secondary lost the connection: isConnectionError, by the error's number.
bool IsLostConnection(const platform::Error& err);

}  // namespace binlog_sync
