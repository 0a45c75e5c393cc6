// Compares one table of N rows held identically by two servers and prints,
// measured in the same run:
//   checksum  CHECKSUM TABLE on the primary, then on the secondary (warm)
//   verify    binlog-sync-verify --table on the same table (warm)
// with the ratio of verify to the two CHECKSUM TABLE times together, and the
// verifier's peak resident memory for a tenth of the rows and for all of
// them (flat memory gives about the same figure).
// Usage: verify_bench [rows]   (default 1000000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Role;
using testsupport::TestServer;

constexpr const char* kTable =
    "CREATE TABLE bench.t (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(10,2), created DATETIME, "
    "score DOUBLE, note TEXT NULL)";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

// Builds the table on one server from expressions over seq alone, so separate calls give both
// servers equal rows. With sql_log_bin off, nothing written here reaches the binlog, and the
// primary's fill can't arrive on the secondary a second time. Row 7 gets 'name 7', 0.07, 00:00:07
// on 2020-01-01 and seven n's; row 10 gets a NULL note.
void Fill(TestServer& server, int64_t rows) {
  server.Sql(fmt::format(
      "SET sql_log_bin = 0; DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; {}; "
      "INSERT INTO bench.t SELECT seq, CONCAT('name ', seq), seq / 100, TIMESTAMPADD(SECOND, seq, '2020-01-01'), "
      "seq / 7, IF(seq % 10 = 0, NULL, REPEAT('n', seq % 50)) FROM bench.seq_1_to_{}",
      kTable, rows));
}

// Times one CHECKSUM TABLE from sending the query to its last result row; opening the pool stays
// outside the clock.
double ChecksumSeconds(TestServer& server) {
  auto pool = server.OpenPool();
  auto start = Clock::now();
  auto rows = pool->Query("CHECKSUM TABLE bench.t");
  if (!rows.ok()) Die("checksum: " + rows.error().message());
  while (rows->Next()) {
  }
  return Seconds(start);
}

struct VerifyRun {
  double seconds = 0;
  long peakRssKiB = 0;
  // Stays -1 unless the process ended by itself, so 0 always means a completed, successful run.
  int exit = -1;
};

// Runs the verifier as a child process, so that its time includes process startup and its peak
// memory is counted apart from the benchmark's own.
VerifyRun RunVerifier(const TestServer& primary, const TestServer& secondary) {
  // These strings must stay alive and unchanged until execve, since argv and envp hold only
  // pointers into them.
  std::string primaryPassword = "BINLOG_SYNC_PRIMARY_PASSWORD=" + primary.password();
  std::string secondaryPassword = "BINLOG_SYNC_SECONDARY_PASSWORD=" + secondary.password();
  std::string primaryPort = std::to_string(primary.port());
  std::string secondaryPort = std::to_string(secondary.port());
  std::vector<const char*> argv{BINLOG_SYNC_VERIFY_BINARY, "--table", "bench.t", "--primary-port",
                                primaryPort.c_str(), "--secondary-port", secondaryPort.c_str(), nullptr};
  // This list replaces the whole environment: the child inherits no other variable, and the
  // passwords stay off its command line.
  std::vector<const char*> envp{primaryPassword.c_str(), secondaryPassword.c_str(), "TZ=UTC", nullptr};
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Drops the verifier's report so that it doesn't mix with the printed figures; stderr stays
    // open for its errors.
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    // Reached only when execve fails. _exit skips the parent's exit handlers and buffered output,
    // which the child holds copies of.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would give the largest peak among
  // all children waited for.
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait for the verifier");
  VerifyRun run;
  run.seconds = Seconds(start);
  run.peakRssKiB = usage.ru_maxrss;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Figures {
  double checksumPrimary, checksumSecondary;
  VerifyRun verify;
};

Figures Measure(TestServer& primary, TestServer& secondary, int64_t rows) {
  Fill(primary, rows);
  Fill(secondary, rows);
  // One pass each to warm the buffer pools, then the measured pass.
  (void)ChecksumSeconds(primary);
  (void)ChecksumSeconds(secondary);
  (void)RunVerifier(primary, secondary);
  // Braced initializers are evaluated left to right, so the three measurements run one after
  // another and don't compete for the machine.
  Figures f{ChecksumSeconds(primary), ChecksumSeconds(secondary), RunVerifier(primary, secondary)};
  if (f.verify.exit != 0) Die("the verifier found differences or failed: exit " + std::to_string(f.verify.exit));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  auto primary = TestServer::Start("verify-bench-primary", 3461, Role::kPrimary);
  auto secondary = TestServer::Start("verify-bench-secondary", 3462, Role::kSecondary);
  const Figures small = Measure(*primary, *secondary, rows / 10);
  const Figures full = Measure(*primary, *secondary, rows);
  // With checksums of 0.4 s and 0.6 s and a verify of 1.5 s, the ratios below print 1.50 and 2.50.
  const double baseline = full.checksumPrimary + full.checksumSecondary;
  std::printf("rows                              %lld\n", static_cast<long long>(rows));
  std::printf("CHECKSUM TABLE primary            %.3f s\n", full.checksumPrimary);
  std::printf("CHECKSUM TABLE secondary          %.3f s\n", full.checksumSecondary);
  std::printf("binlog-sync-verify                %.3f s\n", full.verify.seconds);
  std::printf("verify / (checksum p + s)         %.2f\n", full.verify.seconds / baseline);
  std::printf("verify / slower single checksum   %.2f\n",
              full.verify.seconds / std::max(full.checksumPrimary, full.checksumSecondary));
  std::printf("peak RSS, %lld rows               %ld KiB\n", static_cast<long long>(rows / 10),
              small.verify.peakRssKiB);
  std::printf("peak RSS, %lld rows              %ld KiB\n", static_cast<long long>(rows), full.verify.peakRssKiB);
  return 0;
}
