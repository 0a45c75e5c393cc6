#pragma once
// The binlog position up to which changes are applied, kept as the single
// row of the table binlog_position on the secondary.
//
// NOTES: what every path keeps, whatever fails.
//
//  (1) A saved position never covers data missing on the secondary. Row
//      mode saves only after the event's statements ran
//      (BinlogSyncService::saveAt, refused while an apply was interrupted);
//      transaction mode saves with SaveOn inside the secondary transaction
//      that holds the rows (GroupedApplier::commitOnce). A replay end is
//      kept before the position it belongs to, or the position is not saved.
//  (2) A copy is finished only when every table is complete: a failed table
//      or a broken snapshot session ends the transfer in an error state that
//      refuses further work (InitialTransfer::Transfer), and no position is
//      saved for it.
//  (3) The checkpoint file outlives the position: it is removed only after
//      the copy's position was saved (BinlogSyncService::keepTransferPosition),
//      so a stop or crash between the two repeats that step at the next start.
//  (4) A stop is never a failure: it ends every wait (StopFlag), cancels the
//      statement in flight on the secondary (sql::StatementCanceller), counts
//      nothing as failed or applied, and leaves the position at the last
//      complete transaction (BinlogSyncService::applyInterrupted_,
//      GroupedApplier::Interrupted) for the restart to go on from.
//  (5) A lost connection is told by error number, never by message text
//      (sql::IsLostConnection); it is retried, and after it the question "did
//      the commit land?" is answered by a read that waits for the dead
//      session's commit (GroupedApplier::recoverAndCheck, LoadAfterWriters).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

struct BinlogPosition {
  std::string file;  // empty: no position saved
  uint32_t offset = 0;
  // The GTID state the position stands for, "d-s-n,..." (the last GTID of
  // each domain applied); empty when none is known.
  std::string gtid;
};

class PositionManager {
 public:
  // Uses the pool that `db` holds at the moment of each call.
  explicit PositionManager(const sql::PoolRef& db) : db_(db) {}

  // Creates the table, or gives an older one its GTID column.
  platform::Status InitTable();
  platform::Result<BinlogPosition> Load();
  // The same with a locking read: a transaction that wrote the row and is
  // still finishing (a commit whose connection broke) is waited for.
  platform::Result<BinlogPosition> LoadAfterWriters();
  // An empty file name is never written: it would read back as "nothing saved".
  // An empty GTID state leaves the stored one as it is.
  platform::Status Save(std::string_view file, uint32_t offset, std::string_view gtid = {});
  platform::Status Save(const BinlogPosition& at) { return Save(at.file, at.offset, at.gtid); }
  platform::Status Reset();
  // Save's upsert inside the caller's transaction on `session`; logs nothing.
  platform::Status SaveOn(sql::Session& session, const BinlogPosition& at);

  // The end of the stretch, after a resumed initial copy, in which rows may
  // arrive that the copy already holds (table binlog_replay_end). Load gives
  // the empty position when none is kept.
  platform::Status SaveReplayEnd(std::string_view file, uint32_t offset);
  platform::Result<BinlogPosition> LoadReplayEnd();
  platform::Status ClearReplayEnd();
  // SaveReplayEnd's upsert on `session`, whose table InitReplayEndTable made
  // beforehand (creating it would end the caller's transaction).
  platform::Status InitReplayEndTable();
  platform::Status SaveReplayEndOn(sql::Session& session, std::string_view file, uint32_t offset);

 private:
  platform::Result<std::shared_ptr<sql::Pool>> pool() const;
  platform::Result<BinlogPosition> load(std::string_view lockClause);
  const sql::PoolRef& db_;
};

}  // namespace binlog_sync
