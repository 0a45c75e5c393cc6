// Streams one pre-written binlog from a real primary three ways and prints
// events/s, MB/s and CPU seconds for each:
//   transport  Connector/C's fetch alone, nothing decoded
//   client     BinlogClient: StartStreaming + FetchEvent, decoded
//   mariadb-binlog --read-from-remote-server to /dev/null
// and, to show where the client's time goes, fetch and decode in one thread
// without the queue.
// Usage: binlog_client_bench [transactions=500000] [rounds=3]
// BINLOG_CLIENT_BENCH_SAVE=path also writes the raw events to that file.

#include <mysql.h>
#include <mariadb_rpl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/binlogclient/binlog_client.h"
#include "platform/binlogclient/decoder.h"
#include "support/test_servers.h"

// POSIX leaves this declaration to the program. MariadbBinlog copies the array so that the child
// keeps the parent's variables next to the added password.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A run fills in events and bytes only. Measure sets both times afterwards, so whatever a run puts
// there is overwritten.
struct Figures {
  uint64_t events = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  double cpuSeconds = 0;
};

// Sums user and system time, e.g. 2 s and 500000 µs give 2.5. RUSAGE_SELF covers all threads of
// this process, while RUSAGE_CHILDREN counts a child only once it has ended and been waited for.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Times `run` in wall-clock and CPU seconds of `who` (this process or its children).
template <typename F>
Figures Measure(int who, F&& run) {
  // The counters run from the start of the process, so a run's CPU time is the difference between
  // two readings.
  double cpu0 = CpuSeconds(who);
  auto t0 = Clock::now();
  Figures f = run();
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpuSeconds = CpuSeconds(who) - cpu0;
  return f;
}

// Megabytes are decimal (1e6 bytes). 2,000,000 events in 4 s print as 0.500 M events/s.
void Print(const char* name, const Figures& f) {
  std::printf("%-16s %9llu events %8.1f MB %7.3f s %8.3f M events/s %8.1f MB/s %7.3f CPU s\n", name,
              static_cast<unsigned long long>(f.events), f.bytes / 1e6, f.seconds, f.events / f.seconds / 1e6,
              f.bytes / 1e6 / f.seconds, f.cpuSeconds);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "binlog_client_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Binlog {
  std::string file;
  // Transport and Client both stop at the event that carries this position. They compare for
  // equality, so it has to be the exact end of an event.
  uint32_t end = 0;  // log position of the last event
};

// Connector/C's fetch of the whole file; `each` sees every event's bytes
// after the OK byte.
template <typename Each>
Figures Transport(const testsupport::TestServer& server, const Binlog& binlog, Each&& each) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "127.0.0.1", "root", server.password().c_str(), nullptr, server.port(), nullptr, 0)) {
    Die(mysql_error(m));
  }
  // Must come before the stream is opened: the primary reads these session variables when it
  // starts sending and shapes the events by them.
  if (mysql_query(m, "SET @master_binlog_checksum=@@global.binlog_checksum, @mariadb_slave_capability=4")) {
    Die(mysql_error(m));
  }
  MARIADB_RPL* rpl = mariadb_rpl_init(m);
  // Differs from the id in Client, because a primary drops an existing dump connection when
  // another replica asks with the same id.
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_SERVER_ID, 300u);
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_FILENAME, binlog.file.c_str(), binlog.file.size());
  // The option call is variadic and nothing converts its arguments, so the suffixes matter: the
  // start offset is read as unsigned long, the id and flags as unsigned int. Offset 4 is the first
  // event, just past the magic bytes of a binlog file.
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_START, 4UL);
  // Without the non-blocking flag the primary doesn't end the stream when it runs out of events,
  // so the loop below has to find the end by position.
  mariadb_rpl_optionsv(rpl, MARIADB_RPL_FLAGS, 0u);
  if (mariadb_rpl_open(rpl)) Die(mysql_error(m));
  Figures f;
  MARIADB_RPL_EVENT* ev = nullptr;
  for (;;) {
    // Handing back the previous event lets the library reuse its memory. The bytes passed to
    // `each` are therefore valid only during that call, and one free after the loop is enough.
    ev = mariadb_rpl_fetch(rpl, ev);
    if (!ev) Die(std::string("transport: ") + mysql_error(m));
    ++f.events;
    // The raw packet starts with the OK byte, which isn't part of the event: a packet of 101 bytes
    // counts as 100.
    f.bytes += ev->raw_data_size - 1;
    each(std::span<const uint8_t>(ev->raw_data + 1, ev->raw_data_size - 1));
    // With an end of 1200, the event whose header gives 1200 as the next position is the last one
    // counted.
    if (ev->next_event_pos == binlog.end) break;
  }
  mariadb_free_rpl_event(ev);
  mariadb_rpl_close(rpl);
  mysql_close(m);
  return f;
}

Figures Client(const testsupport::TestServer& server, const Binlog& binlog) {
  binlog::BinlogClientSettings s;
  s.serverId = 301;
  s.port = server.port();
  s.user = "root";
  s.password = server.password();
  auto client = binlog::BinlogClient::Create(s);
  if (!client.ok()) Die(client.error().message());
  auto stream = (*client)->StartStreaming(binlog.file, 4);
  if (!stream.ok()) Die(stream.error().message());
  Figures f;
  for (;;) {
    // The deadline is renewed for each event, so the ten seconds limit one wait and not the whole
    // run, however long the file is.
    auto ev = (*stream)->FetchEvent(Clock::now() + std::chrono::seconds(10));
    if (!ev.ok()) Die("client: " + ev.error().message());
    ++f.events;
    f.bytes += ev->header.eventSize;
    if (ev->header.logPos == binlog.end) break;
  }
  return f;
}

// Only the time is measured here. The counts come from `transport`, so a transport run over the
// same binlog has to come first.
Figures MariadbBinlog(const testsupport::TestServer& server, const Binlog& binlog, const Figures& transport) {
  std::string port = "--port=" + std::to_string(server.port());
  std::vector<std::string> args = {"mariadb-binlog",  "--no-defaults", "--read-from-remote-server",
                                   "--host=127.0.0.1", port,            "--user=root",
                                   binlog.file};
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn. The
  // list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The password goes through the environment, never the command line.
  std::vector<std::string> envStrings = {"MYSQL_PWD=" + server.password()};
  // The inherited variables follow the password, so where MYSQL_PWD is already set, a lookup that
  // takes the first match finds the one added here.
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected. The tool still formats its whole output, but no terminal or
  // disk slows it, and its error messages stay visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "mariadb-binlog", &actions, nullptr, argv.data(), envp.data()) != 0) {
    Die("cannot run mariadb-binlog");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Besides ending the timed span, this wait is what adds the child's CPU time to RUSAGE_CHILDREN.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("mariadb-binlog failed");
  // It reads the same file, the same events as the transport.
  Figures f;
  f.events = transport.events;
  f.bytes = transport.bytes;
  return f;
}

Binlog WriteBinlog(const testsupport::TestServer& server, long transactions) {
  // Starts a new binlog file, so the measured one holds this workload and not what the server
  // logged while starting.
  server.Sql("FLUSH BINARY LOGS");
  server.Sql(
      "CREATE TABLE velmora.bench (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2), created DATETIME);\n"
      "DELIMITER //\n"
      "CREATE PROCEDURE velmora.fill(n INT) BEGIN DECLARE i INT DEFAULT 1; WHILE i <= n DO "
      "INSERT INTO velmora.bench VALUES (i, CONCAT('name-', i), i / 100, '2024-01-02 03:04:05'); "
      "SET i = i + 1; END WHILE; END//\n"
      "DELIMITER ;\n");
  auto t0 = Clock::now();
  // The loop runs inside the server, which saves a client round trip per row.
  server.Sql("CALL velmora.fill(" + std::to_string(transactions) + ")");
  std::printf("wrote %ld single-row INSERT transactions in %.1f s\n", transactions,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::string status = server.Sql("SHOW MASTER STATUS");
  // The first two columns are file and position. For "mariadb-bin.000002", a tab, "1234" and
  // another tab, the tabs are at 18 and 23, so the position is the 4 characters from 19.
  auto tab1 = status.find('\t');
  auto tab2 = status.find('\t', tab1 + 1);
  Binlog b{status.substr(0, tab1), static_cast<uint32_t>(std::stoul(status.substr(tab1 + 1, tab2 - tab1 - 1)))};
  server.Sql("FLUSH BINARY LOGS");  // the measured file is complete
  return b;
}

// Writes the raw events one after another to `path`, for profiling the
// decoder apart from the network.
void SaveEvents(const testsupport::TestServer& server, const Binlog& binlog, const char* path) {
  FILE* out = std::fopen(path, "wb");
  if (!out) Die(std::string("cannot write ") + path);
  // Nothing separates the events in the file. A reader finds the next one through the size field
  // in each event header.
  Transport(server, binlog, [&](std::span<const uint8_t> bytes) { std::fwrite(bytes.data(), 1, bytes.size(), out); });
  std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const char* saveTo = std::getenv("BINLOG_CLIENT_BENCH_SAVE");
  long transactions = argc > 1 ? std::atol(argv[1]) : 500000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Relaxed flushing speeds up the writing, which isn't part of the measurement. The 1 GiB file
  // size keeps a workload below it in one binlog file, the only one the runs read.
  auto server = testsupport::TestServer::Start(
      "bc-bench", 3344, testsupport::Role::kPrimary,
      {"--binlog-row-metadata=FULL", "--innodb-flush-log-at-trx-commit=0", "--sync-binlog=0",
       "--max-binlog-size=1073741824"});
  Binlog binlog = WriteBinlog(*server, transactions);
  std::printf("binlog %s, %u bytes; primary on 127.0.0.1:%u (binlog_row_metadata=FULL, CRC32)\n",
              binlog.file.c_str(), binlog.end, server->port());
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    Figures a = Measure(RUSAGE_SELF, [&] { return Transport(*server, binlog, [](std::span<const uint8_t>) {}); });
    Print("transport", a);
    // Done once and outside Measure, so the extra pass over the stream enters no figure.
    if (round == 1 && saveTo) SaveEvents(*server, binlog, saveTo);
    // Where the client's time goes: the same fetch with decoding, in one thread.
    binlog::EventDecoder decoder;
    // One decoder takes the whole stream in order, since row events refer to table maps sent
    // before them.
    Figures d = Measure(RUSAGE_SELF, [&] {
      return Transport(*server, binlog, [&](std::span<const uint8_t> bytes) {
        if (!decoder.Decode(bytes, "bench").ok()) Die("decode failed");
      });
    });
    Print("fetch+decode", d);
    Figures b = Measure(RUSAGE_SELF, [&] { return Client(*server, binlog); });
    Print("client", b);
    Figures c = Measure(RUSAGE_CHILDREN, [&] { return MariadbBinlog(*server, binlog, a); });
    Print("mariadb-binlog", c);
    // 0.80 means the client delivers events at 80% of the bare fetch rate of the same round.
    std::printf("client/transport events/s ratio: %.2f\n", (b.events / b.seconds) / (a.events / a.seconds));
  }
  return 0;
}
