// binlog-sync-verify: compares the primary and the secondary while the
// service runs, and tells lag from loss. Exit status 0 when everything
// matches, 1 when a difference remains, 2 when something could not be compared.

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/settings.h"
#include "binlog_sync/copy/initial_transfer.h"
#include "verify/catalogue.h"
#include "verify/options.h"
#include "verify/progress.h"
#include "verify/reads.h"
#include "verify/service_watch.h"
#include "verify/table_verifier.h"

namespace verify {
namespace {

using binlog_sync::Errorf;
using binlog_sync::Infof;
using platform::Error;
using platform::Result;

constexpr int kAllMatch = 0;
constexpr int kDifferences = 1;
constexpr int kFailure = 2;
// Applies to each server's pool. TableVerifier keeps several chunk reads in flight and runs its
// own queries beside them, so this must stay above kChunksInFlight.
constexpr int kMaxOpenConnections = 8;
constexpr int kMaxIdleConnections = 4;

// The service's own tables in the position database: they differ by design.
bool IsServiceTable(const binlog_sync::StartSettings& settings, const std::string& database, const std::string& table) {
  // Tables of the same names in any other database are compared like the rest.
  return database == settings.secondaryDatabase && (table == "binlog_position" || table == "binlog_replay_end");
}

// The ping makes an unreachable server or a refused login fail here, with the server's role in the
// message, before any table is listed.
Result<std::shared_ptr<sql::Pool>> Connect(sql::ConnectionSettings settings, const char* which) {
  auto pool = sql::Pool::Open(std::move(settings));
  if (!pool) return pool.error().Wrap(fmt::format("Failed to connect to {} MariaDB", which));
  pool.value()->SetLimits(kMaxOpenConnections, kMaxIdleConnections);
  if (auto st = pool.value()->Ping()) return st->Wrap(fmt::format("Failed to ping {} MariaDB", which));
  return pool.value();
}

Result<std::vector<TableRef>> TablesOfDatabase(const binlog_sync::StartSettings& settings, sql::Pool& primary,
                                               sql::Pool& secondary, const std::string& db) {
  // The union of both servers' lists: with a and b on the primary and b and c on the secondary,
  // all three are compared once. Listing only one side would hide tables that exist on the other
  // alone.
  std::set<std::string> names;
  for (sql::Pool* pool : {&primary, &secondary}) {
    auto tables = ListTables(*pool, db);
    if (!tables) return tables.error();
    names.insert(tables->begin(), tables->end());
  }
  std::vector<TableRef> out;
  for (const auto& t : names) {
    if (!IsServiceTable(settings, db, t)) out.push_back(TableRef{db, t});
  }
  return out;
}

// What the options name: the tables given, the databases given (or every
// database the initial copy copies), or else the schemas whose rows stream.
Result<std::vector<TableRef>> ChooseTables(const Options& options, const binlog_sync::StartSettings& settings,
                                           sql::Pool& primary, sql::Pool& secondary) {
  // Tables named in the options are taken as given, without the service-table filter that
  // TablesOfDatabase applies.
  std::vector<TableRef> targets = options.tables;
  std::vector<std::string> databases = options.databases;
  if (options.all) {
    const auto& system = binlog_sync::SystemSchemas();
    auto copied =
        binlog_sync::DatabasesToCopy(primary, std::set<std::string>(system.begin(), system.end()), settings.schemas);
    if (!copied) return copied.error().Wrap("failed to list databases");
    // Replaces any databases named in the options instead of adding to them.
    databases = copied.value();
  } else if (databases.empty() && targets.empty()) {
    databases = settings.schemas.Streamed();
  }
  for (const auto& db : databases) {
    auto tables = TablesOfDatabase(settings, primary, secondary, db);
    if (!tables) return tables.error();
    // A database asked for by name must have something to compare, or a mistyped name would count
    // as a match. When the options name no database, one without tables just adds nothing.
    if (tables->empty() && !options.databases.empty())
      return Error("database " + db + " has no tables on either server");
    targets.insert(targets.end(), tables->begin(), tables->end());
  }
  return targets;
}

// Sums the server's own row estimates, which can be far from the real counts, so nothing but the
// progress display may rest on them. MAX with COALESCE gives one row holding 0 for a table the
// primary lacks, so that is no error.
int64_t EstimatedRows(sql::Pool& primary, const std::vector<TableRef>& tables) {
  int64_t total = 0;
  for (const auto& t : tables) {
    int64_t rows = 0;
    // Only for the ETA: an estimate that cannot be read counts as none.
    if (!primary.QueryRow("SELECT COALESCE(MAX(TABLE_ROWS), 0) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? "
                          "AND TABLE_NAME = ?",
                          {t.database, t.table}, {rows}))
      total += rows;
  }
  return total;
}

// tables counts only those whose comparison ran to its end; the others go to failures, and their
// differences are not in the total even if some were logged.
struct Totals {
  int64_t tables = 0;
  int64_t differences = 0;
  int64_t failures = 0;
};

// A table missing on the secondary shows 0 rows and 0 chunks but 1 difference, with the reason
// after the counts, since Verify returns before reading rows.
void LogSummary(const TableReport& r) {
  Infof("[SUMMARY] {}: {} rows on the primary, {} on the secondary, {} chunks, {} rechecked after lag, "
        "{} differences ({} missing, {} extra, {} changed{})",
        r.name, r.primaryRows, r.secondaryRows, r.chunks, r.lagRechecks, r.differences(), r.missing, r.extra,
        r.changed, r.tableDifference.empty() ? "" : ", table " + r.tableDifference);
}

// Everything up to the start of the watch is setup, and a failure there ends the run with kFailure
// before any table is compared.
int Run(const std::vector<std::string>& args) {
  binlog_sync::InitLogger();
  auto options = ParseOptions(args);
  if (!options) {
    Errorf("[ERROR] {}; {}", options.error(), Usage());
    return kFailure;
  }
  // Answered before the environment is read, so the usage text needs no passwords or settings.
  if (options->help) {
    std::puts(Usage());
    return kAllMatch;
  }
  auto primaryPassword = binlog_sync::PasswordFromEnvironment(binlog_sync::kPrimaryPasswordVariable);
  auto secondaryPassword = binlog_sync::PasswordFromEnvironment(binlog_sync::kSecondaryPasswordVariable);
  // Goes through pointers so that the passwords are not copied. The primary's is checked first,
  // and only the first one not set is named.
  for (auto [value, name] : {std::pair{&primaryPassword, binlog_sync::kPrimaryPasswordVariable},
                             std::pair{&secondaryPassword, binlog_sync::kSecondaryPasswordVariable}}) {
    if (!*value) {
      Errorf("[ERROR] Environment variable {} is not set", name);
      return kFailure;
    }
  }
  auto settings = binlog_sync::StartSettingsFromEnvironment();
  if (!settings) {
    Errorf("[ERROR] {}", settings.error());
    return kFailure;
  }
  auto primarySettings = binlog_sync::PrimarySettings(*settings, *primaryPassword);
  // A port from the options wins over the one in the environment's settings; without it, that one
  // stays.
  primarySettings.port = options->primaryPort.value_or(primarySettings.port);
  auto secondarySettings = binlog_sync::SecondarySettings(*settings, *secondaryPassword);
  secondarySettings.port = options->secondaryPort.value_or(secondarySettings.port);

  auto primary = Connect(ForVerifying(primarySettings), "primary");
  if (!primary) {
    Errorf("[ERROR] {}", primary.error());
    return kFailure;
  }
  auto secondary = Connect(ForVerifying(secondarySettings), "secondary");
  if (!secondary) {
    Errorf("[ERROR] {}", secondary.error());
    return kFailure;
  }
  auto tables = ChooseTables(*options, *settings, **primary, **secondary);
  if (!tables) {
    Errorf("[ERROR] {}", tables.error());
    return kFailure;
  }
  // The verifier keeps references to the watch, the progress and the options, so all of them live
  // until the end of Run. The watch must have started before the first Verify, which may pause on
  // it.
  ServiceWatch watch(**primary, **secondary, options->catchUpTimeout, options->maxLagBytes);
  if (auto st = watch.Start()) {
    Errorf("[ERROR] {}", *st);
    return kFailure;
  }
  const auto start = std::chrono::steady_clock::now();
  Progress progress(EstimatedRows(**primary, *tables));
  TableVerifier verifier(**primary, **secondary, watch, progress, *options);
  Infof("[VERIFY] Comparing {} tables", tables->size());
  Totals totals;
  // Tables are compared one after another; the parallel reads are within a table. One that cannot
  // be compared is logged and counted, and the rest still run.
  for (const auto& t : *tables) {
    auto report = verifier.Verify(t.database, t.table);
    if (!report) {
      Errorf("[ERROR] {}.{} not compared: {}", t.database, t.table, report.error());
      totals.failures += 1;
      continue;
    }
    LogSummary(*report);
    totals.tables += 1;
    totals.differences += report->differences();
  }
  Infof("[SUMMARY] {} tables compared, {} rows, {} differences, {} not compared, in {}", totals.tables,
        progress.rows(), totals.differences, totals.failures,
        binlog_sync::ShortDuration{std::chrono::steady_clock::now() - start});
  (*primary)->Close();
  (*secondary)->Close();
  // A failure outranks differences: with three differences and one table not compared the status
  // is 2, because the result is incomplete.
  if (totals.failures > 0) return kFailure;
  return totals.differences > 0 ? kDifferences : kAllMatch;
}

}  // namespace
}  // namespace verify

// Passes the arguments without the program name; Run's result becomes the exit status.
int main(int argc, char** argv) { return verify::Run(std::vector<std::string>(argv + 1, argv + argc)); }
