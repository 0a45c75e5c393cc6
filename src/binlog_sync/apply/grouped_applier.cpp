/*
 * Applies finished binlog transactions to the secondary in groups, the rows and the binlog
 * position in one transaction. Rows gather in group_; part of them may go ahead into an open
 * transaction on session_, and CommitCompleted() sends the rest, saves the position and commits.
 * After a lost connection the saved position tells whether the commit took effect. A group that
 * cannot be committed whole is applied row by row, each transaction with its own commit. A
 * transaction too big to hold is streamed and its sent rows forgotten, so its loss ends in
 * failure_ instead of a retry.
 */
#include "binlog_sync/apply/grouped_applier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "binlog_sync/apply/sqlbuilder.h"
#include "binlog_sync/common/logging.h"

namespace binlog_sync {
namespace {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

constexpr size_t kLargestBatch = size_t{2} << 20;
constexpr size_t kLargestPiece = size_t{1} << 20;
// A packet carries one command byte ahead of the statement text, which counts against the packet
// limit too.
constexpr size_t kCommandBytes = 1;
// Connection losses of one group before it goes row by row.
constexpr int kMaxLosses = 4;

bool SamePosition(const BinlogPosition& a, const BinlogPosition& b) { return a.file == b.file && a.offset == b.offset; }

// The connection's id and the second the server started.
constexpr std::string_view kConnectionId =
    "SELECT CONNECTION_ID(), UNIX_TIMESTAMP() - VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'UPTIME'";

}  // namespace

bool IsLostConnection(const Error& err) {
  return isConnectionError(err);
}

GroupedApplier::GroupedApplier(sql::PoolRef& secondary, ApplyContext& context, PositionManager& positions)
    : secondary_(secondary), context_(context), positions_(positions) {}

void GroupedApplier::EndTransaction(PositionSave save, uint32_t eventTime, bool nonTransactional) {
  // What was completed before is committed first, so that a non-transactional transaction stands
  // alone in its group and goes row by row without the others.
  if (nonTransactional) CommitCompleted();
  // Read before the group takes the transaction in: the age of a group runs from its oldest
  // completed transaction.
  if (!group_.hasCompleted()) firstCompletedAt_ = Clock::now();
  group_.EndTransaction(std::move(save), nonTransactional);
  lastEventTime_ = eventTime;
  // A streamed transaction holds the secondary's locks: it commits at once.
  if (nonTransactional || streaming_) CommitCompleted();
}

// failure_ is set by fail() and stays: Abandon() does not clear it.
Status GroupedApplier::Failure() const {
  if (failure_) return *failure_;
  return Ok();
}

bool GroupedApplier::Due() const {
  if (!group_.hasCompleted()) return false;
  return group_.completedRows() >= maxGroupRows || group_.completedBytes() >= maxGroupBytes ||
         Clock::now() - firstCompletedAt_ >= maxGroupAge;
}

// Once streaming has begun this stays true whatever the counts say, until the transaction is
// committed, fails or is abandoned.
bool GroupedApplier::PartialTooLarge() const {
  return streaming_ || group_.partialRows() >= maxTransactionRows || group_.partialBytes() >= maxTransactionBytes;
}

void GroupedApplier::Abandon() {
  group_.DropPartial();
  // Left only by a stop that cut their commit short.
  group_.DropCompleted();
  // Closed, the session's open transaction is rolled back by the server.
  if (session_ && aheadOpen_) session_->Discard();
  session_.reset();
  sessionId_.reset();
  clearAhead();
  // The next transaction may go ahead again. stopped_ and failure_ are left as they are.
  aheadFailed_ = false;
  streaming_ = false;
  logProgress(true);
}

// Sends rows before their group is due, so that less is left to send at the commit. A failure here
// is not reported: failAhead() rolls back, and as the rows are still in group_ the commit sends
// them all. Only a streamed transaction has no such way back.
void GroupedApplier::SendAhead(bool partialToo) {
  if (aheadFailed_ || stopped_ || failure_) return;
  if (partialToo && group_.hasCompleted() && group_.partialBytes() >= sendAheadBytes) {
    CommitCompleted();  // so that the transaction under way may go ahead
  }
  const bool completed = group_.hasCompleted();
  // With completed transactions in the group, nothing beyond their end goes ahead: the commit that
  // saves their position must not take in rows of the transaction under way.
  const size_t to = completed ? group_.completedEnd() : group_.entries().size();
  const size_t bytes = completed ? group_.completedBytes() : group_.bytes();
  // aheadBytes_ is what was already handed over. With sendAheadBytes at 1000 and 2500 bytes handed
  // over, a group of 3200 bytes waits, since 700 is too little; at 3500 it goes.
  const bool gathered = (completed || partialToo) && bytes - aheadBytes_ >= sendAheadBytes;
  // What is queued goes first, without waiting for the secondary unless
  // more has gathered since: then at most one claim is held queued.
  if (!queuedAhead_.empty()) {
    if (pumpAhead(gathered).outcome != Outcome::kApplied) {
      failAhead();
      return;
    }
    if (!queuedAhead_.empty()) return;
  }
  if (!gathered) return;
  // The transaction under way alone fills a group: from here on its rows are not kept for another
  // attempt.
  if (!completed && (streaming_ || group_.partialBytes() >= maxGroupBytes)) {
    streamPartial();
    return;
  }
  if (!aheadOpen_) {
    if (ensureSession() || finish("START TRANSACTION").outcome != Outcome::kApplied) {
      failAhead();
      return;
    }
    aheadOpen_ = true;
  }
  std::vector<Batch> batches = group_.Batches(aheadEntries_, to, batchBytes(), batchBytes(), loadRows(), foldRowChanges);
  queuedAhead_.insert(queuedAhead_.end(), std::make_move_iterator(batches.begin()),
                      std::make_move_iterator(batches.end()));
  // Taken before aheadEntries_ moves on, as the bytes are those between its old value and the new
  // one.
  aheadBytes_ += group_.BytesOf(aheadEntries_, to);
  aheadEntries_ = to;
  if (pumpAhead(false).outcome != Outcome::kApplied) failAhead();
}

// Sends the queue in order with one statement in flight: the answer to the last is read before the
// next goes out. Without `wait` it returns as applied, batches still queued, when that answer is
// not there yet. An empty queue does not mean all was answered: the last statement sent may still
// be pending, for collectAhead() to read.
GroupedApplier::Attempt GroupedApplier::pumpAhead(bool wait) {
  while (!queuedAhead_.empty()) {
    if (aheadPending_ && !wait && !session_->Answered()) return {};
    if (Attempt a = collectAhead(); a.outcome != Outcome::kApplied) return a;
    // A batch that fails is gone from the queue. That loses nothing, as the callers then drop the
    // whole queue and build it again from group_.
    Batch batch = std::move(queuedAhead_.front());
    queuedAhead_.pop_front();
    if (Attempt a = sendAhead(batch); a.outcome != Outcome::kApplied) return a;
  }
  return {};
}

void GroupedApplier::DropSentAhead() {
  // Streamed rows are nowhere else: only their commit or a failure ends them.
  if (aheadOpen_ && !streaming_) forgetAhead();
}

GroupedApplier::Attempt GroupedApplier::sendAhead(Batch& batch) {
  // May have to be sent in several pieces, so it is run to its end here and leaves nothing
  // pending.
  if (batch.single) return runBatch(batch);
  if (batch.loadRows > 0) {
    if (Status err = session_->SendLoadLocalData(std::move(batch.text), std::move(batch.loadData))) {
      return Classify(*err);
    }
    // Kept for collectAhead(), which compares it with the number of rows the secondary reports.
    aheadLoadRows_ = batch.loadRows;
  } else if (Status err = session_->Send(batch.text)) {
    return Classify(*err);
  }
  aheadPending_ = true;
  return {};
}

GroupedApplier::Attempt GroupedApplier::collectAhead() {
  if (!aheadPending_) return {};
  // Cleared before the answer is read, so that a failed read is not tried a second time by the
  // rollback that follows.
  aheadPending_ = false;
  if (const size_t rows = std::exchange(aheadLoadRows_, 0)) return loaded(session_->CollectLoad(), rows);
  Result<int64_t> done = session_->Collect();
  if (done.ok()) return {};
  return Classify(done.error());
}

void GroupedApplier::forgetAhead() {
  (void)collectAhead();  // the session answers again
  rollback();
  clearAhead();
}

// aheadFailed_ keeps SendAhead() from trying again until the group is committed or abandoned;
// otherwise the same rows could fail on every call.
void GroupedApplier::failAhead() {
  forgetAhead();
  aheadFailed_ = true;
}

// Resets the bookkeeping and sends nothing. The caller ends the open transaction itself, by
// commit, by rollback or by giving up the session.
void GroupedApplier::clearAhead() {
  queuedAhead_.clear();
  aheadEntries_ = 0;
  aheadBytes_ = 0;
  aheadOpen_ = false;
  aheadPending_ = false;
  aheadLoadRows_ = 0;
}

// Acquires the session once and keeps it for later transactions. Its connection id is read right
// away, because after a break it can no longer be asked for, and endBrokenConnection() needs it.
Status GroupedApplier::ensureSession() {
  if (session_) return Ok();
  Result<sql::Session> acquired = secondary_.Get()->Acquire();
  if (!acquired.ok()) return acquired.error();
  session_.emplace(std::move(acquired).value());
  ConnectionId id;
  if (Status err = session_->QueryRow(kConnectionId, {}, {id.id, id.serverStart})) {
    session_.reset();
    return err;
  }
  sessionId_ = id;
  return Ok();
}

void GroupedApplier::endBrokenConnection() {
  const std::optional<ConnectionId> broken = std::exchange(sessionId_, std::nullopt);
  if (!broken) return;
  std::shared_ptr<sql::Pool> pool = secondary_.Get();
  // The start time is a difference of two clocks in whole seconds, so one second either way is the
  // same server: 5000 against 5001 passes, 5000 against 5060 is a restart.
  ConnectionId now;
  // Restarted, the server has no such connection, and the id may be another's.
  if (pool->QueryRow(kConnectionId, {}, {now.id, now.serverStart}) ||
      std::abs(now.serverStart - broken->serverStart) > 1) {
    return;
  }
  (void)pool->Execute(fmt::format("KILL CONNECTION {}", broken->id));
}

// The packet limit is read once and kept, the fallback included. Half of it is used, capped by
// kLargestBatch: a limit of 1 MiB gives batches of 512 KiB, one of 64 MiB gives 2 MiB, the
// fallback of 1024 gives 512 bytes.
size_t GroupedApplier::batchBytes() {
  if (!maxPacket_) {
    Result<uint64_t> limit = secondary_.Get()->MaxAllowedPacket();
    // Unreadable: the smallest limit a server takes, which always fits.
    maxPacket_ = limit.ok() ? static_cast<size_t>(limit.value()) : size_t{1024};
  }
  return std::max<size_t>(1, std::min(kLargestBatch, *maxPacket_ / 2));
}

// Gives the number of rows from which a batch goes as LOAD DATA, zero for never. loadAllowed_ is
// empty until both the client settings and the server have been asked; a refusal seen by loaded()
// sets it to false later on.
size_t GroupedApplier::loadRows() {
  if (minLoadRows == 0) return 0;
  if (!loadAllowed_) {
    std::shared_ptr<sql::Pool> pool = secondary_.Get();
    if (!pool->settings().localData) {
      loadAllowed_ = false;
      return 0;
    }
    int64_t allowed = 0;
    if (pool->QueryRow("SELECT @@local_infile", {}, {allowed})) return 0;  // asked again next time
    loadAllowed_ = allowed == 1;
    if (!*loadAllowed_) {
      Infof("[GROUP] The secondary does not allow LOAD DATA LOCAL INFILE (local_infile is OFF): rows go as "
            "multi-row INSERTs");
    }
  }
  return *loadAllowed_ ? minLoadRows : 0;
}

// Judges the answer to a LOAD DATA by its counts, not just by its success: 500 rows sent and 499
// written with one warning is a refusal, which leads to a rollback.
GroupedApplier::Attempt GroupedApplier::loaded(const Result<sql::LoadOutcome>& done, size_t rows) {
  if (!done.ok()) {
    // loadAllowed_ is true only until the first refusal, so the warning is logged once.
    if (sql::IsLocalDataRefused(done.error()) && loadAllowed_.value_or(false)) {
      loadAllowed_ = false;
      Warnf("[GROUP] The secondary refused LOAD DATA LOCAL INFILE ({}): rows go as multi-row INSERTs from now on",
            done.error());
    }
    return Classify(done.error());
  }
  const sql::LoadOutcome& outcome = done.value();
  if (outcome.rows == static_cast<int64_t>(rows) && outcome.warnings == 0) return {};
  // LOAD DATA LOCAL passes over with a warning what an INSERT refuses (a
  // duplicate key, a value out of range): refused, the rows go as INSERTs.
  return {Outcome::kRefused, Error(fmt::format("LOAD DATA wrote {} of {} rows with {} warnings", outcome.rows, rows,
                                               outcome.warnings))};
}

GroupedApplier::Attempt GroupedApplier::runBatch(const Batch& batch) {
  if (batch.loadRows > 0) return loaded(session_->LoadLocalData(batch.text, batch.loadData), batch.loadRows);
  // Stands in until one of the two branches below sets the result.
  Result<int64_t> done = Error("no statement");
  (void)batchBytes();  // reads the packet limit once
  // With a limit of 1024, a text of 1023 bytes just fits beside its command byte and one of 1024
  // does not. Batches not marked single were built within half the limit and need no check.
  if (!batch.single || batch.text.size() + kCommandBytes <= *maxPacket_) {
    done = session_->Execute(batch.text);
  } else {
    // Longer than a packet: the way row mode sends it, its longest values
    // ahead in pieces.
    const size_t maxPacket = *maxPacket_;
    // The longest literals become arguments until the remaining text fits a packet by itself. The
    // arguments then travel in pieces of at most half a packet or 1 MiB, whichever is less.
    ParameterizedStatement bound = TakeOutLongestLiterals(batch.text, maxPacket - kCommandBytes);
    std::vector<sql::TypedArgument> args;
    for (auto& a : bound.arguments) args.push_back({std::move(a.bytes), a.binary});
    done = session_->ExecuteInPieces(bound.text, args, std::max<size_t>(1, std::min(kLargestPiece, maxPacket / 2)));
  }
  if (done.ok()) return {};
  return Classify(done.error());
}

// Lost means that the outcome is unknown and the connection must be replaced, retry that the same
// statements may pass later, refused that they will not as they stand. A stop has no outcome of
// its own, so callers test IsStopped() or the stop flag.
GroupedApplier::Attempt GroupedApplier::Classify(const Error& err) {
  if (IsLostConnection(err)) return {Outcome::kLost, err};
  if (IsLockConflict(err)) return {Outcome::kRetry, err};
  return {Outcome::kRefused, err};
}

GroupedApplier::Attempt GroupedApplier::finish(std::string_view statement) {
  return runBatch(Batch::Of(std::string(statement)));
}

// Writes on the group's own session, inside its open transaction, so that the position and the
// rows take effect together or not at all. Needs session_ to be set.
GroupedApplier::Attempt GroupedApplier::savePosition(const PositionSave& save) {
  Status err;
  if (save.replayEnd) err = positions_.SaveReplayEndOn(*session_, save.replayEnd->file, save.replayEnd->offset);
  if (!err) err = positions_.SaveOn(*session_, save.position);
  if (!err) return {};
  return Classify(*err);
}

// `started` says that the transaction is already open with the rows sent ahead in it; `batches`
// then holds just the rest. A second START TRANSACTION would commit those rows without their
// position.
GroupedApplier::Attempt GroupedApplier::commitOnce(const std::vector<Batch>& batches, const PositionSave& target,
                                                   bool started) {
  if (!started) {
    // Whatever the reason for having no session, it counts as a lost connection, so that the
    // caller reconnects before the next attempt.
    if (Status err = ensureSession()) return {Outcome::kLost, err};
    if (Attempt a = finish("START TRANSACTION"); a.outcome != Outcome::kApplied) return a;
  }
  for (const Batch& batch : batches) {
    if (Attempt a = runBatch(batch); a.outcome != Outcome::kApplied) return a;
  }
  return commitTail(target);
}

GroupedApplier::Attempt GroupedApplier::commitTail(const PositionSave& target) {
  if (Attempt a = savePosition(target); a.outcome != Outcome::kApplied) return a;
  if (Attempt a = injected("commit"); a.outcome != Outcome::kApplied) return a;
  // Sent and answered in two steps. A connection lost between them leaves open whether the commit
  // took effect, which recoverAndCheck() settles.
  if (Status err = session_->Send("COMMIT")) return Classify(*err);
  if (Attempt a = injected("commit sent"); a.outcome != Outcome::kApplied) return a;
  if (Result<int64_t> done = session_->Collect(); !done.ok()) return Classify(done.error());
  return injected("committed");
}

// testStep may fail a commit before COMMIT is sent, between sending and answer, or after it
// succeeded. In the last case the rows are in place though the outcome says otherwise.
GroupedApplier::Attempt GroupedApplier::injected(std::string_view step) {
  if (!testStep) return {};
  Status err = testStep(step);
  if (!err) return {};
  return {IsLostConnection(*err) ? Outcome::kLost : Outcome::kRefused, err};
}

void GroupedApplier::rollback() {
  if (!session_) return;
  if (Status err = session_->Execute("ROLLBACK").status()) {
    // A session that cannot even roll back is not used again.
    session_->Discard();
    session_.reset();
    sessionId_.reset();
  }
}

// Finds out whether a commit whose answer was lost took effect, by comparing the saved position
// with the one it would have written. If the target is offset 5120 and 5120 is saved, it landed;
// if 4096 is still there, it did not and the rows must be sent again. A position that cannot be
// read counts as not landed.
GroupedApplier::Recovery GroupedApplier::recoverAndCheck(const PositionSave& target) {
  if (session_) session_->Discard();
  // sessionId_ is kept on purpose: endBrokenConnection() below takes the id from it.
  session_.reset();
  clearAhead();
  if (stopAsked()) return Recovery::kStopped;
  // The executor's reconnect tells the catalogue to forget its reads.
  if (Status err = context_.executor().Reconnect(); err && err->IsStopped()) return Recovery::kStopped;
  // The broken connection may still be finishing its COMMIT on the server:
  // ended, and its row lock waited for, the answer below is final.
  endBrokenConnection();
  Result<BinlogPosition> saved = positions_.LoadAfterWriters();
  if (!saved.ok() || !SamePosition(saved.value(), target.position)) return Recovery::kNotLanded;
  // The replay end is written in the same transaction as the position, so when there is one it has
  // to match as well.
  if (!target.replayEnd) return Recovery::kLanded;
  Result<BinlogPosition> replayEnd = positions_.LoadReplayEnd();
  return replayEnd.ok() && SamePosition(replayEnd.value(), *target.replayEnd) ? Recovery::kLanded
                                                                                : Recovery::kNotLanded;
}

bool GroupedApplier::stopAsked() const { return context_.executor().stopFlag().Requested(); }

// With stopped_ set, SendAhead() and CommitCompleted() do nothing more: what was not committed is
// left for the restart.
void GroupedApplier::interrupted() {
  rollback();
  clearAhead();
  stopped_ = true;
}

// Commits all completed transactions as one. In the loop below, break means that the group is
// committed and continue that it is sent once more; whatever falls through to the end goes row by
// row, unless a stop was asked for.
void GroupedApplier::CommitCompleted() {
  if (!group_.hasCompleted() || stopped_ || failure_) return;
  // The position of the last transaction covers the whole group.
  const PositionSave target = group_.completed().back().save;
  // Set up once a transaction first carries a replay end. If that fails the flag stays false and a
  // later commit tries again.
  if (!replayEndTableReady_) {
    for (const auto& t : group_.completed()) {
      if (t.save.replayEnd) replayEndTableReady_ = !positions_.InitReplayEndTable();
    }
  }
  // Comes before the other ways to commit, since they all need the rows in memory.
  if (streaming_) {
    commitStreamed(target);
    return;
  }
  if (group_.completed().back().nonTransactional) {
    // Row by row, each transaction begins with START TRANSACTION, which would implicitly commit
    // rows still open from sending ahead, and they would then be applied twice.
    DropSentAhead();
    applyPerRow();
    committed(false);
    return;
  }
  // The first entry still to be sent. If 600 of 900 entries went ahead and were all accepted, only
  // 600 to 900 follow; if one was refused, everything is rolled back and sent from 0.
  size_t from = 0;
  if (aheadOpen_) {
    Attempt sent = pumpAhead(true);
    if (sent.outcome == Outcome::kApplied) sent = collectAhead();
    if (sent.outcome == Outcome::kApplied) {
      from = aheadEntries_;
    } else {
      forgetAhead();
    }
  }
  std::vector<Batch> batches = group_.Batches(from, group_.completedEnd(), batchBytes(), batchBytes(), loadRows(), foldRowChanges);
  int conflicts = 0;
  int losses = 0;
  for (;;) {
    Attempt a = commitOnce(batches, target, from > 0);
    if (a.outcome == Outcome::kApplied) break;
    if (a.error && a.error->IsStopped()) {
      // Cut short by a stop (its statement cancelled): nothing of the group
      // committed, the restart reads it again.
      if (session_) session_->Discard();
      session_.reset();
      clearAhead();
      stopped_ = true;
      return;
    }
    if (from > 0) {
      // The failure took what went ahead with it (rolled back below, or
      // gone with the connection): another attempt sends it all.
      from = 0;
      clearAhead();
      batches = group_.CompletedBatches(batchBytes(), batchBytes(), loadRows(), foldRowChanges);
    }
    if (a.outcome == Outcome::kLost) {
      Errorf("[CONNECTION ERROR] Detected connection error: {}", *a.error);
      const Recovery r = recoverAndCheck(target);
      if (r == Recovery::kLanded) break;  // the commit landed before the break
      // With kMaxLosses at 4, three losses lead to another attempt and the fourth to row by row.
      if (r == Recovery::kNotLanded && ++losses < kMaxLosses) continue;
    } else {
      // Needed before a retry too: a conflict other than a deadlock can leave the earlier batches
      // of the transaction standing, and they would be sent twice.
      rollback();
      if (a.outcome == Outcome::kRetry && ++conflicts <= maxDeadlockRetries && !stopAsked()) {
        Warnf("[RETRY] Transaction group retried after a lock conflict (attempt {}/{}): {}", conflicts,
              maxDeadlockRetries, *a.error);
        // The wait grows with each conflict: one, two, three times retryDelay. A stop ends it
        // early and is caught just below.
        if (!context_.executor().stopFlag().WaitFor(context_.executor().retryDelay * conflicts)) continue;
      }
    }
    // Row by row, a stop would pass for the rows' failures.
    if (stopAsked()) {
      interrupted();
      return;
    }
    Warnf("[GROUP] Applying {} transactions row by row: {}", group_.completed().size(), *a.error);
    if (!applyPerRow()) {
      interrupted();
      return;
    }
    committed(false);
    return;
  }
  committed(true);
}

// Counts a change of target once for the table's health, and rows in runs for the metrics. Two
// inserts and an update on A, then an insert on B, give two health outcomes (A, B) and three
// metric runs (2, 1, 1). Targets are compared by pointer.
void GroupedApplier::countApplied(size_t from, size_t to) {
  const RowTarget* previous = nullptr;
  // The metrics take a run of one table and kind at once.
  const RowTarget* runTarget = nullptr;
  GroupEntry::Kind runKind = GroupEntry::Kind::kInsert;
  uint64_t run = 0;
  auto endRun = [&] {
    if (run > 0) context_.RecordApplied(runTarget->schema, runTarget->table, runKind, run);
    run = 0;
  };
  for (size_t i = from; i < to; ++i) {
    const GroupEntry& entry = group_.entries()[i];
    const RowTarget* target = entry.target.get();
    if (target && target != previous) context_.health().CountOutcome(target->schema, target->table, true);
    // An entry without a target, such as a savepoint, ends the health run but not the metrics run.
    previous = target;
    if (!target) continue;
    if (target != runTarget || entry.kind != runKind) {
      endRun();
      runTarget = target;
      runKind = entry.kind;
    }
    ++run;
  }
  endRun();
}

// ---- a statement streamed ---------------------------------------------------

void GroupedApplier::fail(const Error& err) {
  Errorf("[ERROR] The secondary lost the transaction that held {} rows no longer in memory: {}",
         group_.partialRows() + group_.completedRows(), err);
  rollback();
  clearAhead();
  streaming_ = false;
  // From now on SendAhead() and CommitCompleted() return at once, and Failure() hands this error
  // out.
  failure_ = err;
  group_.DropPartial();
  group_.DropCompleted();
}

// Runs the transaction under way in the open secondary transaction and drops its entries once they
// are accepted, which keeps memory bounded. The first call turns what was sent ahead into the
// beginning of the stream; later calls find the queue empty and go on from there.
void GroupedApplier::streamPartial() {
  if (!aheadOpen_) {
    if (Status err = ensureSession()) {
      failAhead();  // nothing was forgotten yet: the commit sends it all
      return;
    }
    if (finish("START TRANSACTION").outcome != Outcome::kApplied) {
      failAhead();
      return;
    }
    aheadOpen_ = true;
  }
  // The transaction under way begins to stream: what it queued goes first.
  if (pumpAhead(true).outcome != Outcome::kApplied) {
    failAhead();
    return;
  }
  // Read before settling, since a failure there clears aheadEntries_.
  const size_t sent = aheadEntries_;
  if (!settleSent()) return;
  group_.DropSent(sent);
  // Dropping entries moves the remaining ones to the front, so the counts start again from zero.
  aheadEntries_ = 0;
  aheadBytes_ = 0;
  const size_t to = group_.entries().size();
  switch (streamEntries(0, to, true)) {
    case Streamed::kFailed:
      return;
    case Streamed::kInFlight:
      // Kept until the secondary answers: refused, they go one by one.
      aheadEntries_ = to;
      aheadBytes_ = group_.BytesOf(0, to);
      break;
    case Streamed::kAnswered:
      group_.DropSent(to);
      break;
  }
  streaming_ = true;
}

// Reads the answer to what is in flight; true means that the first aheadEntries_ entries are done
// and counted. Before streaming, a failure merely undoes the sending ahead, as nothing has been
// dropped; while streaming, the entries are tried one by one.
bool GroupedApplier::settleSent() {
  const size_t sent = aheadEntries_;
  Attempt a = collectAhead();
  if (a.outcome == Outcome::kApplied) {
    countApplied(0, sent);
    return true;
  }
  if (!streaming_) {
    failAhead();
    return false;
  }
  return answerStreamed(0, sent, a);
}

// Runs a range of entries behind a savepoint. Nothing may be in flight when it is called, as the
// savepoint needs the session. With `lastAhead` and three batches, two are run to their end and
// the third is just sent; the range is then counted later, by settleSent().
GroupedApplier::Streamed GroupedApplier::streamEntries(size_t from, size_t to, bool lastAhead) {
  if (from == to) return Streamed::kAnswered;
  auto answered = [&](const Attempt& a) { return answerStreamed(from, to, a) ? Streamed::kAnswered : Streamed::kFailed; };
  // Refused rows are tried again one by one: a savepoint takes back the part
  // of a block that ran before the refusal.
  Attempt a = finish("SAVEPOINT binlog_sync_part");
  if (a.outcome != Outcome::kApplied) return answered(a);
  std::vector<Batch> batches = group_.Batches(from, to, batchBytes(), batchBytes(), loadRows(), foldRowChanges);
  for (size_t k = 0; k < batches.size(); ++k) {
    // The last goes ahead: the secondary runs it while the next part is read.
    a = lastAhead && k + 1 == batches.size() ? sendAhead(batches[k]) : runBatch(batches[k]);
    if (a.outcome != Outcome::kApplied) return answered(a);
  }
  if (aheadPending_) return Streamed::kInFlight;
  countApplied(from, to);
  return Streamed::kAnswered;
}

// Handles a part that failed: true when its rows were dealt with one by one and the stream can go
// on, false when the stream ended in a stop or a failure.
bool GroupedApplier::answerStreamed(size_t from, size_t to, Attempt a) {
  // A deadlock takes the whole transaction with it.
  if (a.outcome == Outcome::kRefused || (a.outcome == Outcome::kRetry && !IsDeadlock(*a.error))) {
    Warnf("[GROUP] Applying {} rows of a streamed statement row by row: {}", to - from, *a.error);
    a = finish("ROLLBACK TO SAVEPOINT binlog_sync_part");
    if (a.outcome == Outcome::kApplied) {
      switch (applyEntriesPerRow(from, to)) {
        case PerRow::kDone: return true;
        case PerRow::kStopped: interrupted(); return false;
        // Losing the connection or a deadlock here also took the parts whose entries are already
        // dropped, so it cannot start again as a transaction in memory would.
        case PerRow::kLost: a = {Outcome::kLost, Error("the connection was lost row by row")}; break;
      }
    }
  }
  if (a.outcome == Outcome::kApplied) return true;
  // A stop may be what broke the statement. It is no failure then: the restart reads the
  // transaction again.
  if (stopAsked()) {
    interrupted();
    return false;
  }
  fail(*a.error);
  return false;
}

// Settles the part in flight, runs the remaining entries without leaving one pending, then saves
// the position and commits. A commit that did not land cannot be repeated, so it ends in fail().
void GroupedApplier::commitStreamed(const PositionSave& target) {
  const size_t sent = aheadEntries_;
  if (!settleSent() || streamEntries(sent, group_.completedEnd(), false) == Streamed::kFailed) return;
  Attempt a = commitTail(target);
  if (a.outcome == Outcome::kLost) {
    Errorf("[CONNECTION ERROR] Detected connection error: {}", *a.error);
    switch (recoverAndCheck(target)) {
      case Recovery::kLanded: a = {}; break;
      case Recovery::kStopped: interrupted(); return;
      case Recovery::kNotLanded: break;
    }
  }
  if (a.outcome != Outcome::kApplied) {
    if (stopAsked()) {
      interrupted();
      return;
    }
    fail(*a.error);
    return;
  }
  streaming_ = false;
  committed(false);  // each part was counted as it went
}

void GroupedApplier::committed(bool asGroup) {
  const TransactionGroup::Transaction& last = group_.completed().back();
  // Row by row or streamed, every row was counted by itself.
  if (asGroup) countApplied(0, last.end);
  // Rows refused or skipped on the way are not counted as applied: 100 rows with 3 failed give 97.
  const size_t rows = group_.completedRows() - failedRows_;
  failedRows_ = 0;
  context_.CountRowsApplied(static_cast<int64_t>(rows));
  transactionsSinceLog_ += static_cast<int64_t>(group_.completed().size());
  rowsSinceLog_ += static_cast<int64_t>(rows);
  lastCommitted_ = last.save.position;
  // A copy, because `last` points into the group that the next line empties.
  const PositionSave saved = last.save;
  group_.DropCompleted();
  clearAhead();
  aheadFailed_ = false;
  logProgress(false);
  // Called last, when the state is already that of an empty group.
  if (afterCommit) afterCommit(saved);
}

void GroupedApplier::logProgress(bool force) {
  const auto now = Clock::now();
  if (!force && now - lastLogAt_ < std::chrono::seconds(1)) return;
  if (transactionsSinceLog_ == 0) return;
  // Clocks of two machines may disagree: an event stamped 2 seconds ahead gives a lag of 0, not
  // -2.
  const int64_t lag = std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)) - lastEventTime_);
  Infof("[APPLIED] {} transactions, {} rows, position {}:{}, lag {} s", transactionsSinceLog_, rowsSinceLog_,
        lastCommitted_.file, lastCommitted_.offset, lag);
  transactionsSinceLog_ = 0;
  rowsSinceLog_ = 0;
  lastLogAt_ = now;
}

// ---- row by row -------------------------------------------------------------

bool GroupedApplier::applyPerRow() {
  // Each transaction is committed with its own position, so after a stop the ones before it stay
  // applied and are not read again.
  for (const TransactionGroup::Transaction& t : group_.completed()) {
    for (int losses = 0;; ++losses) {
      const PerRow done = applyTransactionPerRow(t);
      if (done == PerRow::kDone) break;
      if (done == PerRow::kStopped || stopAsked()) return false;
      // `losses` starts at 0, so with kMaxLosses at 4 a transaction gets five attempts before it
      // is given up.
      if (losses >= kMaxLosses) {
        giveUp(t);
        break;
      }
      const Recovery r = recoverAndCheck(t.save);
      if (r == Recovery::kStopped) return false;
      if (r == Recovery::kLanded) break;
    }
  }
  return true;
}

void GroupedApplier::giveUp(const TransactionGroup::Transaction& t) {
  // Like a row statement that fails after its retries: said, and counted
  // against its tables, never passed over in silence.
  Errorf("[ERROR] Transaction ending at {}:{} not applied: the secondary's connection was lost {} times",
         t.save.position.file, t.save.position.offset, kMaxLosses + 1);
  const RowTarget* previous = nullptr;
  for (size_t i = t.begin; i < t.end; ++i) {
    const RowTarget* target = group_.entries()[i].target.get();
    // An entry without a target is not a row of a table and does not count as a failed one.
    if (!target) continue;
    ++failedRows_;
    if (target != previous) context_.health().CountOutcome(target->schema, target->table, false);
    previous = target;
  }
}

GroupedApplier::PerRow GroupedApplier::applyTransactionPerRow(const TransactionGroup::Transaction& t) {
  const size_t failedBefore = failedRows_;
  // Takes back the failures counted in an attempt that did not commit, as the next attempt meets
  // the same rows again. With 2 failed before and 3 more in this attempt, a lost COMMIT puts
  // failedRows_ back to 2.
  struct Undo {
    size_t& failed;
    size_t before;
    bool keep = false;
    ~Undo() { if (!keep) failed = before; }
  } undo{failedRows_, failedBefore};
  if (Status err = ensureSession()) {
    Errorf("[CONNECTION ERROR] Detected connection error: {}", *err);
    return PerRow::kLost;
  }
  if (Attempt a = finish("START TRANSACTION"); a.outcome != Outcome::kApplied) return PerRow::kLost;
  if (PerRow done = applyEntriesPerRow(t.begin, t.end); done != PerRow::kDone) return done;
  Attempt saved = savePosition(t.save);
  if (saved.outcome != Outcome::kApplied) {
    Errorf("[ERROR] Failed to save position: {}", *saved.error);
    rollback();
    return PerRow::kLost;
  }
  // Any failure of COMMIT is treated as a loss: recoverAndCheck() then decides by the saved
  // position.
  undo.keep = finish("COMMIT").outcome == Outcome::kApplied;
  return undo.keep ? PerRow::kDone : PerRow::kLost;
}

// Works inside a transaction that the caller opened and will commit. A row that fails is logged,
// counted and passed over, so kDone means that the range was gone through, not that every row was
// applied.
GroupedApplier::PerRow GroupedApplier::applyEntriesPerRow(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const GroupEntry& entry = group_.entries()[i];
    if (entry.target && context_.health().IsSkipped(entry.target->schema, entry.target->table)) {
      ++failedRows_;
      Warnf("[SKIPPED] Skipping event for {}.{} (too many failures)", entry.target->schema, entry.target->table);
      continue;
    }
    Status error;
    RowOutcome outcome = applyRow(entry, error);
    if (outcome == RowOutcome::kStopped) return PerRow::kStopped;  // rolled back by interrupted()
    if (outcome == RowOutcome::kRestart) {
      Errorf("[CONNECTION ERROR] Detected connection error: {}", *error);
      rollback();
      return PerRow::kLost;
    }
    if (!entry.target) {
      if (outcome == RowOutcome::kFailed) Errorf("[ERROR] Query failed: {}", *error);
      continue;
    }
    if (outcome == RowOutcome::kFailed) {
      Errorf("[ERROR] {} failed after retries: {}", entry.KindText(), *error);
      ++failedRows_;
    }
    context_.health().CountOutcome(entry.target->schema, entry.target->table, outcome == RowOutcome::kApplied);
    if (outcome == RowOutcome::kApplied) context_.RecordApplied(entry.target->schema, entry.target->table, entry.kind, 1);
  }
  return PerRow::kDone;
}

// Row mode's retries, on the group's session; a lost connection or a
// deadlock (which ends the transaction) starts the transaction again.
GroupedApplier::RowOutcome GroupedApplier::applyRow(const GroupEntry& entry, Status& error) {
  const std::string statement = entry.Statement();
  bool restart = false;
  RetryOptions options;
  options.duplicateMeansApplied = entry.duplicateMeansApplied;
  options.isInsert = entry.isInsert();
  // A new connection would not have the earlier rows of this transaction, so going on with the
  // next statement there would lose them.
  options.reconnectOnConnectionLoss = false;
  const std::string cleanup =
      entry.movedRowCleanup.empty() || !entry.target ? std::string() : entry.target->checks + entry.movedRowCleanup;
  if (!cleanup.empty()) {
    options.removeMovedRow = [&]() -> Result<int64_t> {
      // Once the transaction is gone, the cleanup would run outside it and could not be rolled
      // back with the rest.
      if (restart || !session_) return Error("the transaction ended: it starts again");
      return session_->Execute(cleanup);
    };
  }
  error = context_.executor().ExecuteWithRetry(
      [&]() -> Result<int64_t> {
        if (restart) return Error("the transaction ended: it starts again");
        Attempt a = runBatch(Batch::Of(statement, statement.size() > batchBytes()));
        if (a.outcome == Outcome::kApplied) return int64_t{1};
        // Inside a transaction these end it: the loop must not go on.
        restart = a.outcome == Outcome::kLost || IsDeadlock(*a.error);
        return *a.error;
      },
      options);
  if (!error) return RowOutcome::kApplied;
  if (error->IsStopped()) return RowOutcome::kStopped;
  // A restart repeats the whole transaction; a plain failure costs just this row.
  return restart ? RowOutcome::kRestart : RowOutcome::kFailed;
}

}  // namespace binlog_sync
