// The event loop on its own servers: health checks, signals, the deadline,
// heartbeats, table maps over a long run.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "binlog_sync/service/service.h"
#include "support/captured_log.h"
#include "support/server_pair.h"
#include "support/streaming_service.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::ServiceRun;
using testsupport::WaitUntil;

testsupport::ServerPairEnvironment& kServers =
    testsupport::AddServerPair("loop", 3370, 3371, testsupport::GeneralLog::kOff);

class EventLoop : public testsupport::ServiceFixture<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPools(*kServers.primary, *kServers.secondary));
    // A saved position at the primary's end: the service streams at once.
    testsupport::SavedPosition saved = testsupport::SavePositionAtPrimaryEnd(*kServers.primary, *kServers.secondary);
    file_ = saved.file;
    pos_ = saved.pos;
  }

  std::string file_;
  std::string pos_;
};

TEST_F(EventLoop, FailingHealthChecksAreLoggedAndStreamingGoesOn) {
  CapturedLog log;
  auto service = MakeService();
  service->healthPeriod = 300ms;
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));

  kServers.secondary->Stop();
  // An idle loop turns once per 2-second fetch, so checks come that often.
  auto failures = [&] { return log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: ").size(); };
  bool failed = log.WaitFor("[HEALTH CHECK] Failed: secondary DB ping failed: ", 30s);
  WaitUntil([&] { return failures() >= 2; }, 20s, 50ms);
  kServers.secondary->Restart();
  EXPECT_TRUE(failed);
  EXPECT_GE(failures(), 2u);
  for (const auto& line : log.Lines()) {
    if (line.msg.rfind("[HEALTH CHECK]", 0) == 0) {
      EXPECT_EQ(line.level, "ERROR");
    }
  }

  // Still streaming: a new row arrives once the secondary is back.
  kServers.primary->Sql(
      "CREATE TABLE velmora.after_outage (id INT PRIMARY KEY); INSERT INTO velmora.after_outage VALUES (7)");
  ASSERT_TRUE(log.WaitFor("[INSERT] velmora.after_outage", 30s));
  ASSERT_TRUE(log.WaitFor("[SUCCESS] 1 row(s) affected", 30s));

  ASSERT_NO_FATAL_FAILURE(run.Stop(10s));
  EXPECT_TRUE(log.Has("[mariadb-primary] Shutting down..."));
}

TEST_F(EventLoop, SignalOnAnIdlePrimaryStopsAtOnce) {
  CapturedLog log;
  auto service = MakeService();
  // The fetch would wait longer than the stop may take: the stop wakes it.
  service->fetchTimeout = 60s;
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));
  std::this_thread::sleep_for(500ms);  // in the fetch's wait by now
  ASSERT_NO_FATAL_FAILURE(run.Stop(10s, SIGINT));
  // With no event since the start, the stop saves where streaming began.
  auto saved = log.StartingWith("[INFO] Saved position: ");
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back().rfind("[INFO] Saved position: " + file_ + ":" + pos_ + " ", 0), 0u) << saved.back();
}

// Threads of this process with the name `name`.
size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A TCP port that accepts connections (the kernel completes them) and never
// says a word.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
  }
  ~SilentListener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

enum class Silence { kPausedServer, kSilentListener };

struct SilenceCase {
  const char* name;
  Silence kind;
};

class UnansweringSecondary : public EventLoop, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(UnansweringSecondary, OneHealthCheckAtATimeAndFailingLines) {
  CapturedLog log;
  auto service = MakeService();
  service->healthPeriod = 100ms;
  service->healthTimeout = 400ms;
  service->fetchTimeout = 50ms;
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));

  std::unique_ptr<SilentListener> listener;
  std::shared_ptr<sql::Pool> answering;
  if (GetParam().kind == Silence::kPausedServer) {
    kServers.secondary->Pause();
  } else {
    listener = std::make_unique<SilentListener>(3455);
    ASSERT_TRUE(listener->ok());
    sql::ConnectionSettings silent = secondarySettings_;
    silent.port = 3455;
    auto pool = sql::Pool::Open(silent);
    ASSERT_TRUE(pool.ok());
    answering = pool_->Replace(pool.value());
  }
  auto failures = [&] { return log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: ").size(); };
  size_t mostChecks = 0;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       (failures() < 6 || log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: no answer within 400 ms")
                              .empty()) &&
       std::chrono::steady_clock::now() < end;) {
    mostChecks = std::max(mostChecks, ThreadsNamed("health-check"));
    std::this_thread::sleep_for(10ms);
  }
  const size_t failed = failures();
  if (GetParam().kind == Silence::kPausedServer) {
    kServers.secondary->Resume();
  } else {
    pool_->Replace(answering);
  }
  EXPECT_GE(failed, 6u);
  EXPECT_TRUE(log.Has("[HEALTH CHECK] Failed: secondary DB ping failed: no answer within 400 ms"));
  EXPECT_LE(mostChecks, 1u) << "health checks piled up";
  EXPECT_GE(mostChecks, 1u) << "no health check was seen running";
  for (const auto& line : log.Lines()) {
    if (line.msg.rfind("[HEALTH CHECK]", 0) == 0) {
      EXPECT_EQ(line.level, "ERROR");
    }
  }

  // Once it answers again the stuck check ends and streaming goes on.
  WaitUntil([] { return ThreadsNamed("health-check") == 0; }, 30s, 10ms);
  const std::string table = std::string("velmora.after_silence_") + GetParam().name;
  kServers.primary->Sql("CREATE TABLE " + table + " (id INT PRIMARY KEY); INSERT INTO " + table + " VALUES (7)");
  ASSERT_TRUE(log.WaitFor("[INSERT] " + table.substr(0), 30s));
  ASSERT_TRUE(log.WaitFor("[SUCCESS] 1 row(s) affected", 30s));
  ASSERT_NO_FATAL_FAILURE(run.Stop(20s));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweringSecondary,
                         ::testing::Values(SilenceCase{"paused_server", Silence::kPausedServer},
                                           SilenceCase{"silent_listener", Silence::kSilentListener}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLoop, HeartbeatsOnAnIdleStreamDoNotMoveTheSavedPosition) {
  CapturedLog log;
  auto service = MakeService(200ms);
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));
  auto waitForHeartbeats = [&](uint64_t n) {
    WaitUntil([&] { return service->streamStats().heartbeats >= n && service->streamStats().queuedEvents == 0; });
    return service->streamStats().heartbeats >= n;
  };
  // The stream's opening events are handled by now.
  ASSERT_TRUE(waitForHeartbeats(2));
  const size_t savesBefore = log.StartingWith("[INFO] Saved position: ").size();
  ASSERT_TRUE(waitForHeartbeats(12));
  EXPECT_EQ(service->streamStats().reconnects, 0u);
  EXPECT_EQ(log.StartingWith("[INFO] Saved position: ").size(), savesBefore) << "heartbeats saved a position";
  EXPECT_EQ(kServers.secondary->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1"),
            file_ + ":" + pos_ + "\n");
  ASSERT_NO_FATAL_FAILURE(run.Stop(10s));
  auto saved = log.StartingWith("[INFO] Saved position: ");
  ASSERT_EQ(saved.size(), savesBefore + 1);
  EXPECT_EQ(saved.back().rfind("[INFO] Saved position: " + file_ + ":" + pos_ + " ", 0), 0u) << saved.back();
}

TEST_F(EventLoop, TableMapsOfFlushedTablesAreForgotten) {
  CapturedLog log;
  auto service = MakeService();
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));
  constexpr int kRounds = 30;
  std::string sql = "CREATE TABLE velmora.flushed (id INT PRIMARY KEY);";
  for (int i = 1; i <= kRounds; ++i) sql += "INSERT INTO velmora.flushed VALUES (" + std::to_string(i) + "); FLUSH TABLES;";
  kServers.primary->Sql(sql);
  WaitUntil([&] { return log.StartingWith("[INSERT] velmora.flushed").size() >= kRounds; }, 60s);
  WaitUntil([&] {
    return kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.flushed") == std::to_string(kRounds) + "\n";
  });
  EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*), SUM(id) FROM velmora.flushed"),
            std::to_string(kRounds) + "\t" + std::to_string(kRounds * (kRounds + 1) / 2) + "\n");
  EXPECT_EQ(service->handlers().tableMapCount(), 1u);
  EXPECT_EQ(service->streamStats().tableMapsCached, 1u);
  ASSERT_NO_FATAL_FAILURE(run.Stop(10s));
}

struct StatusFields {
  std::string position;
  int64_t lag = 0;
  int64_t rate = 0;
  int64_t queued = 0;
};

// The figures of a "[STATUS]" line; nullopt when the line has another form.
std::optional<StatusFields> ParseStatus(const std::string& line) {
  static const std::regex form(
      R"(^\[STATUS\] position (\S+:\d+)(?: \(GTID [0-9,-]+\))?, lag (\d+) s, (\d+) rows/s, (\d+) events queued$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  return StatusFields{m[1], std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
}

TEST_F(EventLoop, StatusLinesTellPositionLagRateAndQueue) {
  CapturedLog log;
  auto service = MakeService();
  service->statusPeriod = 300ms;
  service->fetchTimeout = 50ms;
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));
  auto statusLines = [&] { return log.StartingWith("[STATUS] "); };

  // Idle at the start: the loaded position, caught up.
  ASSERT_TRUE(WaitUntil([&] { return !statusLines().empty(); }));
  auto idle = ParseStatus(statusLines().front());
  ASSERT_TRUE(idle) << statusLines().front();
  EXPECT_EQ(idle->position, file_ + ":" + pos_);
  EXPECT_EQ(idle->lag, 0);
  EXPECT_EQ(idle->rate, 0);
  EXPECT_EQ(idle->queued, 0);
  EXPECT_EQ(log.LevelOf("[STATUS] "), "INFO");

  // Transactions stamped 100 s in the past, each slowed on the secondary, so
  // that the later ones wait in the queue while the first are applied.
  constexpr int kRows = 8;
  kServers.primary->Sql("CREATE TABLE velmora.lagged (id INT PRIMARY KEY)");
  ASSERT_TRUE(
      WaitUntil([&] { return kServers.secondary->Sql("SHOW TABLES FROM velmora LIKE 'lagged'") == "lagged\n"; }));
  kServers.secondary->Sql(
      "CREATE TRIGGER velmora.lagged_slow BEFORE INSERT ON velmora.lagged FOR EACH ROW SET @s = SLEEP(0.4)");
  std::string inserts = "SET timestamp = UNIX_TIMESTAMP() - 100;";
  for (int i = 1; i <= kRows; ++i) inserts += "INSERT INTO velmora.lagged VALUES (" + std::to_string(i) + ");";
  const size_t before = statusLines().size();
  kServers.primary->Sql(inserts);
  ASSERT_TRUE(WaitUntil(
      [&] { return kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.lagged") == std::to_string(kRows) + "\n"; }));
  const size_t caughtUpAt = statusLines().size();
  ASSERT_TRUE(WaitUntil([&] { return statusLines().size() > caughtUpAt + 1; }));
  std::vector<std::string> lines = statusLines();
  const std::string saved =
      kServers.secondary->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1");

  bool sawLag = false;
  int64_t rateSeen = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    auto f = ParseStatus(lines[i]);
    ASSERT_TRUE(f) << lines[i];
    if (f->queued > 0) {
      EXPECT_GE(f->lag, 100) << lines[i];
      EXPECT_LT(f->lag, 200) << lines[i];
      sawLag = true;
    } else {
      EXPECT_EQ(f->lag, 0) << lines[i];
    }
    rateSeen = std::max(rateSeen, f->rate);
  }
  EXPECT_TRUE(sawLag) << testing::PrintToString(lines);
  EXPECT_GT(rateSeen, 0) << testing::PrintToString(lines);
  // Once caught up: the position saved at the last commit, nothing behind.
  auto last = ParseStatus(lines.back());
  EXPECT_EQ(last->position + "\n", saved);
  EXPECT_EQ(last->lag, 0);
  EXPECT_EQ(last->queued, 0);
  EXPECT_EQ(last->rate, 0);

  ASSERT_NO_FATAL_FAILURE(run.Stop(10s));
}

// The primary's binlog_row_metadata for one test, then as it was.
class PrimaryRowMetadata {
 public:
  explicit PrimaryRowMetadata(const std::string& setting)
      : before_(kServers.primary->Sql("SELECT @@global.binlog_row_metadata")) {
    before_.pop_back();
    kServers.primary->Sql("SET GLOBAL binlog_row_metadata = " + setting);
  }
  ~PrimaryRowMetadata() { kServers.primary->Sql("SET GLOBAL binlog_row_metadata = " + before_); }
  PrimaryRowMetadata(const PrimaryRowMetadata&) = delete;
  PrimaryRowMetadata& operator=(const PrimaryRowMetadata&) = delete;

 private:
  std::string before_;
};

// What holds the row up on the secondary when the stop comes.
enum class Hold {
  kSecondaryDown,  // away: the stop ends the reconnect waits
  kTableLocked,    // LOCK TABLES ... WRITE by another session: the stop cuts the blocked statement short
};

struct StopCase {
  const char* name;
  Hold hold;
  ApplyMode mode;
  const char* change;  // on the primary, of the table named by {}
  // How the statement held up begins on the secondary; null: as the change.
  const char* held = nullptr;
};

constexpr const char* kRowsChange = "INSERT INTO {} VALUES (1, 'a'), (2, 'b'), (3, 'c')";
constexpr const char* kStatementChange = "ALTER TABLE {} ADD w INT";
// Rows enough for one LOAD DATA in transaction mode.
constexpr const char* kLoadedChange = "INSERT INTO {} SELECT seq, 'x' FROM velmora.seq_1_to_100";

class StopWhileARowIsHeldUp : public EventLoop, public ::testing::WithParamInterface<StopCase> {};

// The stop ends at once (within a second of grace for a statement under
// way), the row or statement event under way is neither applied nor counted
// as failed, nothing of it runs on the secondary afterwards, and the
// position stays before it, so the next start applies it exactly once (the
// table has no key: a row applied twice would show).
TEST_P(StopWhileARowIsHeldUp, KeepsTheRowForTheRestartExactlyOnce) {
  const StopCase& c = GetParam();
  // With the column names in the table map the row needs no catalogue read
  // of the secondary, which may be away, before its statement is tried.
  PrimaryRowMetadata metadata("FULL");
  CapturedLog log;
  applyMode_ = c.mode;
  auto service = MakeService();
  // Far longer than the test may take: only the stop ends it.
  service->handlers().executor().reconnectStep = 120s;
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));
  const std::string name = std::string("held_") + c.name;
  const std::string table = "velmora." + name;
  kServers.primary->Sql("CREATE TABLE " + table + " (id INT, v VARCHAR(20))");
  ASSERT_TRUE(WaitUntil(
      [&] { return kServers.secondary->Sql("SHOW TABLES FROM velmora LIKE '" + name + "'") == name + "\n"; }));
  auto positionRow = [&] {
    return kServers.secondary->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1");
  };
  const std::string savedBefore = positionRow();
  const std::string change = fmt::format(fmt::runtime(c.change), table);
  const std::string held = c.held ? c.held : change.substr(0, change.find(' ', 7));
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + held + "%" +
                              name + "%' AND ID <> CONNECTION_ID()";
  // Its columns and rows.
  const std::string digest =
      "SELECT (SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = '" +
      name + "'), COUNT(*), MD5(GROUP_CONCAT(id, v ORDER BY id)) FROM " + table;
  const std::string before = kServers.secondary->Sql(digest);

  std::optional<sql::Session> locker;
  if (c.hold == Hold::kSecondaryDown) {
    kServers.secondary->Stop();
  } else {
    auto session = kServers.secondary->OpenPool()->Acquire();
    ASSERT_TRUE(session.ok());
    locker.emplace(std::move(session).value());
    ASSERT_TRUE(locker->Execute("LOCK TABLES " + table + " WRITE").ok());
  }
  kServers.primary->Sql(change);
  if (c.hold == Hold::kSecondaryDown) {
    ASSERT_TRUE(log.WaitFor("[RECONNECT] Reconnection attempt 1/5 failed: ", 60s));
    // Back before the stop: a position saved at the stop would now be written.
    kServers.secondary->Restart();
  } else {
    ASSERT_TRUE(WaitUntil([&] { return kServers.secondary->Sql(waiting) == "1\n"; }));
  }
  auto asked = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(run.Stop(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  if (c.mode == ApplyMode::kRow) {
    EXPECT_THAT(log.StartingWith("[mariadb-primary] Stopped while an event was being applied; the position stays at "),
                testing::SizeIs(1));
  }
  EXPECT_THAT(log.StartingWith("[FAILURE]"), testing::IsEmpty());
  EXPECT_THAT(log.StartingWith("[ERROR]"), testing::IsEmpty());
  EXPECT_THAT(log.StartingWith("[GROUP]"), testing::IsEmpty());
  EXPECT_EQ(positionRow(), savedBefore);
  if (locker) {
    // The stop ended its statement on the secondary: nothing of it runs now.
    EXPECT_EQ(kServers.secondary->Sql(waiting), "0\n");
    ASSERT_TRUE(locker->Execute("UNLOCK TABLES").ok());
    locker.reset();
  }
  EXPECT_EQ(kServers.secondary->Sql(digest), before);

  log.Clear();
  auto restarted = MakeService();
  ServiceRun rerun(*restarted, signals_);
  const std::string expected = kServers.primary->Sql(digest);
  EXPECT_TRUE(WaitUntil([&] { return kServers.secondary->Sql(digest) == expected; }))
      << kServers.secondary->Sql(digest);
  ASSERT_NO_FATAL_FAILURE(rerun.Stop(10s));
  EXPECT_EQ(kServers.secondary->Sql(digest), expected);
  // The statement ran once: never a duplicate column.
  EXPECT_THAT(log.StartingWith("[ERROR] Query failed: Error 1060"), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StopWhileARowIsHeldUp,
                         ::testing::Values(
                             StopCase{"secondary_down_rows", Hold::kSecondaryDown, ApplyMode::kRow, kRowsChange},
                             StopCase{"table_locked_rows", Hold::kTableLocked, ApplyMode::kRow, kRowsChange},
                             StopCase{"table_locked_transactions", Hold::kTableLocked, ApplyMode::kTransaction,
                                      kRowsChange},
                             StopCase{"table_locked_loaded_transactions", Hold::kTableLocked,
                                      ApplyMode::kTransaction, kLoadedChange, "LOAD DATA"},
                             StopCase{"table_locked_statement_rows", Hold::kTableLocked, ApplyMode::kRow,
                                      kStatementChange},
                             StopCase{"table_locked_statement_transactions", Hold::kTableLocked,
                                      ApplyMode::kTransaction, kStatementChange}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OutageCase {
  const char* name;
  const char* metadata;  // the primary's binlog_row_metadata
  ApplyMode mode;
  bool createdInOutage = false;  // the table's CREATE TABLE is written while the secondary is away too
};

class RowsDuringAnOutage : public EventLoop, public ::testing::WithParamInterface<OutageCase> {};

// Without the column names in the table map, a rows event needs the
// secondary's catalogue before its statements: those reads wait out a short
// outage as the statements do, and every row arrives once it is back.
TEST_P(RowsDuringAnOutage, ArriveOnceTheSecondaryIsBack) {
  PrimaryRowMetadata metadata(GetParam().metadata);
  CapturedLog log;
  applyMode_ = GetParam().mode;
  auto service = MakeService();
  ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));
  const std::string name = std::string("away_") + GetParam().name;
  const std::string table = "velmora." + name;
  // Unsigned: only the catalogue tells how to read a value past INT's range.
  const std::string create = "CREATE TABLE " + table + " (id INT PRIMARY KEY, v VARCHAR(20), n INT UNSIGNED)";
  if (GetParam().createdInOutage) {
    kServers.secondary->Stop();
    kServers.primary->Sql(create);
  } else {
    kServers.primary->Sql(create);
    ASSERT_TRUE(WaitUntil(
        [&] { return kServers.secondary->Sql("SHOW TABLES FROM velmora LIKE '" + name + "'") == name + "\n"; }));
    kServers.secondary->Stop();
  }
  kServers.primary->Sql("INSERT INTO " + table + " VALUES (1, 'a', 4000000000), (2, 'b', 1), (3, 'c', 2);" +
                        "UPDATE " + table + " SET v = 'bb', n = 4294967295 WHERE id = 2;" +
                        "DELETE FROM " + table + " WHERE id = 3;" +
                        "INSERT INTO " + table + " VALUES (4, 'd', 3)");
  EXPECT_TRUE(log.WaitFor("[RECONNECT] Reconnection attempt 1/5 failed: ", 60s));
  kServers.secondary->Restart();

  const std::string digest = "SELECT CONCAT(COUNT(*), ':', MD5(GROUP_CONCAT(id, v, n ORDER BY id))) FROM " + table;
  const std::string expected = kServers.primary->Sql(digest);
  // A table not there (yet) is an error, not a digest.
  auto probe = kServers.secondary->OpenPool();
  std::string got;
  EXPECT_TRUE(WaitUntil([&] { return !probe->QueryRow(digest, {}, {got}) && got + "\n" == expected; }, 60s))
      << got;
  EXPECT_THAT(log.StartingWith("[FAILURE]"), testing::IsEmpty());
  EXPECT_THAT(log.StartingWith("[ERROR] Failed to fetch columns"), testing::IsEmpty());
  EXPECT_THAT(log.StartingWith("[ERROR] Query failed"), testing::IsEmpty());
  ASSERT_NO_FATAL_FAILURE(run.Stop(20s));
}

INSTANTIATE_TEST_SUITE_P(Cases, RowsDuringAnOutage,
                         ::testing::Values(OutageCase{"no_log_rows", "NO_LOG", ApplyMode::kRow},
                                           OutageCase{"minimal_rows", "MINIMAL", ApplyMode::kRow},
                                           OutageCase{"no_log_transactions", "NO_LOG", ApplyMode::kTransaction},
                                           OutageCase{"minimal_transactions", "MINIMAL", ApplyMode::kTransaction},
                                           OutageCase{"created_rows", "NO_LOG", ApplyMode::kRow, true},
                                           OutageCase{"created_transactions", "NO_LOG", ApplyMode::kTransaction,
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace binlog_sync
