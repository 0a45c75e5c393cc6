/*
 * Turns the service's events into metric series and a health verdict. Event methods write to
 * registry_ and keep the facts the verdict needs, such as the phase, the skipped tables and which
 * servers answer, under mu_. Queue sizes and lag are not pushed but pulled through the sampler
 * when Health or Exposition is called. Exposition takes one sample, fills the gauges from it,
 * derives the health and then renders the text.
 */
#include "binlog_sync/observe/service_metrics.h"

#include <fmt/format.h>

#include <charconv>

#ifndef BINLOG_SYNC_VERSION
#define BINLOG_SYNC_VERSION "unknown"
#endif

namespace binlog_sync::observe {
namespace {

const char* ServerName(Server s) { return s == Server::kPrimary ? "primary" : "secondary"; }

// The number after the last dot of a binlog file name; 0 when there is none.
uint64_t FileIndex(std::string_view file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return 0;
  uint64_t index = 0;
  // "bin.000042" gives 42. If no digits follow the dot, or the number does not fit, from_chars
  // leaves index at 0.
  std::from_chars(file.data() + dot + 1, file.data() + file.size(), index);
  return index;
}

// The values of the copy state's label. The first is the state at construction, and the family's
// bound of 4 must grow with this list.
constexpr const char* kCopyStates[] = {"idle", "running", "done", "failed"};

}  // namespace

ServiceMetrics::ServiceMetrics(std::optional<int64_t> maxLagSeconds, std::chrono::system_clock::time_point started)
    : maxLagSeconds_(maxLagSeconds) {
  using T = MetricType;
  // Families appear in the output in the order of these calls. A family with labels needs a bound
  // that covers all its label sets, because the default of 1 would drop the second.
  auto family = [&](const char* name, T type, const char* help, std::vector<std::string> labels = {},
                    size_t maxSeries = 1) {
    return registry_.Register({name, type, help, std::move(labels), maxSeries});
  };
  const std::vector<std::string> table = {"database", "table"};
  // Each table can have one series per kind, so the bound leaves room for three kinds on each of
  // kMaxTables tables.
  rowsApplied_ = family("binlog_sync_rows_applied_total", T::kCounter, "Row changes applied on the secondary.",
                        {"database", "table", "kind"}, 3 * kMaxTables);
  transactions_ = family("binlog_sync_transactions_applied_total", T::kCounter,
                         "Binlog transactions applied on the secondary.");
  statements_ = family("binlog_sync_statement_events_total", T::kCounter,
                       "Statement events run on the secondary, by outcome.", {"outcome"}, 2);
  rowsFailed_ = family("binlog_sync_rows_failed_total", T::kCounter,
                       "Row changes the secondary refused after their retries.", table, kMaxTables);
  tableSkipped_ = family("binlog_sync_table_skipped", T::kGauge,
                         "1 for a table whose events are passed over after repeated failures.", table, kMaxTables);
  tablesSkipped_ = family("binlog_sync_tables_skipped", T::kGauge, "Tables whose events are passed over.");
  retries_ = family("binlog_sync_retries_total", T::kCounter, "Statements tried again, by server.", {"server"}, 2);
  reconnects_ = family("binlog_sync_reconnects_total", T::kCounter, "Reconnects begun, by server.", {"server"}, 2);
  queueEvents_ = family("binlog_sync_queue_events", T::kGauge, "Events read ahead from the primary, not applied yet.");
  queueBytes_ = family("binlog_sync_queue_bytes", T::kGauge, "Bytes of the events read ahead.");
  positionFile_ = family("binlog_sync_saved_position_file_index", T::kGauge,
                         "Number of the binlog file of the saved position.");
  positionOffset_ = family("binlog_sync_saved_position_offset_bytes", T::kGauge,
                           "Offset in its binlog file of the saved position.");
  positionGtid_ = family("binlog_sync_saved_position_gtid_sequence", T::kGauge,
                         "Sequence number of the saved GTID state in each replication domain.", {"domain"},
                         kMaxDomains);
  copyCopied_ = family("binlog_sync_copy_rows_copied_total", T::kCounter, "Rows the initial copy wrote, by table.",
                       table, kMaxTables);
  copyTotal_ = family("binlog_sync_copy_rows", T::kGauge, "Rows the initial copy counted to copy, by table.", table,
                      kMaxTables);
  copyState_ = family("binlog_sync_copy_state", T::kGauge, "1 for the state the initial copy is in.", {"state"}, 4);
  lag_ = family("binlog_sync_lag_seconds", T::kGauge,
                "How far the last applied event is behind the wall clock; 0 when nothing is queued.");
  up_ = family("binlog_sync_server_up", T::kGauge, "1 while the server answered its last check.", {"server"}, 2);
  healthy_ = family("binlog_sync_healthy", T::kGauge, "1 while the health endpoint answers 200.");
  startTime_ = family("binlog_sync_start_time_seconds", T::kGauge, "Start of the process, seconds since the epoch.");
  buildInfo_ = family("binlog_sync_build_info", T::kGauge, "The build's version, as a label.", {"version"}, 1);
  droppedSeries_ = family("binlog_sync_metric_series_dropped_total", T::kCounter,
                          "Label sets not recorded because their family was full.");
  registry_.Set(startTime_, {}, std::chrono::duration<double>(started.time_since_epoch()).count());
  registry_.Set(buildInfo_, {BINLOG_SYNC_VERSION}, 1);
  // Compares pointers, which works because state comes from the same array. Where the state is
  // matched against a separate literal, as in CopyBegan, a std::string comparison is needed.
  for (const char* state : kCopyStates) registry_.Set(copyState_, {state}, state == kCopyStates[0] ? 1 : 0);
  for (Server s : {Server::kPrimary, Server::kSecondary}) {
    registry_.Set(up_, {ServerName(s)}, 1);
    // Written at 0 so that the series is present from the first scrape and a later increase has a
    // starting point; a labelled series otherwise appears only with its first event.
    registry_.Set(reconnects_, {ServerName(s)}, 0);
  }
  // Only statements on the secondary are tried again.
  registry_.Set(retries_, {ServerName(Server::kSecondary)}, 0);
  registry_.Set(statements_, {"run"}, 0);
  registry_.Set(statements_, {"refused"}, 0);
}

// Locks mu_ itself, so callers must not hold it. A known table changes nothing; once kMaxTables
// are listed, a new one is left out of Tables() while the caller still goes on to update its
// series.
void ServiceMetrics::remember(const std::string& db, const std::string& table) {
  std::lock_guard lock(mu_);
  if (tables_.size() < kMaxTables) tables_.emplace(db, table);
}

void ServiceMetrics::RowsApplied(const std::string& db, const std::string& table, std::string_view kind,
                                 uint64_t rows) {
  remember(db, table);
  registry_.Add(rowsApplied_, {db, table, std::string(kind)}, static_cast<double>(rows));
}

void ServiceMetrics::TransactionApplied() { registry_.Add(transactions_, {}); }

void ServiceMetrics::StatementRun(bool refused) { registry_.Add(statements_, {refused ? "refused" : "run"}); }

void ServiceMetrics::RowsFailed(const std::string& db, const std::string& table, uint64_t rows) {
  remember(db, table);
  registry_.Add(rowsFailed_, {db, table}, static_cast<double>(rows));
}

void ServiceMetrics::TableSkipped(const std::string& db, const std::string& table) {
  remember(db, table);
  size_t skipped = 0;
  {
    std::lock_guard lock(mu_);
    skipped_.insert(db + "." + table);
    // The set makes a repeated report of one table count once. The size is taken under mu_ and
    // written to the registry after the release, so the two locks are not held together.
    skipped = skipped_.size();
  }
  registry_.Set(tableSkipped_, {db, table}, 1);
  registry_.Set(tablesSkipped_, {}, static_cast<double>(skipped));
}

void ServiceMetrics::Retried(Server server) { registry_.Add(retries_, {ServerName(server)}); }

void ServiceMetrics::Reconnected(Server server) {
  registry_.Add(reconnects_, {ServerName(server)});
}

void ServiceMetrics::PositionSaved(std::string_view file, uint64_t offset,
                                   const std::map<uint32_t, uint64_t>& gtidSequences) {
  registry_.Set(positionFile_, {}, static_cast<double>(FileIndex(file)));
  registry_.Set(positionOffset_, {}, static_cast<double>(offset));
  // Drops domains that left the GTID state: after {0, 1} is followed by {0}, the series for domain
  // 1 would otherwise stay at its old value. The labels were written by std::to_string below, so
  // stoul can parse them.
  registry_.RemoveIf(positionGtid_, [&](const MetricRegistry::Labels& domain) {
    return !gtidSequences.contains(static_cast<uint32_t>(std::stoul(domain.front())));
  });
  for (const auto& [domain, sequence] : gtidSequences) {
    // A double holds whole numbers exactly up to 2^53; a larger sequence would be rounded.
    registry_.Set(positionGtid_, {std::to_string(domain)}, static_cast<double>(sequence));
  }
}

std::set<std::pair<std::string, std::string>> ServiceMetrics::Tables() const {
  std::lock_guard lock(mu_);
  return tables_;
}

// Also frees the table's places in the bounded families and in tables_, so another table can use
// them. If the table is reported again, its counters start over from 0.
void ServiceMetrics::ForgetTable(const std::string& db, const std::string& table) {
  size_t skipped = 0;
  {
    std::lock_guard lock(mu_);
    tables_.erase({db, table});
    skipped_.erase(db + "." + table);
    skipped = skipped_.size();
  }
  // Only the table's own series: a namesake in another database keeps its.
  for (MetricRegistry::Family f : {rowsApplied_, rowsFailed_, tableSkipped_, copyCopied_, copyTotal_}) {
    // In each of these families the database and table are the first two labels, so one test
    // serves them all and removes every kind of rowsApplied_. A new family labelled by table has
    // to join the list and keep that order.
    registry_.RemoveIf(f, [&](const MetricRegistry::Labels& l) { return l[0] == db && l[1] == table; });
  }
  registry_.Set(tablesSkipped_, {}, static_cast<double>(skipped));
}

// A failed copy is final: a later StreamingBegan or Stopped leaves the phase alone, so Health goes
// on naming the copy as the cause.
void ServiceMetrics::setPhase(Phase phase) {
  std::lock_guard lock(mu_);
  // What ended a start stays the reason.
  if (phase_ == Phase::kCopyFailed) return;
  phase_ = phase;
}

void ServiceMetrics::CopyBegan() {
  setPhase(Phase::kCopying);
  for (const char* state : kCopyStates) registry_.Set(copyState_, {state}, state == std::string("running") ? 1 : 0);
}

// Success changes only the state gauge. The phase stays kCopying, which can count as healthy,
// until StreamingBegan moves it on.
void ServiceMetrics::CopyEnded(bool ok) {
  if (!ok) setPhase(Phase::kCopyFailed);
  const std::string now = ok ? "done" : "failed";
  for (const char* state : kCopyStates) registry_.Set(copyState_, {state}, state == now ? 1 : 0);
}

void ServiceMetrics::CopyTableCounted(const std::string& db, const std::string& table, int64_t rows) {
  remember(db, table);
  // Set rather than Add, so counting a table again replaces its total.
  registry_.Set(copyTotal_, {db, table}, static_cast<double>(rows));
}

// Does not list the table in Tables(); CopyTableCounted does that.
void ServiceMetrics::CopyRows(const std::string& db, const std::string& table, int64_t rows) {
  registry_.Add(copyCopied_, {db, table}, static_cast<double>(rows));
}

void ServiceMetrics::StreamingBegan() { setPhase(Phase::kStreaming); }
void ServiceMetrics::Stopped() { setPhase(Phase::kStopped); }

void ServiceMetrics::ServerAnswered(Server server, bool answered) {
  {
    std::lock_guard lock(mu_);
    (server == Server::kPrimary ? primaryUp_ : secondaryUp_) = answered;
  }
  registry_.Set(up_, {ServerName(server)}, answered ? 1 : 0);
}

// Waits for a sample in progress, because sample() holds the same lock during the call. Once this
// returns, the previous sampler is no longer running, so what it captured may be torn down.
void ServiceMetrics::SetStreamSampler(std::function<StreamSample()> sampler) {
  std::lock_guard lock(samplerMu_);
  sampler_ = std::move(sampler);
}

std::optional<StreamSample> ServiceMetrics::sample() {
  std::lock_guard lock(samplerMu_);
  if (!sampler_) return std::nullopt;
  // The sampler runs under samplerMu_ and so must not call SetStreamSampler, Health or Exposition,
  // which would lock it a second time.
  return sampler_();
}

// The sample is complete before verdict takes mu_, so the sampler does not run under that lock.
HealthVerdict ServiceMetrics::Health() { return verdict(sample()); }

// The first failing check supplies the reason: phase, secondary, primary, skipped tables, then
// lag. With both servers down, the message names the secondary.
HealthVerdict ServiceMetrics::verdict(const std::optional<StreamSample>& s) const {
  std::lock_guard lock(mu_);
  switch (phase_) {
    case Phase::kStarting: return {false, "starting"};
    case Phase::kCopyFailed: return {false, "the initial copy failed"};
    case Phase::kStopped: return {false, "stopped"};
    case Phase::kCopying:
    case Phase::kStreaming: break;
  }
  if (!secondaryUp_) return {false, "the secondary does not answer"};
  if (!primaryUp_) return {false, "the primary does not answer"};
  if (!skipped_.empty()) return {false, fmt::format("table {} is skipped after repeated failures", *skipped_.begin())};
  // The bound itself still passes: with a maximum of 30, a lag of 30 is healthy and 31 is not.
  // Without a bound or a sample, lag is not judged.
  if (maxLagSeconds_ && s && s->lagSeconds > *maxLagSeconds_) {
    return {false, fmt::format("lag {} s is above the bound of {} s", s->lagSeconds, *maxLagSeconds_)};
  }
  return {true, phase_ == Phase::kCopying ? "copying" : "streaming"};
}

std::string ServiceMetrics::Exposition() {
  const std::optional<StreamSample> s = sample();
  // With no sampler set, the queue and lag gauges fall back to the defaults of StreamSample.
  const StreamSample now = s.value_or(StreamSample{});
  registry_.Set(queueEvents_, {}, static_cast<double>(now.queuedEvents));
  registry_.Set(queueBytes_, {}, static_cast<double>(now.queuedBytes));
  registry_.Set(lag_, {}, static_cast<double>(now.lagSeconds));
  // The stream counts its own reconnects; the counter follows it, and keeps
  // its value once the stream is gone.
  if (s) registry_.Set(reconnects_, {ServerName(Server::kPrimary)}, static_cast<double>(s->primaryReconnects));
  // Uses the sample already taken, so the health gauge and the lag gauge on one page agree.
  registry_.Set(healthy_, {}, verdict(s).healthy ? 1 : 0);
  // Comes after the other updates so that their drops are included. This family has no labels, so
  // writing it cannot itself be dropped.
  registry_.Set(droppedSeries_, {}, static_cast<double>(registry_.droppedSeries()));
  return registry_.Exposition();
}

}  // namespace binlog_sync::observe
