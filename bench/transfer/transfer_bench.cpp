// Copies one table of N rows (int key, mixed columns) from a primary to a
// secondary three ways in one run and prints rows per second:
//   ours      InitialTransfer with batch size 1000
//   baseline  a serial client: 1000-key range reads streamed from the primary,
//             one prepared single-row INSERT per row on the secondary
//   dump      mariadb-dump of the table piped into mariadb
// Usage: transfer_bench [rows]   (default 200000)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/copy/initial_transfer.h"
#include "support/digest.h"
#include "support/test_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Role;
using testsupport::TestServer;

// BaselineCopy names these six columns and sizes its value vector to match, so a change here must
// be made there too.
constexpr const char* kTable =
    "CREATE TABLE bench.t (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(10,2), created DATETIME, "
    "score DOUBLE, note TEXT NULL)";

// Reads this process's own high-water mark, so child processes such as the dump pipe are not
// included. Returns -1 if the line is absent.
long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Makes VmHWM start again from the current resident size.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

// The baseline copy: same reads and per-row INSERTs, no checkpoint, no catalogue.
int64_t BaselineCopy(sql::Pool& primary, sql::Pool& secondary, int64_t rows) {
  // Prepared once outside the loop, so each row costs only an execution.
  auto stmt = secondary.Prepare(
      "INSERT INTO `bench`.`t` (`id`, `name`, `amount`, `created`, `score`, `note`) VALUES (?, ?, ?, ?, ?, ?)");
  if (!stmt.ok()) Die("prepare: " + stmt.error().message());
  std::vector<sql::Value> values(6);
  // The destinations are built from the elements of values, and Scan fills what Execute then
  // sends. values must therefore keep its size and storage for the whole copy.
  std::vector<sql::Dest> dests(values.begin(), values.end());
  int64_t copied = 0;
  // Half-open ranges of 1000 keys: 1 to 1000, then 1001 to 2000. For 2500 rows the third range
  // ends at 3000 and finds 500. This covers the table because its keys run densely from 1 to rows.
  for (int64_t lo = 1; lo <= rows; lo += 1000) {
    auto r = primary.Query(fmt::format("SELECT * FROM `bench`.`t` WHERE `id` >= {} AND `id` < {} ORDER BY `id`", lo,
                                       lo + 1000));
    if (!r.ok()) Die("query: " + r.error().message());
    while (r->Next()) {
      if (auto st = r->Scan(dests)) Die("scan: " + st->message());
      if (auto e = stmt->Execute(values); !e.ok()) Die("insert: " + e.error().message());
      ++copied;
    }
  }
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 200000;
  // A logger that discards each line keeps the copy's messages out of the printed results.
  binlog_sync::SetLogger(std::make_shared<binlog_sync::Logger>([](std::string_view) {}));
  auto primary = TestServer::Start("transfer-bench-primary", 3382, Role::kPrimary);
  auto secondary = TestServer::Start("transfer-bench-secondary", 3383, Role::kSecondary);
  for (auto* s : {primary.get(), secondary.get()}) s->Sql(std::string("CREATE DATABASE bench; ") + kTable);
  // Every tenth row has a NULL note; the others hold 1 to 49 characters, so seq = 57 gives 7 and
  // seq = 60 gives NULL.
  primary->Sql(fmt::format(
      "INSERT INTO bench.t SELECT seq, CONCAT('customer-', seq), seq * 1.25, '2024-01-01' + INTERVAL seq MINUTE, "
      "seq / 3.0, IF(seq % 10 = 0, NULL, REPEAT('x', seq % 50)) FROM bench.seq_1_to_{}",
      rows));
  // Taken once from the filled primary, through a pool that lives only inside the lambda; all
  // three copies are compared with this value.
  const std::string want = [&] {
    auto p = primary->OpenPool();
    return testsupport::TableDigest(*p, "bench", "t");
  }();
  auto primaryPool = primary->OpenPool();
  auto secondaryPool = secondary->OpenPool();
  sql::PoolRef secondaryRef(secondaryPool);
  // Compares first and truncates after, so the next copy starts from an empty table. It is called
  // after each time has been taken, so neither step is counted.
  auto check = [&](const char* who) {
    if (testsupport::TableDigest(*secondaryPool, "bench", "t") != want) Die(std::string(who) + ": copy differs");
    secondary->Sql("TRUNCATE bench.t");
  };

  char dir[] = "/tmp/transfer-bench-XXXXXX";
  // The progress file below has a relative name, so changing into the scratch directory makes it
  // land there.
  if (!mkdtemp(dir) || chdir(dir) != 0) Die("no scratch directory");

  // Resetting right before the copy leaves out the peak reached during server start and digesting.
  ResetPeakRss();
  auto start = Clock::now();
  binlog_sync::InitialTransfer ours(primaryPool, secondaryRef, 1000,
                                    {"information_schema", "performance_schema", "mysql", "sys", "velmora"},
                                    "transfer_progress_bench.json");
  if (auto st = ours.Transfer({})) Die("transfer: " + st->message());
  const double oursSec = Seconds(start);
  // Must be read before the check and the other copies, since the mark only rises and their memory
  // would be counted too.
  const long peakKiB = PeakRssKiB();
  if (ours.stats.TotalRows != rows) Die("transfer copied a different number of rows");
  check("ours");

  start = Clock::now();
  const int64_t baseRows = BaselineCopy(*primaryPool, *secondaryPool, rows);
  const double baseSec = Seconds(start);
  if (baseRows != rows) Die("baseline copied a different number of rows");
  check("baseline");

  // The socket lies one level above the server's data directory.
  auto sock = [](const TestServer& s) {
    return fmt::format("--socket={}/../mariadbd.sock", s.dataDir());
  };
  std::string dump = fmt::format(
      "MYSQL_PWD='{}' mariadb-dump --no-defaults -uroot {} --no-create-info --skip-triggers bench t | "
      "MYSQL_PWD='{}' mariadb --no-defaults -uroot {} bench",
      primary->password(), sock(*primary), secondary->password(), sock(*secondary));
  // The time includes starting both client programs, as they are part of the pipe.
  start = Clock::now();
  if (testsupport::Shell(dump) != 0) Die("dump pipe failed");
  const double dumpSec = Seconds(start);
  check("dump");

  // The row count is the same for all three, so the rates differ only by time: 200000 rows in 5 s
  // against 10 s give 40000 and 20000, a ratio of 2.00.
  const double oursRate = rows / oursSec, baseRate = rows / baseSec, dumpRate = rows / dumpSec;
  std::printf("rows: %lld (int key, 6 mixed columns), batch 1000\n", static_cast<long long>(rows));
  std::printf("ours (InitialTransfer):        %9.0f rows/s  (%.1f s)\n", oursRate, oursSec);
  std::printf("baseline (serial client):      %9.0f rows/s  (%.1f s)\n", baseRate, baseSec);
  std::printf("mariadb-dump | mariadb:        %9.0f rows/s  (%.1f s)\n", dumpRate, dumpSec);
  std::printf("ratio ours/baseline:           %9.2f  (goal >= 0.9)\n", oursRate / baseRate);
  std::printf("peak resident memory (ours):   %9.1f MiB (goal < 64 MiB; VmHWM reset before the copy)\n",
              peakKiB / 1024.0);
  // Steps out of the scratch directory before deleting it.
  if (chdir("/") == 0) testsupport::Shell(std::string("rm -rf ") + dir);
  return 0;
}
