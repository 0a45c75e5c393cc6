#pragma once
// The sync service: streams one primary's binlog into the secondary.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/apply/apply_mode.h"
#include "binlog_sync/apply/grouped_applier.h"
#include "binlog_sync/apply/handlers.h"
#include "binlog_sync/apply/xa_hold.h"
#include "binlog_sync/common/position.h"
#include "binlog_sync/common/settings.h"
#include "binlog_sync/common/signals.h"
#include "binlog_sync/copy/copy_mode.h"
#include "binlog_sync/observe/service_metrics.h"
#include "binlog_sync/service/status_report.h"
#include "platform/binlogclient/binlog_client.h"
#include "platform/common/error.h"
#include "platform/sqlclient/canceller.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

// Follows the binlog position event by event and says when it must be saved.
// Only resumable positions are handed out for saving: never one between a
// table map and the rows events that use it. The GTID state of a position
// counts the groups that ended before it, so that one inside a group resumes
// by GTID at the group's start.
class PositionTracker {
 public:
  struct Step {
    bool commit = false;    // a transaction ended: save current()
    bool periodic = false;  // the log position is a multiple of 1000: save resumable()
  };
  // The GTID state of the saved position the stream resumes at.
  void Resume(binlog::GtidState state);
  Step Observe(const binlog::Event& event);
  const BinlogPosition& current() const { return current_; }
  const BinlogPosition& resumable() const { return resumable_; }
  const binlog::GtidState& gtidState() const { return state_; }
  // A GTID group has begun and not ended: current()'s state names its start.
  bool insideGroup() const { return openGroup_.has_value(); }

 private:
  void endGroup();
  BinlogPosition current_;
  BinlogPosition resumable_;
  bool atBoundary_ = true;  // the events so far end where a restart can resume
  binlog::GtidState state_;
  std::optional<binlog::Gtid> openGroup_;  // begun, not ended
  bool groupIsOneStatement_ = false;       // the open group ends with its first statement
};

// What the service needs besides the two pools and the binlog settings.
struct ServiceContext {
  SignalHub* signals = nullptr;                // the loop subscribes here
  sql::ConnectionSettings secondarySettings;  // for reopening the secondary pool
  // Asked of the primary on the replication link; a silence of a few periods
  // counts as a lost connection (tests shorten it).
  std::chrono::milliseconds heartbeatPeriod = binlog::BinlogClientSettings().heartbeatPeriod;
  CopyMode copyMode = CopyMode::kRow;  // how an initial transfer writes rows
  ApplyMode applyMode = ApplyMode::kRow;  // how the stream's rows are applied
  KeptSchemas schemas{};  // what is copied and streamed
  PositionMode positionMode = PositionMode::kFile;  // how a start resumes the binlog
  // Set while the metrics endpoint is on: told of everything measured, and
  // both servers are checked every kWatchedHealthPeriod. Null: neither.
  std::shared_ptr<observe::ServiceMetrics> metrics = nullptr;
};

// How often the servers are checked while the metrics endpoint is on.
inline constexpr std::chrono::seconds kWatchedHealthPeriod{5};

class InitialTransfer;

// The steps that end an initial copy, in this order; the checkpoint goes last.
enum class TransferEndStep { kSaveReplayEnd, kSavePosition, kRemoveCheckpoint };

class BinlogSyncService {
 public:
  BinlogSyncService(std::shared_ptr<sql::Pool> primaryDB, sql::PoolRef& secondaryDB, BinlogConfig config,
                    ServiceContext context);
  ~BinlogSyncService();

  platform::Status StartWithResync(int64_t batchSize, const std::vector<std::string>& excludedDBs);
  platform::Status StartWithStop();
  platform::Result<bool> NeedResync();
  platform::Status RunInitialTransfer(int64_t batchSize, const std::vector<std::string>& excludedDBs);

  EventHandlers& handlers() { return *handlers_; }
  // What the binlog stream holds and has seen; empty before streaming.
  binlog::StreamStats streamStats() const { return streamer_ ? streamer_->Stats() : binlog::StreamStats{}; }
  // The period between health checks (30 s); tests shorten it.
  std::chrono::nanoseconds healthPeriod = std::chrono::seconds(30);
  // A health check that has not answered within this long has failed (10 s).
  std::chrono::nanoseconds healthTimeout = std::chrono::seconds(10);
  // The fetch deadline of one turn of the loop (2 s).
  std::chrono::nanoseconds fetchTimeout = std::chrono::seconds(2);
  // The period of the "[STATUS]" line (30 s); tests shorten it.
  std::chrono::nanoseconds statusPeriod = std::chrono::seconds(30);
  // Bound of the rows held for prepared XA transactions (256 MiB).
  size_t maxHeldXaBytes = size_t{256} << 20;
  // Grouped apply: how long a pending group waits for the next event (3 ms).
  std::chrono::nanoseconds groupWait = std::chrono::milliseconds(3);
  GroupedApplier* groupedApplier() { return grouped_.get(); }
  // Tests: runs before each step of a copy's end; an error ends the start
  // there, as a stop at that moment would.
  std::function<platform::Status(TransferEndStep)> beforeTransferEndStep;

 private:
  platform::Status processEventsWithStop();
  void processEvent(const binlog::Event& event);
  void dispatchEvent(const binlog::Event& event, bool commit, const BinlogPosition& eventStart);
  void handleRows(const binlog::EventHeader& header, const binlog::RowsEvent& rows);
  void beginGroup(const binlog::GtidEvent& gtid, const BinlogPosition& start);
  void endPrepare(const binlog::XaPrepareEvent& prepare);
  void completeXa(bool commit, const binlog::XaId& xid);
  void applyHeld(const std::vector<HeldXaTransactions::HeldRows>& rows);
  void applyRows(const binlog::EventHeader& header, const binlog::RowsEvent& rows);
  void applyQuery(const binlog::QueryEvent& query);
  void logStatus();
  void savePosition();
  // Tells the metrics, when on, of a position saved or loaded.
  void reportSaved(const BinlogPosition& at);
  void saveAt(const BinlogPosition& at);
  // What a commit at `at` saves, held XA rows considered.
  PositionSave saveFor(const BinlogPosition& at) const;
  // Grouped apply: the binlog transaction ended at this event.
  void endGroupedTransaction(const binlog::EventHeader& header, const BinlogPosition& at, bool nonTransactional = false);
  // Grouped apply: a statement event ends the group and runs by itself.
  void runStatementAlone(const binlog::QueryEvent& query);
  // Grouped apply: a transaction past the bound commits at a resumable position.
  void splitLargeTransaction(const binlog::EventHeader& header);
  void warnAboutPrimarySettings();
  // The databases a copy takes whose rows do not stream, or listed ones the
  // primary lacks: one line.
  void warnAboutKeptSchemas();
  void closeReplayWindowIfPassed(const BinlogPosition& applied);
  // Before streaming: the primary continues the saved history, and the
  // tracker knows the saved GTID state.
  platform::Status checkPrimaryHistory(const BinlogPosition& saved);
  // A GTID event right after a resume point that does not follow the state
  // ends the stream before anything of it is applied.
  bool refusedAsFirstGtid(const binlog::Event& event);
  platform::Result<binlog::BinlogStream*> startStream(const BinlogPosition& saved);
  // Row apply by GTID: a stop inside a transaction applies the rest of it
  // first, while it comes at once, since a resume by GTID reads it whole.
  void finishGroupBeforeStop();
  platform::Status keepTransferPosition(const InitialTransfer& transfer);
  platform::Status transferEndStep(TransferEndStep step) const;
  // A SIGINT or SIGTERM has arrived since the service was made.
  bool stopRequested();
  std::string checkpointFile() const;

  // Shared only with the stop's wake-up, which must not outlive it.
  std::shared_ptr<binlog::BinlogClient> syncer_;
  binlog::BinlogStream* streamer_ = nullptr;
  PositionTracker position_;
  std::unique_ptr<EventHandlers> handlers_;
  std::unique_ptr<PositionManager> positionMgr_;
  std::unique_ptr<GroupedApplier> grouped_;  // transaction mode only
  std::string instanceName_;
  std::shared_ptr<sql::Pool> primaryDB_;
  sql::PoolRef& secondaryDB_;
  ServiceContext context_;
  std::optional<platform::Error> createError_;
  // After a resumed transfer, tables copied later hold changes up to this
  // point; rows met again before it count as applied.
  std::optional<BinlogPosition> replayUntil_;
  HeldXaTransactions heldXa_{0};
  // Subscribed from the start, so that a signal during the copy is seen;
  // shared with the applier, whose waits it ends.
  std::shared_ptr<StopFlag> stop_;
  // Ends the secondary's statements that the stop finds running, in every
  // pool made for it, so that none holds the stop up or runs after it.
  std::shared_ptr<sql::StatementCanceller> canceller_;
  // A stop cut the applying of an event short: no position past it may be
  // saved, so that the restart applies it.
  bool applyInterrupted_ = false;
  // The transaction under way writes transactional tables only (its GTID
  // event says so): grouped, its rows may go ahead before its end.
  bool transactionalGroup_ = false;
  BinlogPosition lastSaved_;
  StatusReport status_;
  // The next GTID event comes first after a resume point and must continue
  // the tracked state.
  bool firstGtidDue_ = false;
  std::optional<platform::Error> historyRefusal_;
};

std::unique_ptr<BinlogSyncService> NewBinlogSyncService(std::shared_ptr<sql::Pool> primaryDB,
                                                       sql::PoolRef& secondaryDB, BinlogConfig config,
                                                       ServiceContext context);

}  // namespace binlog_sync
