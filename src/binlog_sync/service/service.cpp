#include "binlog_sync/service/service.h"

#include <fmt/ranges.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include "binlog_sync/apply/statements.h"
#include "binlog_sync/apply/transaction_applier.h"
#include "binlog_sync/common/logging.h"
#include "binlog_sync/copy/initial_transfer.h"
#include "binlog_sync/service/history_check.h"
#include "platform/binlogclient/binlog_file_name.h"

namespace binlog_sync {
namespace {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

// How long a stop lets a statement on the secondary finish before it is
// cut short: a healthy one is done by then, so an orderly stop still
// commits what it may.
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr uint64_t kGroupedReadAheadBytes = uint64_t{8} << 20;

void LogFromBinlogClient(binlog::LogLevel level, std::string_view line) {
  switch (level) {
    case binlog::LogLevel::kInfo: Info(line); break;
    case binlog::LogLevel::kWarn: Warn(line); break;
    case binlog::LogLevel::kError: CurrentLogger()->Error(line); break;
  }
}

// Pings a server on a task of its own, one ping at a time. A ping still
// out when the next is due is not joined by a second one: against a secondary
// that accepts connections and never answers, tasks and connections would
// pile up. A ping out longer than the time-out counts as failed.
class HealthCheck {
 public:
  // `pool` gives the pool in use at each ping; `which` names the server.
  HealthCheck(std::function<std::shared_ptr<sql::Pool>()> pool, std::string which, std::chrono::nanoseconds timeout)
      : pool_(std::move(pool)), which_(std::move(which)), timeout_(timeout) {}
  // Results that arrive after the loop has ended are dropped.
  ~HealthCheck() { results_->Close(); }
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Starts a ping, or, while the last one is out, gives that as a failure.
  Status Start() {
    if (inFlight_) {
      return Error(fmt::format("{} DB ping failed: the last check has not answered for {} ms", which_,
                               ElapsedMs(Clock::now() - startedAt_)));
    }
    inFlight_ = true;
    overdueTold_ = false;
    startedAt_ = Clock::now();
    // Takes the pool the applier holds now; the task may outlive the loop, so
    // it keeps the pool and the queue alive itself.
    std::thread task([pool = pool_(), results = results_, context = which_ + " DB ping failed"] {
      Status result;
      if (auto err = pool->Ping()) result = err->Wrap(context);
      results->Push(std::move(result));
    });
    pthread_setname_np(task.native_handle(), "health-check");
    task.detach();
    return Ok();
  }

  // The outcome of the ping, once it has answered or passed its time-out
  // (then once only; its late answer is taken silently).
  std::optional<Status> TakeOutcome() {
    if (!inFlight_) return std::nullopt;
    if (auto result = results_->TryPop()) {
      inFlight_ = false;
      if (overdueTold_) return Status();
      return result;
    }
    if (!overdueTold_ && Clock::now() - startedAt_ >= timeout_) {
      overdueTold_ = true;
      return Error(fmt::format("{} DB ping failed: no answer within {} ms", which_, ElapsedMs(timeout_)));
    }
    return std::nullopt;
  }

 private:
  static int64_t ElapsedMs(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  const std::function<std::shared_ptr<sql::Pool>()> pool_;
  const std::string which_;
  const std::chrono::nanoseconds timeout_;
  std::shared_ptr<OneSlotQueue<Status>> results_ = std::make_shared<OneSlotQueue<Status>>();
  bool inFlight_ = false;
  bool overdueTold_ = false;
  Clock::time_point startedAt_;
};

bool AtOrAfter(const BinlogPosition& at, const BinlogPosition& mark) {
  return binlog::CompareBinlogPositions(at.file, at.offset, mark.file, mark.offset) >= 0;
}

bool IsRowsStatementEnd(const binlog::RowsEvent& rows) {
  constexpr uint16_t kStmtEndFlag = 0x0001;
  return (rows.flags & kStmtEndFlag) != 0;
}

}  // namespace

void PositionTracker::Resume(binlog::GtidState state) {
  state_ = std::move(state);
  openGroup_.reset();
  current_.gtid = resumable_.gtid = state_.Text();
}

void PositionTracker::endGroup() {
  if (!openGroup_) return;
  state_.Record(*openGroup_);
  openGroup_.reset();
  current_.gtid = state_.Text();
}

PositionTracker::Step PositionTracker::Observe(const binlog::Event& event) {
  const auto& header = event.header;
  // An artificial event carries no position.
  if (header.logPos != 0) current_.offset = header.logPos;
  Step step;
  bool resumableAfter = true;
  if (header.type == binlog::kXidEvent) {
    step.commit = true;
    endGroup();
  } else if (const auto* gtid = std::get_if<binlog::GtidEvent>(&event.body)) {
    openGroup_ = gtid->id();
    groupIsOneStatement_ = gtid->standalone() || gtid->completedXa();
  } else if (const auto* list = std::get_if<binlog::GtidListEvent>(&event.body)) {
    // Fills in domains the saved state lacks (a secondary saved by an older build).
    for (const binlog::Gtid& g : list->gtids) {
      if (!state_.Find(g.domain)) state_.Record(g);
    }
    current_.gtid = state_.Text();
  } else if (std::holds_alternative<binlog::XaPrepareEvent>(event.body)) {
    endGroup();
  } else if (const auto* rotate = std::get_if<binlog::RotateEvent>(&event.body)) {
    current_.file = rotate->nextFile;
    current_.offset = static_cast<uint32_t>(rotate->position);
    // The rotate a reconnect opens with names where the reader broke off,
    // which may lie inside a statement.
    if (header.logPos == 0) resumableAfter = atBoundary_;
  } else if (const auto* query = std::get_if<binlog::QueryEvent>(&event.body)) {
    step.commit = IsCommitStatement(query->statement);
    if (step.commit || groupIsOneStatement_) endGroup();
  } else if (std::holds_alternative<std::shared_ptr<const binlog::TableMap>>(event.body)) {
    resumableAfter = false;
  } else if (const auto* rows = std::get_if<binlog::RowsEvent>(&event.body)) {
    resumableAfter = IsRowsStatementEnd(*rows);
  } else if (header.logPos == 0) {
    resumableAfter = atBoundary_;  // an artificial event ends nothing
  }
  atBoundary_ = resumableAfter;
  if (resumableAfter) resumable_ = current_;
  step.periodic = header.logPos % 1000 == 0;
  return step;
}

std::unique_ptr<BinlogSyncService> NewBinlogSyncService(std::shared_ptr<sql::Pool> primaryDB,
                                                       sql::PoolRef& secondaryDB, BinlogConfig config,
                                                       ServiceContext context) {
  return std::make_unique<BinlogSyncService>(std::move(primaryDB), secondaryDB, std::move(config),
                                             std::move(context));
}

BinlogSyncService::BinlogSyncService(std::shared_ptr<sql::Pool> primaryDB, sql::PoolRef& secondaryDB,
                                     BinlogConfig config, ServiceContext context)
    : instanceName_(config.Name),
      primaryDB_(std::move(primaryDB)),
      secondaryDB_(secondaryDB),
      context_(std::move(context)) {
  binlog::BinlogClientSettings settings;
  settings.flavor = "mariadb";
  settings.serverId = config.ServerID;
  settings.host = config.Host;
  settings.port = config.Port;
  settings.user = config.User;
  settings.password = config.Password;
  settings.tls = config.Tls;
  settings.log = LogFromBinlogClient;
  settings.heartbeatPeriod = context_.heartbeatPeriod;
  // Grouped apply holds rows of its own; decoded rows are more than twice
  // their bytes as received, so it reads ahead less.
  if (context_.applyMode == ApplyMode::kTransaction) settings.queueByteCapacity = kGroupedReadAheadBytes;
  auto client = binlog::BinlogClient::Create(std::move(settings));
  if (client.ok()) syncer_ = std::move(client).value();
  else createError_ = client.error();
  stop_ = context_.signals ? context_.signals->SubscribeStop() : std::make_shared<StopFlag>();
  canceller_ = std::make_shared<sql::StatementCanceller>(context_.secondarySettings, kStopGrace);
  context_.secondarySettings.canceller = canceller_;
  secondaryDB_.Get()->SetCanceller(canceller_);
  stop_->OnRequest([canceller = std::weak_ptr(canceller_)] {
    if (auto c = canceller.lock()) c->Cancel();
  });
  // The loop then sees the stop at once rather than at its fetch deadline.
  stop_->OnRequest([client = std::weak_ptr(syncer_)] {
    if (auto c = client.lock()) c->WakeStream();
  });
  handlers_ = std::make_unique<EventHandlers>(secondaryDB_, context_.secondarySettings, stop_, context_.schemas,
                                              context_.metrics.get());
  positionMgr_ = std::make_unique<PositionManager>(secondaryDB_);
  if (context_.applyMode == ApplyMode::kTransaction) {
    grouped_ = std::make_unique<GroupedApplier>(secondaryDB_, handlers_->context(), *positionMgr_);
    handlers_->SetApplier(std::make_unique<TransactionApplier>(*grouped_, handlers_->context()));
    grouped_->afterCommit = [this](const PositionSave& saved) {
      lastSaved_ = saved.position;
      reportSaved(saved.position);
      closeReplayWindowIfPassed(saved.replayEnd.value_or(saved.position));
    };
  }
}

bool BinlogSyncService::stopRequested() { return stop_->Requested(); }

std::string BinlogSyncService::checkpointFile() const {
  return fmt::format("transfer_progress_{}.json", instanceName_);
}

BinlogSyncService::~BinlogSyncService() {
  if (context_.metrics) context_.metrics->SetStreamSampler(nullptr);
  if (syncer_) syncer_->Close();
}

Status BinlogSyncService::StartWithResync(int64_t batchSize, const std::vector<std::string>& excludedDBs) {
  warnAboutKeptSchemas();
  if (auto err = positionMgr_->InitTable()) Warnf("[WARN] Failed to init position table: {}", *err);
  auto need = NeedResync();
  if (!need.ok()) return need.error().Wrap("failed to check resync status");
  if (need.value()) {
    if (auto err = RunInitialTransfer(batchSize, excludedDBs)) return err->Wrap("initial transfer failed");
  } else {
    RemoveFinishedCheckpoint(checkpointFile());
  }
  if (stopRequested()) {
    Infof("[{}] Shutting down...", instanceName_);
    return Ok();
  }
  return StartWithStop();
}

Result<bool> BinlogSyncService::NeedResync() {
  auto pos = positionMgr_->Load();
  if (!pos.ok()) return pos.error();
  if (pos->file.empty()) {
    Infof("[{}] No saved position found, resync needed", instanceName_);
    return true;
  }
  int64_t tables = 0;
  // One schema is asked for with "=", as before there could be a list.
  std::vector<sql::Value> streamed;
  std::string marks;
  for (auto& db : context_.schemas.Streamed()) {
    marks += marks.empty() ? "?" : ", ?";
    streamed.emplace_back(std::move(db));
  }
  const std::string where = streamed.size() == 1 ? "= ?" : "IN (" + marks + ")";
  const std::string count = "SELECT COUNT(*) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA " + where;
  if (auto err = secondaryDB_.Get()->QueryRow(count, streamed, {tables})) {
    return *err;
  }
  if (tables == 0) {
    Infof("[{}] Secondary database is empty, resync needed", instanceName_);
    return true;
  }
  return false;
}

Status BinlogSyncService::RunInitialTransfer(int64_t batchSize, const std::vector<std::string>& excludedDBs) {
  Infof("[{}] Starting initial data transfer...", instanceName_);
  InitialTransfer transfer(primaryDB_, secondaryDB_, batchSize,
                           {"information_schema", "performance_schema", "mysql", "sys"}, checkpointFile());
  transfer.copyMode = context_.copyMode;
  transfer.schemas = context_.schemas;
  transfer.stopRequested = [this] { return stopRequested(); };
  transfer.keepStartPosition = [&] { return keepTransferPosition(transfer); };
  transfer.metrics = context_.metrics.get();
  if (context_.metrics) context_.metrics->CopyBegan();
  if (auto err = transfer.Transfer(excludedDBs)) {
    if (context_.metrics) context_.metrics->CopyEnded(false);
    return err->Wrap("transfer failed");
  }
  if (context_.metrics && !transfer.stopped()) context_.metrics->CopyEnded(true);
  if (transfer.stopped()) return Ok();
  Infof("[{}] Initial transfer completed successfully", instanceName_);
  return Ok();
}

Status BinlogSyncService::transferEndStep(TransferEndStep step) const {
  return beforeTransferEndStep ? beforeTransferEndStep(step) : Ok();
}

// Streaming must begin exactly where the copied data ends. Both rows are
// saved while the checkpoint still says the copy is done, so that a stop
// here only repeats this step at the next start.
Status BinlogSyncService::keepTransferPosition(const InitialTransfer& transfer) {
  const auto& snapshot = transfer.snapshotPosition();
  if (!snapshot) {
    Warnf("[WARN] No binlog coordinates for the copied data; streaming starts at the oldest binlog");
    if (auto err = positionMgr_->Reset()) return err->Wrap("failed to reset position");
    return transferEndStep(TransferEndStep::kRemoveCheckpoint);
  }
  // After a resumed copy, tables copied by the last run already hold the
  // changes between the first run's snapshot and this run's. Kept before
  // the position, so that no saved position ever lacks it.
  if (auto err = transferEndStep(TransferEndStep::kSaveReplayEnd)) return err;
  const auto& latest = transfer.currentSnapshotPosition();
  Status kept = latest && *latest != *snapshot ? positionMgr_->SaveReplayEnd(latest->first, latest->second)
                                               : positionMgr_->ClearReplayEnd();
  if (kept) return kept->Wrap("failed to save transfer position");
  if (auto err = transferEndStep(TransferEndStep::kSavePosition)) return err;
  // With its GTID state, so that the first start after the copy can check
  // the history and resume by GTID.
  const BinlogPosition start{snapshot->first, snapshot->second, ""};
  auto gtid = GtidStateAt(*primaryDB_, start);
  if (!gtid.ok()) Warnf("[WARN] {}", gtid.error());
  if (auto err = positionMgr_->Save(start.file, start.offset, gtid.ok() ? *gtid : std::string())) {
    return err->Wrap("failed to save transfer position");
  }
  return transferEndStep(TransferEndStep::kRemoveCheckpoint);
}

Status BinlogSyncService::StartWithStop() {
  if (auto err = positionMgr_->InitTable()) Warnf("[WARN] Failed to init position table: {}", *err);
  auto loaded = positionMgr_->Load();
  if (!loaded.ok()) return loaded.error().Wrap("failed to load position");
  auto replayEnd = positionMgr_->LoadReplayEnd();
  if (!replayEnd.ok()) return replayEnd.error().Wrap("failed to load position");
  if (!replayEnd->file.empty()) replayUntil_ = replayEnd.value();
  if (!syncer_) return createError_->Wrap("failed to start sync");
  if (auto err = checkPrimaryHistory(*loaded)) return err;
  // A new stream replaces the one the sampler reads.
  if (context_.metrics) context_.metrics->SetStreamSampler(nullptr);
  auto stream = startStream(*loaded);
  if (!stream.ok()) return stream.error().Wrap("failed to start sync");
  streamer_ = stream.value();
  if (context_.metrics) {
    context_.metrics->SetStreamSampler([stream = streamer_, this] {
      const binlog::StreamStats stats = stream->Stats();
      return observe::StreamSample{
          .queuedEvents = stats.queuedEvents,
          .queuedBytes = stats.queuedBytes,
          .primaryReconnects = stats.reconnects,
          .lagSeconds = LagSeconds(status_.lastEventTimestamp(), stats.queuedEvents, std::chrono::system_clock::now())};
    });
    reportSaved(*loaded);
    context_.metrics->StreamingBegan();
  }
  lastSaved_ = loaded.value();
  heldXa_.SetMaxBytes(maxHeldXaBytes);
  warnAboutPrimarySettings();
  // Rows between the resumed position and the first commit may have been
  // applied before an earlier run ended.
  handlers_->OpenReplayWindow();
  return processEventsWithStop();
}

Status BinlogSyncService::checkPrimaryHistory(const BinlogPosition& saved) {
  if (saved.file.empty()) return Ok();
  auto savedState = binlog::GtidState::Parse(saved.gtid);
  if (!savedState) return Error(fmt::format("the saved GTID state \"{}\" is unreadable", saved.gtid));
  if (savedState->empty()) {
    Infof("[{}] No GTID state is saved yet: the history check is skipped this once", instanceName_);
    // The primary knows the state of its own position, when it still holds it.
    auto at = GtidStateAt(*primaryDB_, saved);
    if (!at.ok()) Warnf("[WARN] {}", at.error());
    else if (auto state = binlog::GtidState::Parse(*at)) position_.Resume(std::move(*state));
    return Ok();
  }
  auto primary = ReadPrimaryHistory(*primaryDB_);
  if (!primary.ok()) return primary.error().Wrap("failed to check the primary's history");
  if (auto mismatch = CheckPrimary(saved, *savedState, context_.positionMode, *primary)) {
    return Error(fmt::format("[HISTORY] The primary does not continue the history applied here: {}; nothing is "
                             "applied",
                             *mismatch));
  }
  position_.Resume(std::move(*savedState));
  firstGtidDue_ = true;
  return Ok();
}

Result<binlog::BinlogStream*> BinlogSyncService::startStream(const BinlogPosition& saved) {
  const std::string gtid = position_.gtidState().Text();
  const bool byGtid = context_.positionMode == PositionMode::kGtid && !gtid.empty();
  if (context_.positionMode == PositionMode::kGtid && !byGtid) {
    Warnf("[WARN] BINLOG_SYNC_POSITION is gtid, but no GTID state is known for {}:{}; this start resumes there",
          saved.file, saved.offset);
  }
  auto stream = byGtid ? syncer_->StartStreamingAtGtid(gtid) : syncer_->StartStreaming(saved.file, saved.offset);
  if (!stream.ok()) return stream;
  if (byGtid) {
    Infof("[{}] Started streaming from GTID {} (saved at {}:{})", instanceName_, gtid, saved.file, saved.offset);
  } else if (gtid.empty()) {
    Infof("[{}] Started streaming from {}:{}", instanceName_, saved.file, saved.offset);
  } else {
    Infof("[{}] Started streaming from {}:{} (GTID {})", instanceName_, saved.file, saved.offset, gtid);
  }
  return stream;
}

bool BinlogSyncService::refusedAsFirstGtid(const binlog::Event& event) {
  // Every artificial rotate opens a resume point: a reconnect's, or a new file's.
  if (event.header.logPos == 0 && event.header.type == binlog::kRotateEvent) firstGtidDue_ = true;
  const auto* gtid = std::get_if<binlog::GtidEvent>(&event.body);
  if (!gtid || !firstGtidDue_) return false;
  firstGtidDue_ = false;
  auto mismatch = CheckFirstGtid(position_.gtidState(), gtid->id());
  if (!mismatch) return false;
  historyRefusal_ = Error(fmt::format(
      "[HISTORY] The binlog at {}:{} does not continue the history applied here: {}; nothing of it is applied",
      position_.current().file, position_.current().offset, *mismatch));
  return true;
}

void BinlogSyncService::warnAboutKeptSchemas() {
  const auto& system = SystemSchemas();
  auto copied = DatabasesToCopy(*primaryDB_, std::set<std::string>(system.begin(), system.end()), context_.schemas);
  if (!copied.ok()) {
    Warnf("[WARN] Could not list the primary's databases: {}", copied.error());
    return;
  }
  std::vector<std::string> named;
  const auto& listed = context_.schemas.listed();
  if (listed) {
    for (const auto& db : *listed) {
      if (std::find(copied->begin(), copied->end(), db) == copied->end()) named.push_back(db);
    }
    if (!named.empty()) {
      Warnf("[WARN] BINLOG_SYNC_SCHEMAS names {}, which the primary does not have", fmt::join(named, ", "));
    }
    return;
  }
  for (const auto& db : *copied) {
    if (!context_.schemas.StreamsRows(db)) named.push_back(db);
  }
  if (!named.empty()) {
    Warnf("[WARN] BINLOG_SYNC_SCHEMAS is not set: a first copy copies {} too, but only the rows of {} stream",
          fmt::join(named, ", "), kReplicatedSchema);
  }
}

void BinlogSyncService::warnAboutPrimarySettings() {
  std::string format, image, metadata;
  if (auto err = primaryDB_->QueryRow(
          "SELECT @@global.binlog_format, @@global.binlog_row_image, @@global.binlog_row_metadata", {},
          {format, image, metadata})) {
    Warnf("[WARN] Could not read the primary's binlog settings: {}", *err);
    return;
  }
  if (format != "ROW") {
    Warnf("[WARN] Primary binlog_format is {}; ROW is needed, row changes are missed otherwise", format);
  }
  if (image != "FULL") {
    Warnf("[WARN] Primary binlog_row_image is {}; FULL is needed, UPDATE and DELETE match rows wrongly otherwise",
          image);
  }
  if (metadata != "FULL") {
    Infof("[INFO] Primary binlog_row_metadata is {}; FULL saves a catalogue query per row event", metadata);
  }
}

Status BinlogSyncService::processEventsWithStop() {
  observe::ServiceMetrics* metrics = context_.metrics.get();
  HealthCheck health([this] { return secondaryDB_.Get(); }, "secondary", healthTimeout);
  auto logHealth = [metrics](const Status& result) {
    if (result) Errorf("[HEALTH CHECK] Failed: {}", *result);
    if (metrics) metrics->ServerAnswered(observe::Server::kSecondary, !result);
  };
  // Watched, the primary is checked too; its outcome is measured, not logged
  // (the replication link reports its own losses).
  std::optional<HealthCheck> primaryHealth;
  if (metrics) primaryHealth.emplace([this] { return primaryDB_; }, "primary", healthTimeout);
  auto primaryAnswered = [metrics](const Status& result) {
    metrics->ServerAnswered(observe::Server::kPrimary, !result);
  };
  const std::chrono::nanoseconds period = metrics ? std::min<std::chrono::nanoseconds>(healthPeriod, kWatchedHealthPeriod)
                                                  : healthPeriod;

  auto nextTick = Clock::now() + period;
  logHealth(health.Start());
  if (primaryHealth) primaryAnswered(primaryHealth->Start());
  auto nextStatus = Clock::now() + statusPeriod;
  status_.Begin(handlers_->rowsApplied(), Clock::now());

  for (;;) {
    if (auto outcome = health.TakeOutcome()) {
      logHealth(*outcome);
      continue;
    }
    if (primaryHealth) {
      if (auto outcome = primaryHealth->TakeOutcome()) primaryAnswered(*outcome);
    }
    if (Clock::now() >= nextTick) {
      nextTick = Clock::now() + period;  // missed ticks are dropped
      logHealth(health.Start());
      if (primaryHealth) primaryAnswered(primaryHealth->Start());
      continue;
    }
    if (Clock::now() >= nextStatus) {
      nextStatus = Clock::now() + statusPeriod;
      logStatus();
      continue;
    }
    if (stopRequested()) {
      Infof("[{}] Shutting down...", instanceName_);
      if (grouped_) {
        // The position stays at the last commit: a transaction under way
        // is read again at the next start.
        grouped_->CommitCompleted();
        grouped_->Abandon();
      } else if (applyInterrupted_) {
        Warnf("[{}] Stopped while an event was being applied; the position stays at {}:{}, where the restart "
              "applies it again",
              instanceName_, lastSaved_.file, lastSaved_.offset);
      } else {
        finishGroupBeforeStop();
        savePosition();
      }
      syncer_->Close();
      return Ok();
    }
    // A pending group waits a moment for the next transaction, no longer.
    const bool groupPending = grouped_ && grouped_->group().hasCompleted();
    auto event = streamer_->FetchEvent(Clock::now() + (groupPending ? groupWait : fetchTimeout));
    if (!event.ok()) {
      if (event.error().IsDeadlineExceeded()) {
        if (groupPending) grouped_->CommitCompleted();
        continue;
      }
      return event.error().Wrap("failed to get event");
    }
    processEvent(event.value());
    if (historyRefusal_) {
      // What came before the refused event continues the history: kept.
      if (grouped_) {
        grouped_->CommitCompleted();
        grouped_->Abandon();
      }
      syncer_->Close();
      return *historyRefusal_;
    }
    // Rows that left memory were lost on the secondary: the next start reads
    // them again from the saved position.
    if (grouped_) {
      if (Status lost = grouped_->Failure()) {
        syncer_->Close();
        return lost->Wrap(fmt::format("a streamed transaction was lost; the position stays at {}:{}",
                                      lastSaved_.file, lastSaved_.offset));
      }
    }
  }
}

void BinlogSyncService::finishGroupBeforeStop() {
  if (context_.positionMode != PositionMode::kGtid) return;
  // Within the grace the stop leaves statements on the secondary.
  const auto until = Clock::now() + kStopGrace / 2;
  while (position_.insideGroup() && !applyInterrupted_ && !historyRefusal_) {
    auto event = streamer_->FetchEvent(until);
    if (!event.ok()) {
      // The stop's own wake-up ends a wait early: the grace goes on.
      if (event.error().IsDeadlineExceeded() && Clock::now() < until) continue;
      return;
    }
    processEvent(event.value());
  }
}

void BinlogSyncService::reportSaved(const BinlogPosition& at) {
  if (!context_.metrics) return;
  std::map<uint32_t, uint64_t> sequences;
  if (auto state = binlog::GtidState::Parse(at.gtid)) {
    for (const auto& [domain, gtid] : state->gtids()) sequences[domain] = gtid.sequence;
  }
  context_.metrics->PositionSaved(at.file, at.offset, sequences);
}

void BinlogSyncService::savePosition() { saveAt(position_.resumable()); }

PositionSave BinlogSyncService::saveFor(const BinlogPosition& at) const {
  if (auto held = heldXa_.earliestStart()) {
    // Held rows live in memory only: a restart must read their transaction
    // again. What follows it was applied and counts as replay up to `at`.
    PositionSave save{*held, std::nullopt};
    if (!replayUntil_ || !AtOrAfter(*replayUntil_, at)) save.replayEnd = at;
    return save;
  }
  return PositionSave{at, std::nullopt};
}

void BinlogSyncService::saveAt(const BinlogPosition& at) {
  if (applyInterrupted_) return;
  // A failed save logs itself; the next one retries.
  PositionSave save = saveFor(at);
  if (save.replayEnd) {
    // Without its replay end, the position would make the restart count
    // rows it already holds as failures.
    if (auto err = positionMgr_->SaveReplayEnd(save.replayEnd->file, save.replayEnd->offset)) {
      Errorf("[ERROR] Failed to save position: {}", *err);
      return;
    }
  }
  if (!positionMgr_->Save(save.position)) {
    reportSaved(save.position);
    lastSaved_ = std::move(save.position);
  }
}

void BinlogSyncService::endGroupedTransaction(const binlog::EventHeader& header, const BinlogPosition& at,
                                              bool nonTransactional) {
  grouped_->EndTransaction(saveFor(at), header.timestamp, nonTransactional);
  transactionalGroup_ = false;
  if (grouped_->Due()) {
    grouped_->CommitCompleted();
  } else {
    grouped_->SendAhead(false);
  }
}

void BinlogSyncService::runStatementAlone(const binlog::QueryEvent& query) {
  grouped_->CommitCompleted();
  grouped_->DropSentAhead();
  // The rows before it are not committed: it must not run ahead of them.
  if (grouped_->Interrupted()) return;
  applyQuery(query);
  // Between transactions, so its end is a position to resume at.
  if (grouped_->group().partialRows() == 0) saveAt(position_.current());
}

void BinlogSyncService::splitLargeTransaction(const binlog::EventHeader& header) {
  const BinlogPosition& at = position_.resumable();
  if (!grouped_->PartialTooLarge() || at.file != position_.current().file || at.offset != position_.current().offset) {
    return;  // not past the bound, or inside a statement
  }
  grouped_->EndTransaction(saveFor(at), header.timestamp);
  grouped_->CommitCompleted();
}

void BinlogSyncService::logStatus() {
  const binlog::StreamStats stats = streamStats();
  Info(StatusLine(status_.Take(lastSaved_, handlers_->rowsApplied(), stats.queuedEvents,
                               std::chrono::system_clock::now(), Clock::now())));
}

void BinlogSyncService::processEvent(const binlog::Event& event) {
  if (refusedAsFirstGtid(event)) return;
  try {
    const BinlogPosition eventStart = position_.resumable();
    auto step = position_.Observe(event);
    dispatchEvent(event, step.commit, eventStart);
    if (event.header.logPos != 0 && !applyInterrupted_) status_.Applied(event.header.timestamp);
    // Grouped, the position moves only with the data it stands for.
    if (step.periodic && !grouped_) savePosition();
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] processEvent panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] processEvent panic: {}", "unknown exception");
  }
}

void BinlogSyncService::dispatchEvent(const binlog::Event& event, bool commit, const BinlogPosition& eventStart) {
  if (const auto* rows = std::get_if<binlog::RowsEvent>(&event.body)) {
    handleRows(event.header, *rows);
    // Stopped, the transaction under way lacks the event's rows: never committed.
    if (grouped_ && !applyInterrupted_) {
      splitLargeTransaction(event.header);
      grouped_->SendAhead(transactionalGroup_);
    }
  } else if (const auto* query = std::get_if<binlog::QueryEvent>(&event.body)) {
    if (auto xa = ParseXaCompletion(query->statement)) {
      completeXa(xa->commit, xa->xid);
      if (grouped_) endGroupedTransaction(event.header, position_.current());
    } else if (grouped_ && !isTransactionControl(query->statement)) {
      runStatementAlone(*query);
    } else {
      applyQuery(*query);
    }
  } else if (const auto* map = std::get_if<std::shared_ptr<const binlog::TableMap>>(&event.body)) {
    handlers_->HandleTableMap(*map);
  } else if (const auto* gtid = std::get_if<binlog::GtidEvent>(&event.body)) {
    beginGroup(*gtid, eventStart);
  } else if (const auto* prepare = std::get_if<binlog::XaPrepareEvent>(&event.body)) {
    endPrepare(*prepare);
  } else if (const auto* rotate = std::get_if<binlog::RotateEvent>(&event.body)) {
    Infof("[{}] Rotated to {}", instanceName_, rotate->nextFile);
  }
  if (commit && !applyInterrupted_) {
    if (context_.metrics) context_.metrics->TransactionApplied();
    if (grouped_) {
      endGroupedTransaction(event.header, position_.current(), event.header.type == binlog::kQueryEvent);
    } else {
      saveAt(position_.current());
      closeReplayWindowIfPassed(position_.current());
    }
  }
  // A stop cut a commit short: nothing after it is applied or saved.
  if (grouped_ && grouped_->Interrupted()) applyInterrupted_ = true;
}

void BinlogSyncService::handleRows(const binlog::EventHeader& header, const binlog::RowsEvent& rows) {
  if (!heldXa_.collecting()) {
    applyRows(header, rows);
    return;
  }
  const bool wasSpilled = heldXa_.collectingSpilled();
  auto now = heldXa_.Hold(header, rows);
  if (!wasSpilled && heldXa_.collectingSpilled()) {
    Errorf("[ERROR] XA transaction {} holds more than {} bytes of rows: they are applied now, before its XA COMMIT "
           "or XA ROLLBACK",
           XaIdText(heldXa_.collectingXid()), heldXa_.maxBytes());
  }
  applyHeld(now);
}

void BinlogSyncService::applyHeld(const std::vector<HeldXaTransactions::HeldRows>& rows) {
  for (const auto& held : rows) {
    if (applyInterrupted_) return;
    applyRows(held.header, held.rows);
  }
}

void BinlogSyncService::applyRows(const binlog::EventHeader& header, const binlog::RowsEvent& rows) {
  // Drift is logged and counted by the handlers; a stop ends the applying.
  if (Status err = handlers_->HandleRows(header, rows); err && err->IsStopped()) applyInterrupted_ = true;
}

void BinlogSyncService::applyQuery(const binlog::QueryEvent& query) {
  // A stop ends the applying, as for rows; so does a statement the stop cut short.
  if (Status err = handlers_->HandleQuery(query); err && err->IsStopped()) applyInterrupted_ = true;
  if (canceller_->cutShort()) applyInterrupted_ = true;
}

void BinlogSyncService::beginGroup(const binlog::GtidEvent& gtid, const BinlogPosition& start) {
  if (auto unfinished = heldXa_.AbandonCollecting()) {
    Warnf("[WARN] XA transaction {} ended without its XA PREPARE; its rows are applied", XaIdText(unfinished->xid));
    applyHeld(unfinished->rows);
  }
  if (gtid.preparedXa() && gtid.xa) heldXa_.BeginPrepare(*gtid.xa, start);
  transactionalGroup_ = gtid.transactional() && !gtid.preparedXa() && !gtid.completedXa();
}

void BinlogSyncService::endPrepare(const binlog::XaPrepareEvent& prepare) {
  if (prepare.onePhase) {
    // Committed at once: nothing decides about these rows later.
    if (auto done = heldXa_.AbandonCollecting()) applyHeld(done->rows);
    return;
  }
  heldXa_.EndPrepare();
}

void BinlogSyncService::completeXa(bool commit, const binlog::XaId& xid) {
  const std::string name = XaIdText(xid);
  auto held = heldXa_.Take(xid);
  if (!held) {
    Warnf("[WARN] XA {} {}: its XA PREPARE was not read here, so it changes nothing on the secondary",
          commit ? "COMMIT" : "ROLLBACK", name);
    return;
  }
  if (held->spilled) {
    if (!commit) Errorf("[ERROR] XA ROLLBACK {}: its rows were applied before it, past the hold bound, and stay", name);
    return;
  }
  if (commit) {
    Infof("[XA] Applying the {} held rows events of {}", held->rows.size(), name);
    applyHeld(held->rows);
  } else {
    Infof("[XA] Dropping the {} held rows events of {}", held->rows.size(), name);
  }
}

void BinlogSyncService::closeReplayWindowIfPassed(const BinlogPosition& applied) {
  if (replayUntil_) {
    if (!AtOrAfter(applied, *replayUntil_)) return;
    if (auto err = positionMgr_->ClearReplayEnd()) {
      Warnf("[WARN] Failed to clear the replay end: {}", *err);
      return;  // tried again at the next commit
    }
    replayUntil_.reset();
  }
  handlers_->CloseReplayWindow();
}

}  // namespace binlog_sync
