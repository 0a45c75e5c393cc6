#pragma once
// What the service measures of itself, and its health: the one interface the
// loop, the appliers, the executor and the copy record through. Cheap to
// call per batch; the endpoint reads it from its own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "binlog_sync/observe/metric_registry.h"

namespace binlog_sync::observe {

enum class Server { kPrimary, kSecondary };
enum class Phase { kStarting, kCopying, kCopyFailed, kStreaming, kStopped };

// Read from the stream at each scrape: it may be blocked applying.
struct StreamSample {
  uint64_t queuedEvents = 0;
  uint64_t queuedBytes = 0;
  uint64_t primaryReconnects = 0;
  int64_t lagSeconds = 0;  // as the [STATUS] line gives it
};

struct HealthVerdict {
  bool healthy = false;
  std::string reason;  // one line
};

class ServiceMetrics {
 public:
  // Tables (and so series) kept at most per family.
  static constexpr size_t kMaxTables = 1000;
  static constexpr size_t kMaxDomains = 64;

  // Lag above `maxLagSeconds`, when set, is unhealthy.
  explicit ServiceMetrics(std::optional<int64_t> maxLagSeconds = std::nullopt,
                          std::chrono::system_clock::time_point started = std::chrono::system_clock::now());

  // Apply. `kind` is "insert", "update" or "delete".
  void RowsApplied(const std::string& db, const std::string& table, std::string_view kind, uint64_t rows);
  void TransactionApplied();
  void StatementRun(bool refused);
  void RowsFailed(const std::string& db, const std::string& table, uint64_t rows);
  void TableSkipped(const std::string& db, const std::string& table);
  void Retried(Server server);
  void Reconnected(Server server);
  // `gtidSequences`: the saved GTID state's sequence number by domain.
  void PositionSaved(std::string_view file, uint64_t offset, const std::map<uint32_t, uint64_t>& gtidSequences = {});
  // The tables that have series now; a table gone from the secondary is
  // forgotten with its series.
  std::set<std::pair<std::string, std::string>> Tables() const;
  void ForgetTable(const std::string& db, const std::string& table);

  // Copy.
  void CopyBegan();
  void CopyEnded(bool ok);
  void CopyTableCounted(const std::string& db, const std::string& table, int64_t rows);
  void CopyRows(const std::string& db, const std::string& table, int64_t rows);

  // The loop.
  void StreamingBegan();
  void Stopped();
  void ServerAnswered(Server server, bool answered);
  // Called at each scrape while set; cleared with nullptr before the stream goes.
  void SetStreamSampler(std::function<StreamSample()> sampler);

  std::string Exposition();
  HealthVerdict Health();

 private:
  std::optional<StreamSample> sample();
  HealthVerdict verdict(const std::optional<StreamSample>& s) const;
  void setPhase(Phase phase);
  void remember(const std::string& db, const std::string& table);

  MetricRegistry registry_;
  MetricRegistry::Family rowsApplied_, transactions_, statements_, rowsFailed_, tableSkipped_, tablesSkipped_,
      retries_, reconnects_, queueEvents_, queueBytes_, positionFile_, positionOffset_, positionGtid_, copyCopied_, copyTotal_,
      copyState_, lag_, up_, healthy_, startTime_, buildInfo_, droppedSeries_;

  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::string>> tables_;
  std::set<std::string> skipped_;  // dotted names
  Phase phase_ = Phase::kStarting;
  bool primaryUp_ = true, secondaryUp_ = true;
  const std::optional<int64_t> maxLagSeconds_;

  std::mutex samplerMu_;  // held while the sampler runs, so clearing it waits
  std::function<StreamSample()> sampler_;
};

}  // namespace binlog_sync::observe
