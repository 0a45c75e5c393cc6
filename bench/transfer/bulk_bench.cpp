// Speed of the bulk copy against baselines measured in the same run, on the
// same two servers (innodb_flush_log_at_trx_commit=1 on both):
//   bulk      InitialTransfer with BINLOG_SYNC_COPY=bulk
//   row       InitialTransfer with the per-row copy
//   dump      mariadb-dump --single-transaction | mariadb
//   myloader  mydumper -t 4 then myloader -t 4 (data only, into the existing tables)
//   file load the same rows from local files on the secondary's machine, one
//             LOAD DATA LOCAL per table, 12 tables at a time (one and many only)
// Workloads: one table of N rows of about 100 bytes; 50 tables of 20,000
// rows; a table of 20,000 rows whose keys spread over the whole INT range
// against a dense one. Every copy is checked by digest before the next.
// The "-load" workloads copy the same tables while writers on the primary
// commit about BULK_BENCH_LOAD_TPS (default 1000) transactions a second of
// sysbench oltp_write_only's shape to them; each copy is then checked by
// its row counts (a transaction deletes and inserts one row), the copy of
// a moment being what streaming starts from.
// Usage: bulk_bench [rows] [skip-row]   (default 1000000; "skip-row" leaves
// out the per-row copy, which commits every row and takes many minutes).
// BULK_BENCH_CASES=one,many,spread,one-load,many-load picks workloads (default all).
// BULK_BENCH_REDO_LOG=SIZE gives both servers that innodb_log_file_size.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/copy/initial_transfer.h"
#include "support/digest.h"
#include "support/test_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Role;
using testsupport::TestServer;

// With these left out, `bench` is the database that remains to be copied.
const std::vector<std::string> kExcluded = {"information_schema", "performance_schema", "mysql", "sys", "velmora"};

// VmHWM is the highest resident size since the last reset, in KiB. Returns -1 if the line is
// missing.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Writing 5 to this file sets the kernel's peak value back to the current resident size, so each
// copy gets a peak of its own.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bulk_bench: %s\n", what.c_str());
  std::exit(1);
}

class Bench {
 public:
  Bench()
      : primary_(TestServer::Start("bulk-bench-primary", 3500, Role::kPrimary, ServerArgs())),
        secondary_(TestServer::Start("bulk-bench-secondary", 3501, Role::kSecondary, ServerArgs())),
        primaryPool_(primary_->OpenPool()),
        secondaryPool_(secondary_->OpenPool()),
        secondaryRef_(secondaryPool_) {
    // mkdtemp replaces the X's in place, hence an array and not a literal. The process moves into
    // the directory because InitialTransfer gets a relative name for its progress file.
    char dir[] = "/tmp/bulk-bench-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) Die("no scratch directory");
    dir_ = dir;
  }
  ~Bench() {
    // Leaves the directory before removing it.
    if (chdir("/") == 0) testsupport::Shell("rm -rf '" + dir_ + "'");
  }

  // The same tables on both sides; rows on the primary only.
  void Schema(const std::string& ddl, const std::string& fill) {
    // Dropping the database on both sides also removes the previous workload's tables, which a
    // copy would otherwise pick up.
    for (auto* s : {primary_.get(), secondary_.get()}) s->Sql("DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; " + ddl);
    primary_->Sql(fill);
    tables_ = testsupport::TableNames(*primaryPool_, "bench");
    // The digests are taken once from the filled primary and stay valid because the copies only
    // read from it.
    want_.clear();
    for (const auto& t : tables_) want_.push_back(testsupport::TableDigest(*primaryPool_, "bench", t));
  }

  // Seconds of one copy, checked and then removed from the secondary.
  // Under load the primary moves on: only the row counts must match.
  double Time(const char* who, const std::function<void()>& copy) {
    auto start = Clock::now();
    copy();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t i = 0; i < tables_.size(); ++i) {
      const std::string table = "bench." + QuoteName(tables_[i]);
      if (load_ ? secondary_->Sql("SELECT COUNT(*) FROM " + table) != counts_[i]
                : testsupport::TableDigest(*secondaryPool_, "bench", tables_[i]) != want_[i])
        Die(std::string(who) + ": " + table + " differs");
      secondary_->Sql("TRUNCATE " + table);
    }
    return seconds;
  }

  // Writers of oltp_write_only's transactions (two updates, a delete and
  // an insert of the deleted key) to the tables of `rows` rows each, paced
  // to `perSecond` together, until StopLoad.
  void StartLoad(int64_t rows, int perSecond) {
    counts_.clear();
    for (const auto& t : tables_) counts_.push_back(primary_->Sql("SELECT COUNT(*) FROM bench." + QuoteName(t)));
    load_ = true;
    stopLoad_ = false;
    committed_ = 0;
    loadStart_ = Clock::now();
    constexpr int kThreads = 8;
    for (int w = 0; w < kThreads; ++w) {
      writers_.emplace_back([this, w, rows, perSecond] {
        auto pool = primary_->OpenPool();
        std::mt19937_64 rng(static_cast<uint64_t>(w) + 1);
        const auto every = std::chrono::nanoseconds(int64_t{1000000000} * kThreads / perSecond);
        auto next = Clock::now();
        while (!stopLoad_) {
          const std::string table = "bench." + QuoteName(tables_[rng() % tables_.size()]);
          auto id = [&] { return static_cast<int64_t>(rng() % static_cast<uint64_t>(rows)) + 1; };
          const int64_t moved = id();
          std::string tx = fmt::format(
              "START TRANSACTION; UPDATE {0} SET amount = amount + 1 WHERE id = {1}; "
              "UPDATE {0} SET note = REPEAT('u', 50) WHERE id = {2}; DELETE FROM {0} WHERE id = {3}; "
              "INSERT INTO {0} VALUES ({3}, 'moved', 1.5, '2024-06-01', 0.5, REPEAT('i', 45)); COMMIT",
              table, id(), id(), moved);
          if (pool->Execute(tx).ok()) ++committed_;
          next += every;
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  // The load's rate, in transactions a second.
  double StopLoad() {
    stopLoad_ = true;
    writers_.clear();
    load_ = false;
    return committed_ / std::chrono::duration<double>(Clock::now() - loadStart_).count();
  }

  double Transfer(binlog_sync::CopyMode mode, long* peakKiB = nullptr) {
    return Time(mode == binlog_sync::CopyMode::kBulk ? "bulk" : "row", [&] {
      ResetPeakRss();
      // Each copy gets a fresh object, so no counters or settings carry over from the previous
      // mode.
      binlog_sync::InitialTransfer t(primaryPool_, secondaryRef_, 1000,
                                     std::set<std::string>(kExcluded.begin(), kExcluded.end()),
                                     "transfer_progress_bench.json");
      t.copyMode = mode;
      if (auto st = t.Transfer({})) Die("transfer: " + st->message());
      // Read inside the timed call, because the digest check that follows could raise the peak.
      if (peakKiB) *peakKiB = PeakRssKiB();
    });
  }

  double DumpPipe() {
    return Time("dump", [&] {
      // The tables already exist on the secondary, so only rows are dumped. The passwords go
      // through the environment of each command.
      std::string cmd = fmt::format(
          "MYSQL_PWD='{}' mariadb-dump --no-defaults -uroot --socket={} --single-transaction --no-create-info "
          "--skip-triggers bench | MYSQL_PWD='{}' mariadb --no-defaults -uroot --socket={} bench",
          primary_->password(), Socket(*primary_), secondary_->password(), Socket(*secondary_));
      if (testsupport::Shell(cmd) != 0) Die("dump pipe failed");
    });
  }

  // The secondary taking the rows from files already on its disk: each
  // table one LOAD DATA LOCAL statement, 12 tables at a time, nothing read
  // from the primary meanwhile. What the secondary needs with no copier's
  // costs; the files are written before the timing starts.
  double FileLoad() {
    const std::string files = dir_ + "/files";
    testsupport::Shell("rm -rf '" + files + "' && mkdir '" + files + "'");
    for (const auto& t : tables_) {
      // The client's batch output escapes as LOAD DATA reads (the bench's rows hold no NULL).
      std::string cmd = fmt::format("MYSQL_PWD='{}' mariadb --no-defaults -uroot --socket={} -N -B -e "
                                    "'SELECT * FROM bench.{}' > '{}/{}.txt'",
                                    primary_->password(), Socket(*primary_), QuoteName(t), files, t);
      if (testsupport::Shell(cmd) != 0) Die("file dump failed");
    }
    return Time("file load", [&] {
      std::string cmd = fmt::format(
          "for t in {0}/*.txt; do b=$(basename \"$t\" .txt); "
          "echo \"LOAD DATA LOCAL INFILE '$t' INTO TABLE bench.\\`$b\\`\"; done | "
          "MYSQL_PWD='{1}' xargs -P 12 -d '\\n' -I{{}} mariadb --no-defaults -uroot --socket={2} --local-infile=1 "
          "-e '{{}}'",
          files, secondary_->password(), Socket(*secondary_));
      if (testsupport::Shell(cmd) != 0) Die("file load failed");
    });
  }

  double Myloader() {
    return Time("myloader", [&] {
      std::string out = dir_ + "/dump";
      // Removes the dump of an earlier workload first. The && chain stops at the first failing
      // step, and the time covers both the dump to disk and the load.
      std::string cmd = fmt::format(
          "rm -rf '{0}' && mydumper --socket={1} -u root --password='{2}' -B bench -t 4 --no-schemas -o '{0}' && "
          "myloader --socket={3} -u root --password='{4}' -B bench -t 4 -d '{0}' >/dev/null",
          out, Socket(*primary_), primary_->password(), Socket(*secondary_), secondary_->password());
      if (testsupport::Shell(cmd) != 0) Die("mydumper/myloader failed");
    });
  }

 private:
  // BULK_BENCH_REDO_LOG sets both servers' innodb_log_file_size (the
  // servers' default otherwise): a load larger than the redo log waits on
  // page flushes, whichever client sends it.
  static std::vector<std::string> ServerArgs() {
    std::vector<std::string> args{"--innodb-flush-log-at-trx-commit=1", "--innodb-buffer-pool-size=512M"};
    if (const char* redo = std::getenv("BULK_BENCH_REDO_LOG")) args.push_back(std::string("--innodb-log-file-size=") + redo);
    return args;
  }
  static std::string Socket(const TestServer& s) { return s.dataDir() + "/../mariadbd.sock"; }
  static std::string QuoteName(const std::string& name) { return "`" + name + "`"; }

  std::unique_ptr<TestServer> primary_, secondary_;
  std::shared_ptr<sql::Pool> primaryPool_, secondaryPool_;
  sql::PoolRef secondaryRef_;
  std::string dir_;
  std::vector<std::string> tables_, want_, counts_;
  bool load_ = false;
  std::atomic<bool> stopLoad_{false};
  std::atomic<int64_t> committed_{0};
  Clock::time_point loadStart_;
  std::vector<std::jthread> writers_;
};

constexpr const char* kWideTable =
    "CREATE TABLE bench.{} (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(10,2), created DATETIME, "
    "score DOUBLE, note VARCHAR(60))";
// About 100 bytes a row.
constexpr const char* kWideRows =
    "INSERT INTO bench.{} SELECT {}, CONCAT('customer-', seq), seq * 1.25, '2024-01-01' + INTERVAL seq MINUTE, "
    "seq / 3.0, REPEAT(CHAR(97 + seq % 26), 40 + seq % 20) FROM bench.seq_1_to_{}";

void Line(const char* what, double seconds, int64_t rows) {
  std::printf("  %-28s %8.2f s  %10.0f rows/s\n", what, seconds, static_cast<double>(rows) / seconds);
}

// The copies of one workload, each timed in the same run, and bulk's ratios against the others.
void Compare(Bench& bench, int64_t rows, bool withRow, const char* dumpGoal, const char* loaderGoal,
             bool withFiles = false) {
  using binlog_sync::CopyMode;
  long peakKiB = 0;
  const double bulk = bench.Transfer(CopyMode::kBulk, &peakKiB);
  const double dump = bench.DumpPipe();
  const double loader = bench.Myloader();
  const double files = withFiles ? bench.FileLoad() : 0;
  const double row = withRow ? bench.Transfer(CopyMode::kRow) : 0;
  Line("bulk", bulk, rows);
  Line("mariadb-dump | mariadb", dump, rows);
  Line("mydumper + myloader (4)", loader, rows);
  if (withFiles) Line("LOAD DATA of local files", files, rows);
  if (withRow) Line("row", row, rows);
  std::printf("  bulk vs dump pipe:   %.2f x%s\n", dump / bulk, dumpGoal);
  std::printf("  bulk vs myloader:    %.2f x%s\n", loader / bulk, loaderGoal);
  if (withFiles) {
    std::printf("  bulk vs file load:   %.2f x\n", files / bulk);
  }
  if (withRow) std::printf("  bulk vs row:         %.2f x\n", row / bulk);
  std::printf("  peak resident memory during the bulk copy: %.1f MiB (goal < 64 MiB)\n", peakKiB / 1024.0);
}

bool Wanted(const char* name) {
  const char* cases = std::getenv("BULK_BENCH_CASES");
  if (!cases) return true;
  // Commas around both the list and the name make only whole names match: "one,spread" becomes
  // ",one,spread,", which contains ",one," but not ",many,".
  std::string list = std::string(",") + cases + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const bool skipRow = argc > 2 && std::string(argv[2]) == "skip-row";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // BULK_BENCH_LOG=1 keeps the copy's log lines (on standard output).
  if (!std::getenv("BULK_BENCH_LOG")) binlog_sync::SetLogger(std::make_shared<binlog_sync::Logger>([](std::string_view) {}));
  Bench bench;
  using binlog_sync::CopyMode;
  auto fiftyTables = [&] {
    std::string ddl, fill;
    for (int i = 0; i < 50; ++i) {
      std::string name = fmt::format("t{:02}", i);
      ddl += fmt::format(kWideTable, name) + ";";
      fill += fmt::format(kWideRows, name, "seq", 20000) + ";";
    }
    bench.Schema(ddl, fill);
  };

  if (Wanted("one")) {
    std::printf("one table, %lld rows of about 100 bytes:\n", static_cast<long long>(rows));
    bench.Schema(fmt::format(kWideTable, "t"), fmt::format(kWideRows, "t", "seq", rows));
    Compare(bench, rows, !skipRow, " (goal >= 2)", " (goal >= 2)", true);
  }

  if (Wanted("many")) {
    std::printf("50 tables of 20000 rows:\n");
    fiftyTables();
    Compare(bench, 50 * 20000, !skipRow, " (goal >= 2)", " (goal >= 2)", true);
  }

  const int loadTps = std::getenv("BULK_BENCH_LOAD_TPS") ? std::atoi(std::getenv("BULK_BENCH_LOAD_TPS")) : 1000;
  auto underLoad = [&](int64_t tableRows, int64_t allRows) {
    bench.StartLoad(tableRows, loadTps);
    Compare(bench, allRows, false, "", " (goal >= 1.5)");
    std::printf("  load: %.0f transactions/s on the primary\n", bench.StopLoad());
  };
  if (Wanted("one-load")) {
    std::printf("one table, %lld rows, under writes:\n", static_cast<long long>(rows));
    bench.Schema(fmt::format(kWideTable, "t"), fmt::format(kWideRows, "t", "seq", rows));
    underLoad(rows, rows);
  }
  if (Wanted("many-load")) {
    std::printf("50 tables of 20000 rows, under writes:\n");
    fiftyTables();
    underLoad(20000, 50 * 20000);
  }

  if (Wanted("spread")) {
    std::printf("20000 rows, keys spread over the INT range against dense keys:\n");
    bench.Schema(fmt::format(kWideTable, "dense") + ";", fmt::format(kWideRows, "dense", "seq", 20000));
    const double dense = bench.Transfer(CopyMode::kBulk);
    bench.Schema(fmt::format(kWideTable, "spread") + ";",
                 fmt::format(kWideRows, "spread", "-2147483648 + CAST(seq AS SIGNED) * 107374", 20000));
    const double spread = bench.Transfer(CopyMode::kBulk);
    Line("bulk, dense keys", dense, 20000);
    Line("bulk, spread keys", spread, 20000);
    std::printf("  spread / dense time: %.2f (goal <= 2)\n", spread / dense);
  }
  return 0;
}
