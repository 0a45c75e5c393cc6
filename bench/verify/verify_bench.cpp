// Compares one table of N rows held identically by two servers and prints,
// measured in the same run:
//   checksum  CHECKSUM TABLE on the primary, then on the secondary (warm)
//   both      CHECKSUM TABLE on both servers at the same time, the wall time
//   verify    binlog-sync-verify --table on the same table (warm)
// Rounds of "both" and "verify" alternate, so that both see the same load;
// each figure is the median of its rounds. The verifier reads both servers
// at once, so its fair baseline is "both". Also the verifier's peak
// resident memory for a tenth of the rows and for all of them (flat memory
// gives about the same figure).
// Usage: verify_bench [rows] [rounds] [other-verifier]   (defaults 1000000, 5)
// With another verifier binary (an earlier build, say), its rounds run in
// the same alternation and its figures are printed alongside.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

void Fill(TestServer& server, int64_t rows) {
  server.Sql(fmt::format(
      "SET sql_log_bin = 0; DROP DATABASE IF EXISTS bench; CREATE DATABASE bench; {}; "
      "INSERT INTO bench.t SELECT seq, CONCAT('name ', seq), seq / 100, TIMESTAMPADD(SECOND, seq, '2020-01-01'), "
      "seq / 7, IF(seq % 10 = 0, NULL, REPEAT('n', seq % 50)) FROM bench.seq_1_to_{}",
      kTable, rows));
}

double ChecksumSeconds(TestServer& server) {
  auto pool = server.OpenPool();
  auto start = Clock::now();
  auto rows = pool->Query("CHECKSUM TABLE bench.t");
  if (!rows.ok()) Die("checksum: " + rows.error().message());
  while (rows->Next()) {
  }
  return Seconds(start);
}

// CHECKSUM TABLE on both servers at once, each on its own thread.
double ConcurrentChecksumSeconds(TestServer& primary, TestServer& secondary) {
  auto start = Clock::now();
  std::thread onSecondary([&] { (void)ChecksumSeconds(secondary); });
  (void)ChecksumSeconds(primary);
  onSecondary.join();
  return Seconds(start);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct VerifyRun {
  double seconds = 0;
  long peakRssKiB = 0;
  int exit = -1;
};

VerifyRun RunVerifier(const char* binary, const TestServer& primary, const TestServer& secondary) {
  std::string primaryPassword = "BINLOG_SYNC_PRIMARY_PASSWORD=" + primary.password();
  std::string secondaryPassword = "BINLOG_SYNC_SECONDARY_PASSWORD=" + secondary.password();
  std::string primaryPort = std::to_string(primary.port());
  std::string secondaryPort = std::to_string(secondary.port());
  std::vector<const char*> argv{binary, "--table", "bench.t", "--primary-port",
                                primaryPort.c_str(), "--secondary-port", secondaryPort.c_str(), nullptr};
  std::vector<const char*> envp{primaryPassword.c_str(), secondaryPassword.c_str(), "TZ=UTC", nullptr};
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait for the verifier");
  VerifyRun run;
  run.seconds = Seconds(start);
  run.peakRssKiB = usage.ru_maxrss;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

struct Figures {
  double checksumPrimary, checksumSecondary;
  double checksumBoth;  // median wall time of both at once
  double verifySeconds;  // median
  long peakRssKiB;  // largest of the rounds
  double otherSeconds;  // median, when another verifier is given
};

VerifyRun VerifyOrDie(const char* binary, const TestServer& primary, const TestServer& secondary) {
  VerifyRun run = RunVerifier(binary, primary, secondary);
  if (run.exit != 0) Die("the verifier found differences or failed: exit " + std::to_string(run.exit));
  return run;
}

Figures Measure(TestServer& primary, TestServer& secondary, int64_t rows, int rounds, const char* other) {
  Fill(primary, rows);
  Fill(secondary, rows);
  // One pass each to warm the buffer pools, then the measured passes.
  (void)ChecksumSeconds(primary);
  (void)ChecksumSeconds(secondary);
  (void)VerifyOrDie(BINLOG_SYNC_VERIFY_BINARY, primary, secondary);
  if (other) (void)VerifyOrDie(other, primary, secondary);
  Figures f{};
  f.checksumPrimary = ChecksumSeconds(primary);
  f.checksumSecondary = ChecksumSeconds(secondary);
  std::vector<double> both, verify, others;
  for (int round = 0; round < rounds; ++round) {
    both.push_back(ConcurrentChecksumSeconds(primary, secondary));
    const VerifyRun run = VerifyOrDie(BINLOG_SYNC_VERIFY_BINARY, primary, secondary);
    verify.push_back(run.seconds);
    f.peakRssKiB = std::max(f.peakRssKiB, run.peakRssKiB);
    if (other) others.push_back(VerifyOrDie(other, primary, secondary).seconds);
  }
  f.otherSeconds = others.empty() ? 0 : Median(others);
  f.checksumBoth = Median(both);
  f.verifySeconds = Median(verify);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const char* other = argc > 3 ? argv[3] : nullptr;
  auto primary = TestServer::Start("verify-bench-primary", 3461, Role::kPrimary);
  auto secondary = TestServer::Start("verify-bench-secondary", 3462, Role::kSecondary);
  const Figures small = Measure(*primary, *secondary, rows / 10, 1, nullptr);
  const Figures full = Measure(*primary, *secondary, rows, rounds, other);
  const double baseline = full.checksumPrimary + full.checksumSecondary;
  std::printf("rows                              %lld\n", static_cast<long long>(rows));
  std::printf("CHECKSUM TABLE primary            %.3f s\n", full.checksumPrimary);
  std::printf("CHECKSUM TABLE secondary          %.3f s\n", full.checksumSecondary);
  std::printf("CHECKSUM TABLE both at once       %.3f s  (median of %d)\n", full.checksumBoth, rounds);
  std::printf("binlog-sync-verify                %.3f s  (median of %d)\n", full.verifySeconds, rounds);
  std::printf("verify / (checksum p + s)         %.2f\n", full.verifySeconds / baseline);
  std::printf("verify / slower single checksum   %.2f\n",
              full.verifySeconds / std::max(full.checksumPrimary, full.checksumSecondary));
  std::printf("verify / checksums at once        %.2f\n", full.verifySeconds / full.checksumBoth);
  if (other) {
    std::printf("other verifier                    %.3f s  (median of %d, %s)\n", full.otherSeconds, rounds, other);
    std::printf("other / checksums at once         %.2f\n", full.otherSeconds / full.checksumBoth);
  }
  std::printf("peak RSS, %lld rows               %ld KiB\n", static_cast<long long>(rows / 10),
              small.peakRssKiB);
  std::printf("peak RSS, %lld rows              %ld KiB\n", static_cast<long long>(rows), full.peakRssKiB);
  return 0;
}
