// Apply rate of the service against a baseline client doing the same
// per-row work serially on one connection, measured in the same run on the
// local pair (127.0.0.1:3306 and :3307). Also the service's CPU time per
// 10,000 rows and its resident memory before and after a long stream.
//
//   apply_bench [ROWS]   (default 5000)
//
// With `statement`, the service's peak memory (VmHWM) in transaction mode
// while it applies one INSERT ... SELECT of each size given, each against
// the first size's peak (and against row mode's at the first size with --row):
//
//   apply_bench statement [--row] [ROWS...]   (default 1000000 5000000)

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/sqlclient/pool.h"
#include "support/process.h"
#include "support/test_servers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exits the process when the pool can't be opened, so callers use the returned pointer without
// checking it.
std::shared_ptr<sql::Pool> Open(const sql::ConnectionSettings& s) {
  auto p = sql::Pool::Open(s);
  if (!p.ok()) {
    fmt::print(stderr, "open: {}\n", p.error().message());
    std::exit(1);
  }
  return p.value();
}

// Prints the failing statement and ends the run with status 1, which is why the setup steps below
// follow each other unchecked.
void Exec(sql::Pool& pool, const std::string& statement) {
  auto r = pool.Execute(statement);
  if (!r.ok()) {
    fmt::print(stderr, "{}: {}\n", statement, r.error().message());
    std::exit(1);
  }
}

// Returns -1 when the query fails. That is below the expected count, so RunService polls again,
// and RunOneStatement's final comparison rejects it.
int64_t Count(sql::Pool& pool, const std::string& table) {
  int64_t n = 0;
  if (auto err = pool.QueryRow("SELECT COUNT(*) FROM " + table, {}, {n})) return -1;
  return n;
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or a ')', so splitting starts
  // after the last ')'. Adding 2 skips that character and the space behind it.
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // The first token left is field 3 of the stat line, so i carries the kernel's own field numbers:
  // 14 is user time and 15 is system time.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks give 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/PID/status, in KiB.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The name must stand at the start of the line and include its colon. std::stol then skips the
    // padding and stops before the unit.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

// Both parts stay text, as the server returned them, so they can be compared directly with the
// position read back from the secondary.
struct BinlogEnd {
  std::string file;
  std::string pos;
};

// The statement returns four columns, of which only the file and the position are kept. A failed
// query ends the run.
BinlogEnd PrimaryEnd(sql::Pool& primary) {
  BinlogEnd end;
  std::string a, b;
  if (auto err = primary.QueryRow("SHOW MASTER STATUS", {}, {end.file, end.pos, a, b})) std::exit(1);
  return end;
}

// Call this before writing a backlog and while the service is down: the saved position marks where
// its next run begins, so only what is written afterwards is streamed.
void SavePositionAtPrimaryEnd(sql::Pool& primary, sql::Pool& secondary) {
  const auto [file, pos] = PrimaryEnd(primary);
  Exec(secondary,
       "CREATE TABLE IF NOT EXISTS velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos "
       "BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)");
  // The table holds a single row, id 1. The upsert lets every round overwrite the position that
  // the previous round left there.
  auto r = secondary.Execute(
      "INSERT INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, ?, ?) ON DUPLICATE KEY UPDATE "
      "log_file = VALUES(log_file), log_pos = VALUES(log_pos)",
      {file, static_cast<int64_t>(std::stoll(pos))});
  if (!r.ok()) std::exit(1);
}

// Inserts ids from up to from + rows - 1, each as its own statement, and returns only when all
// writers have finished. The ids must not be in the table yet, because a duplicate key ends the
// run.
void WriteBacklog(sql::Pool& primary, const std::string& table, int from, int rows) {
  // Several writers: the primary, not one client's round trips, should set the pace.
  std::vector<std::thread> writers;
  const int threads = 8;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it. Everything else is captured by reference, which
    // holds because the join below comes before the function returns.
    writers.emplace_back([&, t] {
      // Each writer steps by the thread count, so no two produce the same id. With from = 1 and
      // rows = 20, writer t = 2 inserts 3, 11 and 19.
      for (int i = from + t; i < from + rows; i += threads) {
        Exec(primary, fmt::format("INSERT INTO velmora.{} VALUES ({}, 'name {}', {}.5)", table, i, i, i));
      }
    });
  }
  for (auto& w : writers) w.join();
}

// Time and CPU cover only the span from the end of startup until the service has caught up; the
// memory figures are in KiB.
struct ServiceRun {
  double seconds;
  double cpu;
  long rssBefore;
  long rssAfter;
  long peak;  // VmHWM
};

// Runs the service until `caughtUp` says so; `applyMode` empty for the default.
ServiceRun RunServiceUntil(const std::function<bool()>& caughtUp, const std::string& workDir,
                           const std::string& applyMode = "") {
  auto env = testsupport::LocalPairEnvironment();
  if (!applyMode.empty()) env["BINLOG_SYNC_APPLY"] = applyMode;
  testsupport::ServiceProcess proc(BINLOG_SYNC_BINARY, workDir, env);
  // Waiting for this line keeps process start and connection setup out of the measured time.
  if (!proc.WaitForLine("Started streaming from", 60s)) {
    fmt::print(stderr, "service did not start\n");
    std::exit(1);
  }
  // Memory and CPU are sampled after startup, so the later difference in CPU time leaves out what
  // starting cost.
  long rssBefore = ResidentKiB(proc.pid());
  double cpuBefore = CpuSeconds(proc.pid());
  auto start = Clock::now();
  while (!caughtUp()) {
    // Without these two exits the loop would spin forever on a service that has died or stalled;
    // the limit is 30 minutes.
    if (Clock::now() - start > 1800s || !proc.running()) {
      fmt::print(stderr, "service did not catch up\n");
      std::exit(1);
    }
    // The polling interval bounds the precision: the measured time can exceed the real one by
    // about 20 ms plus one check.
    std::this_thread::sleep_for(20ms);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // These values come from /proc, so they must be read before the process is told to stop.
  ServiceRun run{seconds, CpuSeconds(proc.pid()) - cpuBefore, rssBefore, ResidentKiB(proc.pid()),
                 StatusKiB(proc.pid(), "VmHWM:")};
  proc.Signal(SIGTERM);
  // Gives the process time to end before the next run saves a new position and starts another
  // service.
  proc.WaitExit(30s);
  return run;
}

// The expected count is the total in the table, not the rows of one round, so callers with a
// growing table must pass a cumulative number.
ServiceRun RunService(sql::Pool& secondary, const std::string& table, int64_t expectRows, const std::string& workDir) {
  return RunServiceUntil([&] { return Count(secondary, "velmora." + table) >= expectRows; }, workDir);
}

// Peak memory while one statement of `rows` rows is applied.
ServiceRun RunOneStatement(sql::Pool& primary, sql::Pool& secondary, int64_t rows, const std::string& applyMode,
                           const std::string& workDir) {
  Exec(primary, "TRUNCATE TABLE velmora.bench_statement");
  Exec(secondary, "TRUNCATE TABLE velmora.bench_statement");
  // Saved after the primary's TRUNCATE, so that statement lies before the starting point and is
  // not streamed, and before the INSERT, which must be.
  SavePositionAtPrimaryEnd(primary, secondary);
  // The seq_1_to_N table yields the numbers 1 to N, so one statement, and hence one transaction,
  // carries all the rows.
  Exec(primary, fmt::format("INSERT INTO velmora.bench_statement SELECT seq, CONCAT('name ', seq), seq + 0.5 "
                            "FROM velmora.seq_1_to_{}",
                            rows));
  // Read after the INSERT and before the service starts, so it is a fixed target just behind the
  // statement.
  const BinlogEnd end = PrimaryEnd(primary);
  // The saved position, not a count: counting millions of rows would weigh on the secondary.
  auto atEnd = [&] {
    std::string file, pos;
    // A failed query counts as not there yet, and the next poll tries again.
    if (secondary.QueryRow("SELECT log_file, log_pos FROM velmora.binlog_position WHERE id = 1", {}, {file, pos})) {
      return false;
    }
    return file == end.file && pos == end.pos;
  };
  ServiceRun run = RunServiceUntil(atEnd, workDir, applyMode);
  // Reaching the position says nothing about the rows themselves, so they are counted once,
  // outside the timed span.
  if (Count(secondary, "velmora.bench_statement") != rows) {
    fmt::print(stderr, "{} rows expected on the secondary\n", rows);
    std::exit(1);
  }
  return run;
}

// Arguments start at index 2, behind the word that selected this mode. The order of the sizes
// matters, since the first one is the reference for every ratio.
int StatementMemory(int argc, char** argv, const std::string& workDir) {
  bool rowMode = false;
  std::vector<int64_t> sizes;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--row") {
      rowMode = true;
    } else {
      sizes.push_back(std::atoll(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {1000000, 5000000};
  auto primary = Open(testsupport::LocalPrimarySettings());
  auto secondary = Open(testsupport::LocalSecondarySettings());
  const char* ddl =
      "CREATE TABLE IF NOT EXISTS velmora.bench_statement (id INT PRIMARY KEY, name VARCHAR(40), amount "
      "DECIMAL(12,2))";
  Exec(*primary, ddl);
  Exec(*secondary, ddl);
  fmt::print("statement memory: one INSERT ... SELECT per run, peak resident memory (VmHWM) of the service\n");
  long first = 0;
  for (int64_t rows : sizes) {
    ServiceRun run = RunOneStatement(*primary, *secondary, rows, "transaction", workDir);
    // Zero marks that no run has happened yet, so the first size is compared with itself and
    // prints 1.00.
    if (first == 0) first = run.peak;
    fmt::print("  transaction, {:>9} rows: peak {:>8} KiB, {:6.1f} s ({:.0f} rows/s), against {} rows: {:.2f}\n",
               rows, run.peak, run.seconds, rows / run.seconds, sizes.front(),
               static_cast<double>(run.peak) / static_cast<double>(first));
  }
  // Here the transaction peak is divided by the row peak: 90000 KiB against 60000 KiB prints 1.50.
  if (rowMode) {
    ServiceRun run = RunOneStatement(*primary, *secondary, sizes.front(), "row", workDir);
    fmt::print("  row,         {:>9} rows: peak {:>8} KiB, {:6.1f} s; transaction against row: {:.2f}\n",
               sizes.front(), run.peak, run.seconds, static_cast<double>(first) / static_cast<double>(run.peak));
  }
  Exec(*primary, "DROP TABLE velmora.bench_statement");
  Exec(*secondary, "DROP TABLE velmora.bench_statement");
  return 0;
}

// Holds one session for the whole loop, so all statements go serially over one connection. Each
// row costs three round trips: a column lookup, the insert and a position update.
double RunBaseline(sql::Pool& secondary, const std::string& table, int rows) {
  auto session = secondary.Acquire();
  if (!session.ok()) std::exit(1);
  auto start = Clock::now();
  for (int i = 1; i <= rows; ++i) {
    std::string hash;
    // The hash is not used afterwards; the query counts only through the time it takes.
    auto err = session->QueryRow(
        "SELECT MD5(GROUP_CONCAT(CONCAT(COLUMN_NAME, ':', DATA_TYPE, ':', IS_NULLABLE) ORDER BY ORDINAL_POSITION)) "
        "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = '" + table + "'",
        {}, {hash});
    if (err) std::exit(1);
    auto r = session->Execute(fmt::format(
        "INSERT INTO `velmora`.`{}` (`id`, `name`, `amount`) VALUES ('{}', 'name {}', '{}.5')", table, i, i, i));
    if (!r.ok()) std::exit(1);
    r = session->Execute(fmt::format(
        "INSERT INTO binlog_position_baseline (id, log_file, log_pos) VALUES (1, 'mysql-bin.000001', {}) ON "
        "DUPLICATE KEY UPDATE log_file = VALUES(log_file), log_pos = VALUES(log_pos)",
        i));
    if (!r.ok()) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string workDir = std::filesystem::temp_directory_path() / fmt::format("apply-bench-{}", getpid());
  std::filesystem::create_directories(workDir);
  // This mode creates and drops its own table and returns before any setup of the rate benchmark.
  if (argc > 1 && std::string(argv[1]) == "statement") {
    const int status = StatementMemory(argc, argv, workDir);
    std::filesystem::remove_all(workDir);
    return status;
  }
  const int rows = argc > 1 ? std::atoi(argv[1]) : 5000;
  // Zero or a negative number skips the memory section at the end.
  const int memoryTransactions = argc > 2 ? std::atoi(argv[2]) : 25000;  // 4 events each
  auto primary = Open(testsupport::LocalPrimarySettings());
  auto secondary = Open(testsupport::LocalSecondarySettings());

  const char* ddl = "CREATE TABLE velmora.{} (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2))";
  // The CREATE statements below have no IF NOT EXISTS, so tables left by an earlier run must go
  // first.
  Exec(*primary, "DROP TABLE IF EXISTS velmora.bench_apply, velmora.bench_memory");
  Exec(*secondary, "DROP TABLE IF EXISTS velmora.bench_apply, velmora.bench_baseline, velmora.bench_memory");
  for (const char* t : {"bench_apply", "bench_memory"}) {
    Exec(*primary, fmt::format(fmt::runtime(ddl), t));
    Exec(*secondary, fmt::format(fmt::runtime(ddl), t));
  }
  Exec(*secondary, fmt::format(fmt::runtime(ddl), "bench_baseline"));
  Exec(*secondary,
       "CREATE TABLE IF NOT EXISTS velmora.binlog_position_baseline (id INT PRIMARY KEY, log_file VARCHAR(255), "
       "log_pos BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)");

  // Apply rate: a backlog of single-row transactions written while the
  // service is down, once per row-metadata setting of the primary.
  std::string metadataBefore;
  // Kept so that the primary's global setting can be put back at the end.
  if (primary->QueryRow("SELECT @@global.binlog_row_metadata", {}, {metadataBefore})) return 1;
  // Service and baseline alternate round by round, so that a noisy
  // neighbour weighs on both alike; the median ratio is the figure.
  const int rounds = 3;
  // Runs on across all rounds and both settings, because bench_apply is never emptied. With 5000
  // rows, the sixth round starts at id 25001 and waits for a count of 30000.
  int from = 1;
  for (const char* metadata : {"NO_LOG", "FULL"}) {
    Exec(*primary, fmt::format("SET GLOBAL binlog_row_metadata = {}", metadata));
    fmt::print("apply: {} single-row INSERT transactions per round, binlog_row_metadata={}\n", rows, metadata);
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
      // The baseline inserts ids 1 to rows every round, so leftovers would collide on the primary
      // key.
      Exec(*secondary, "TRUNCATE TABLE velmora.bench_baseline");
      SavePositionAtPrimaryEnd(*primary, *secondary);
      WriteBacklog(*primary, "bench_apply", from, rows);
      from += rows;
      ServiceRun service = RunService(*secondary, "bench_apply", from - 1, workDir);
      double baseline = RunBaseline(*secondary, "bench_baseline", rows);
      double serviceRate = rows / service.seconds;
      double baselineRate = rows / baseline;
      ratios.push_back(serviceRate / baselineRate);
      fmt::print("  round {}: service {:6.0f} rows/s ({:.2f} CPU s per 10,000 rows), baseline {:6.0f} rows/s, ratio {:.3f}\n",
                 round, serviceRate, service.cpu * 10000.0 / rows, baselineRate, serviceRate / baselineRate);
    }
    std::sort(ratios.begin(), ratios.end());
    // With three sorted ratios, index 3 / 2 = 1 is the middle one.
    fmt::print("  median ratio service/baseline: {:.3f}\n", ratios[ratios.size() / 2]);
  }

  // Memory over a long stream: 4 events per transaction (GTID, TABLE_MAP, WRITE_ROWS, XID).
  if (memoryTransactions > 0) {
    // Moves the starting point past the earlier backlogs, so this run streams only the
    // bench_memory rows.
    SavePositionAtPrimaryEnd(*primary, *secondary);
    WriteBacklog(*primary, "bench_memory", 1, memoryTransactions);
    ServiceRun memory = RunService(*secondary, "bench_memory", memoryTransactions, workDir);
    fmt::print("memory: {} events ({} transactions)\n", memoryTransactions * 4, memoryTransactions);
    fmt::print("  resident before {} KiB, after {} KiB ({:.0f} rows/s)\n", memory.rssBefore, memory.rssAfter,
               memoryTransactions / memory.seconds);
  }
  Exec(*primary, fmt::format("SET GLOBAL binlog_row_metadata = {}", metadataBefore));
  std::filesystem::remove_all(workDir);
  return 0;
}
