// The event loop on its own servers: health checks, signals, the deadline,
// heartbeats, table maps over a long run.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>

#include "binlog_sync/captured_log.h"
#include "binlog_sync/service.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::Role;
using testsupport::TestServer;

// Runs the binlog sync service between two real servers and judges its loop from outside, by its
// log lines, its stream counters and SQL on both sides. A test starts the service on a thread of
// its own, waits for the line that streaming has begun, disturbs a server or writes rows, then
// delivers a signal through the hub and joins the future. SetUp stores the primary's current end
// as the saved position, so a run does not replay what earlier tests wrote. The servers live as
// long as the suite, so tests that create tables use names of their own.
class EventLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointers own the servers until TearDownTestSuite. The parameterized suite below
    // inherits both functions and so starts its own pair on the same ports, after the first pair
    // is gone.
    primary_ = TestServer::Start("loop-primary", 3370, Role::kPrimary).release();
    secondary_ = TestServer::Start("loop-secondary", 3371, Role::kSecondary).release();
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete secondary_;
  }

  void SetUp() override {
    secondarySettings_ = secondary_->Settings("velmora");
    // The service is given this PoolRef itself, so a test can swap the pool inside it while the
    // service runs.
    pool_ = std::make_unique<sql::PoolRef>(secondary_->OpenPool("velmora"));
    primaryPool_ = primary_->OpenPool();
    // A saved position at the primary's end: the service streams at once.
    std::string status = primary_->Sql("SHOW MASTER STATUS");
    // The status row is tab-separated, file name first, position second. For "bin.000002\t1234\t"
    // the first tab is at 10 and the second at 15, so the position is the 15 - 10 - 1 = 4
    // characters from index 11. An empty answer makes the second substr throw, which fails the
    // test here.
    file_ = status.substr(0, status.find('\t'));
    pos_ = status.substr(file_.size() + 1, status.find('\t', file_.size() + 1) - file_.size() - 1);
    // REPLACE overwrites the single row with id 1, whatever position the previous test left in it.
    secondary_->Sql(
        "CREATE TABLE IF NOT EXISTS velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos "
        "BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);"
        "REPLACE INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, '" + file_ + "', " + pos_ + ")");
  }

  // The default period is read from a default-constructed ServiceContext, so tests that do not
  // care about heartbeats run with the service's own setting. The service keeps a pointer to
  // signals_, so it must not outlive the fixture; the tests hold it in a local.
  std::unique_ptr<BinlogSyncService> MakeService(
      std::chrono::milliseconds heartbeatPeriod = ServiceContext().heartbeatPeriod) {
    BinlogConfig config{"127.0.0.1", primary_->port(), "root", primary_->password(), 100, "mariadb-primary"};
    return NewBinlogSyncService(primaryPool_, *pool_, config,
                                ServiceContext{&signals_, secondarySettings_, heartbeatPeriod});
  }

  static inline TestServer* primary_ = nullptr;
  static inline TestServer* secondary_ = nullptr;
  // A new hub comes with each test's fixture object, so a signal delivered in one test cannot stop
  // the service of the next.
  SignalHub signals_;
  sql::ConnectionSettings secondarySettings_;
  std::unique_ptr<sql::PoolRef> pool_;
  std::shared_ptr<sql::Pool> primaryPool_;
  std::string file_;
  std::string pos_;
};

TEST_F(EventLoop, FailingHealthChecksAreLoggedAndStreamingGoesOn) {
  CapturedLog log;
  auto service = MakeService();
  // Set before the thread starts, so that the loop never reads the field while it is being
  // written.
  service->healthPeriod = 300ms;
  // The future of std::async joins its thread when destroyed. Declared after service it is
  // destroyed first, so the thread cannot run on a dead service.
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));

  secondary_->Stop();
  // An idle loop turns once per 2-second fetch, so checks come that often.
  auto failures = [&] { return log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: ").size(); };
  // One failure shows that the check notices the outage; the second, awaited below, shows that the
  // loop survived the first.
  bool failed = log.WaitFor("[HEALTH CHECK] Failed: secondary DB ping failed: ", 30s);
  for (auto until = std::chrono::steady_clock::now() + 20s; failures() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  // Restarted before anything is judged; failed keeps the result of the wait until then.
  secondary_->Restart();
  EXPECT_TRUE(failed);
  EXPECT_GE(failures(), 2u);
  for (const auto& line : log.Lines()) {
    // rfind with start 0 can match only at the beginning, so this is a prefix test.
    if (line.msg.rfind("[HEALTH CHECK]", 0) == 0) {
      EXPECT_EQ(line.level, "ERROR");
    }
  }

  // Still streaming: a new row arrives once the secondary is back.
  primary_->Sql("CREATE TABLE velmora.after_outage (id INT PRIMARY KEY); INSERT INTO velmora.after_outage VALUES (7)");
  // The row is logged when it is taken up and again when the secondary has accepted it; the second
  // line is the one that proves the loop applies events after the outage.
  ASSERT_TRUE(log.WaitFor("[INSERT] velmora.after_outage", 30s));
  ASSERT_TRUE(log.WaitFor("[SUCCESS] 1 row(s) affected", 30s));

  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // The result is false when the run ended without an error, and a stop on a signal counts as
  // such.
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(log.Has("[mariadb-primary] Shutting down..."));
}

TEST_F(EventLoop, SignalOnAnIdlePrimaryStopsWithinTheFetchDeadline) {
  CapturedLog log;
  auto service = MakeService();
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
  // Gives the loop time to settle into a fetch with nothing to read, so that the signal arrives in
  // the middle of a wait.
  std::this_thread::sleep_for(500ms);
  auto asked = std::chrono::steady_clock::now();
  signals_.Deliver(SIGINT);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  // The loop looks at the signal queue at least once per 2-second fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // With no event since the start, the stop saves where streaming began.
  auto saved = log.StartingWith("[INFO] Saved position: ");
  // Must be fatal: back() on an empty vector is undefined.
  ASSERT_FALSE(saved.empty());
  // The space after the position closes the number. Without it an expected 342 would also match a
  // saved 3421.
  EXPECT_EQ(saved.back().rfind("[INFO] Saved position: " + file_ + ":" + pos_ + " ", 0), 0u) << saved.back();
}

// Threads of this process with the name `name`.
size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  std::error_code ec;
  // Linux lists each thread of the process here, with its name in comm. The kernel keeps at most
  // 15 characters of a name, which "health-check" with its 12 fits. If the directory cannot be
  // opened the loop has no rounds and the count is 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and the read; getline then fails and the thread is not
    // counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A TCP port that accepts connections (the kernel completes them) and never
// says a word.
class SilentListener {
 public:
  // accept is never called. The kernel finishes the handshake for connections in the backlog, so a
  // client connects at once and then waits for a server greeting that does not come.
  explicit SilentListener(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int on = 1;
    // Lets bind succeed although closed connections of an earlier run still linger on the port.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True only when both calls succeeded; listen is not tried on a socket that could not be
    // bound.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
  }
  ~SilentListener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

enum class Silence { kPausedServer, kSilentListener };

// The name ends up both in the test's name and in a table name, so it must keep to letters, digits
// and underscores.
struct SilenceCase {
  const char* name;
  Silence kind;
};

class UnansweringSecondary : public EventLoop, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(UnansweringSecondary, OneHealthCheckAtATimeAndFailingLines) {
  CapturedLog log;
  auto service = MakeService();
  // A check falls due every 100 ms but may wait 400 ms for its answer, so about four would start
  // within one timeout if the loop did not hold them back. The short fetch timeout makes the loop
  // turn often enough to start them that early.
  service->healthPeriod = 100ms;
  service->healthTimeout = 400ms;
  service->fetchTimeout = 50ms;
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));

  std::unique_ptr<SilentListener> listener;
  std::shared_ptr<sql::Pool> answering;
  if (GetParam().kind == Silence::kPausedServer) {
    secondary_->Pause();
  } else {
    listener = std::make_unique<SilentListener>(3455);
    ASSERT_TRUE(listener->ok());
    // Same settings apart from the port, so the pool differs only in who is at the other end.
    sql::ConnectionSettings silent = secondarySettings_;
    silent.port = 3455;
    auto pool = sql::Pool::Open(silent);
    // The test relies on a pool opening without an answer from the server; otherwise the silence
    // would show up here and not in the health check.
    ASSERT_TRUE(pool.ok());
    // Replace hands back the pool that was in use, which is kept to be put back later.
    answering = pool_->Replace(pool.value());
  }
  auto failures = [&] { return log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: ").size(); };
  size_t mostChecks = 0;
  // Goes on until there are six failures and one of them is the timeout itself, since a failure
  // may also carry another message. The 30 s limit ends it when either is missing.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       (failures() < 6 || log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: no answer within 400 ms")
                              .empty()) &&
       std::chrono::steady_clock::now() < end;) {
    // Sampled every 10 ms, well under the 400 ms a stuck check lasts, so checks that overlap are
    // seen together.
    mostChecks = std::max(mostChecks, ThreadsNamed("health-check"));
    std::this_thread::sleep_for(10ms);
  }
  // Counted while the secondary is still silent, so that only failures from the silence matter.
  const size_t failed = failures();
  if (GetParam().kind == Silence::kPausedServer) {
    secondary_->Resume();
  } else {
    pool_->Replace(answering);
  }
  EXPECT_GE(failed, 6u);
  EXPECT_TRUE(log.Has("[HEALTH CHECK] Failed: secondary DB ping failed: no answer within 400 ms"));
  EXPECT_LE(mostChecks, 1u) << "health checks piled up";
  // Keeps the upper bound honest: if the thread had another name, the sample would stay at 0 and
  // the bound above would pass without proof.
  EXPECT_GE(mostChecks, 1u) << "no health check was seen running";
  for (const auto& line : log.Lines()) {
    if (line.msg.rfind("[HEALTH CHECK]", 0) == 0) {
      EXPECT_EQ(line.level, "ERROR");
    }
  }

  // Once it answers again the stuck check ends and streaming goes on.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       ThreadsNamed("health-check") > 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  // Both cases run on the same servers and the table is not dropped, so each needs its own.
  const std::string table = std::string("velmora.after_silence_") + GetParam().name;
  primary_->Sql("CREATE TABLE " + table + " (id INT PRIMARY KEY); INSERT INTO " + table + " VALUES (7)");
  ASSERT_TRUE(log.WaitFor("[INSERT] " + table.substr(0), 30s));
  ASSERT_TRUE(log.WaitFor("[SUCCESS] 1 row(s) affected", 30s));
  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweringSecondary,
                         ::testing::Values(SilenceCase{"paused_server", Silence::kPausedServer},
                                           SilenceCase{"silent_listener", Silence::kSilentListener}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventLoop, HeartbeatsOnAnIdleStreamDoNotMoveTheSavedPosition) {
  CapturedLog log;
  auto service = MakeService(200ms);
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
  // Waits for n heartbeats in total since the start and for an empty queue. The result speaks only
  // of the heartbeats; the queue just prolongs the wait.
  auto waitForHeartbeats = [&](uint64_t n) {
    for (auto end = std::chrono::steady_clock::now() + 30s;
         (service->streamStats().heartbeats < n || service->streamStats().queuedEvents > 0) &&
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    return service->streamStats().heartbeats >= n;
  };
  // The stream's opening events are handled by now.
  ASSERT_TRUE(waitForHeartbeats(2));
  const size_t savesBefore = log.StartingWith("[INFO] Saved position: ").size();
  // Ten more than before, which at 200 ms each is about two idle seconds in which a wrong save
  // would show.
  ASSERT_TRUE(waitForHeartbeats(12));
  EXPECT_EQ(service->streamStats().reconnects, 0u);
  EXPECT_EQ(log.StartingWith("[INFO] Saved position: ").size(), savesBefore) << "heartbeats saved a position";
  // Still the row SetUp wrote. The log above shows that no save was reported, this that none
  // happened silently.
  EXPECT_EQ(secondary_->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1"),
            file_ + ":" + pos_ + "\n");
  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  auto saved = log.StartingWith("[INFO] Saved position: ");
  // The stop saves exactly once, and at the position where streaming began.
  ASSERT_EQ(saved.size(), savesBefore + 1);
  EXPECT_EQ(saved.back().rfind("[INFO] Saved position: " + file_ + ":" + pos_ + " ", 0), 0u) << saved.back();
}

TEST_F(EventLoop, TableMapsOfFlushedTablesAreForgotten) {
  CapturedLog log;
  auto service = MakeService();
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
  constexpr int kRounds = 30;
  std::string sql = "CREATE TABLE velmora.flushed (id INT PRIMARY KEY);";
  // After FLUSH TABLES the primary reopens the table and gives it a new table id, so each round
  // announces the same table under another id.
  for (int i = 1; i <= kRounds; ++i) sql += "INSERT INTO velmora.flushed VALUES (" + std::to_string(i) + "); FLUSH TABLES;";
  primary_->Sql(sql);
  // Both waits are needed: the log line for a row comes before the row can be counted on the
  // secondary.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       log.StartingWith("[INSERT] velmora.flushed").size() < kRounds && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  for (auto end = std::chrono::steady_clock::now() + 30s;
       secondary_->Sql("SELECT COUNT(*) FROM velmora.flushed") != std::to_string(kRounds) + "\n" &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  // The sum catches a lost row made up for by a wrong one: 30 rows give 30 * 31 / 2 = 465.
  EXPECT_EQ(secondary_->Sql("SELECT COUNT(*), SUM(id) FROM velmora.flushed"),
            std::to_string(kRounds) + "\t" + std::to_string(kRounds * (kRounds + 1) / 2) + "\n");
  // The handlers and the stream each keep table maps. If entries of old ids stayed, both counts
  // would grow with the rounds towards 30 instead of staying at 1.
  EXPECT_EQ(service->handlers().tableMapCount(), 1u);
  EXPECT_EQ(service->streamStats().tableMapsCached, 1u);
  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

// Stops a service run when the test leaves early, so that its future can be joined.
struct StopAtExit {
  // The hub must outlive this object; the tests pass the fixture's.
  SignalHub& signals;
  ~StopAtExit() { signals.Deliver(SIGTERM); }
};

// Waits until `done` holds or `limit` passes; true when it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

struct StatusFields {
  std::string position;
  int64_t lag = 0;
  int64_t rate = 0;
  int64_t queued = 0;
};

// The figures of a "[STATUS]" line; nullopt when the line has another form.
std::optional<StatusFields> ParseStatus(const std::string& line) {
  // The whole line must match. "[STATUS] position bin.000002:1234, lag 100 s, 3 rows/s, 5 events
  // queued" gives the position "bin.000002:1234", lag 100, rate 3 and queued 5.
  static const std::regex form(R"(^\[STATUS\] position (\S+:\d+), lag (\d+) s, (\d+) rows/s, (\d+) events queued$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  // Filled by order, so the groups must follow the order of the fields; the three numbers share a
  // type and a swap would compile.
  return StatusFields{m[1], std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
}

TEST_F(EventLoop, StatusLinesTellPositionLagRateAndQueue) {
  CapturedLog log;
  auto service = MakeService();
  service->statusPeriod = 300ms;
  service->fetchTimeout = 50ms;
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  // Declared after run and so destroyed before it: when an ASSERT leaves early, the signal goes
  // out first and the future's destructor can then join. The other way round it would wait for
  // good.
  StopAtExit stopAtExit{signals_};
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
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
  primary_->Sql("CREATE TABLE velmora.lagged (id INT PRIMARY KEY)");
  // The trigger can be created only once the table has come through the stream. It exists on the
  // secondary alone, so the primary writes at full speed.
  ASSERT_TRUE(WaitUntil([&] { return secondary_->Sql("SHOW TABLES FROM velmora LIKE 'lagged'") == "lagged\n"; }));
  // Eight rows at 0.4 s each take about 3.2 s, time for some ten status lines at 300 ms.
  secondary_->Sql("CREATE TRIGGER velmora.lagged_slow BEFORE INSERT ON velmora.lagged FOR EACH ROW SET @s = SLEEP(0.4)");
  // The session's timestamp is what the events carry into the binlog. All inserts go in the same
  // call, so the setting covers them.
  std::string inserts = "SET timestamp = UNIX_TIMESTAMP() - 100;";
  for (int i = 1; i <= kRows; ++i) inserts += "INSERT INTO velmora.lagged VALUES (" + std::to_string(i) + ");";
  const size_t before = statusLines().size();
  primary_->Sql(inserts);
  ASSERT_TRUE(WaitUntil([&] { return secondary_->Sql("SELECT COUNT(*) FROM velmora.lagged") == std::to_string(kRows) + "\n"; }));
  const size_t caughtUpAt = statusLines().size();
  // Two more lines, so that the last one covers a period that began after the final row was seen
  // and can show a rate of 0.
  ASSERT_TRUE(WaitUntil([&] { return statusLines().size() > caughtUpAt + 1; }));
  std::vector<std::string> lines = statusLines();
  const std::string saved =
      secondary_->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1");

  bool sawLag = false;
  int64_t rateSeen = 0;
  for (size_t i = before; i < lines.size(); ++i) {
    auto f = ParseStatus(lines[i]);
    ASSERT_TRUE(f) << lines[i];
    // With events waiting, the lag is their age: 100 s plus the few seconds spent in the queue,
    // with 200 as a generous ceiling. With an empty queue it must be 0, even though the newest
    // event is stamped 100 s back.
    if (f->queued > 0) {
      EXPECT_GE(f->lag, 100) << lines[i];
      EXPECT_LT(f->lag, 200) << lines[i];
      sawLag = true;
    } else {
      EXPECT_EQ(f->lag, 0) << lines[i];
    }
    rateSeen = std::max(rateSeen, f->rate);
  }
  // Without this the loop would also pass if no line had caught the queue filled.
  EXPECT_TRUE(sawLag) << testing::PrintToString(lines);
  EXPECT_GT(rateSeen, 0) << testing::PrintToString(lines);
  // Once caught up: the position saved at the last commit, nothing behind.
  auto last = ParseStatus(lines.back());
  EXPECT_EQ(last->position + "\n", saved);
  EXPECT_EQ(last->lag, 0);
  EXPECT_EQ(last->queued, 0);
  EXPECT_EQ(last->rate, 0);

  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
}

// A stop while the secondary is being reconnected ends the wait at once, and
// the row under way, not applied, is not skipped: the position stays before
// it, so the next start applies it.
TEST_F(EventLoop, StopDuringASecondaryOutageKeepsTheRowForTheRestart) {
  // With the column names in the table map the row needs no catalogue read
  // of the secondary, which is away, before its statement is tried.
  std::string metadata = primary_->Sql("SELECT @@global.binlog_row_metadata");
  // Drops the newline that ends the output, so that the value fits into the SET statement.
  metadata.pop_back();
  primary_->Sql("SET GLOBAL binlog_row_metadata = FULL");
  // Puts the global setting back however the test ends. Declared before the services and futures,
  // it is destroyed after them, when both runs are over.
  struct Restore {
    std::string setting;
    ~Restore() { primary_->Sql("SET GLOBAL binlog_row_metadata = " + setting); }
  } restore{metadata};
  CapturedLog log;
  auto service = MakeService();
  // Far longer than the test may take: only the stop ends it.
  service->handlers().executor().reconnectStep = 120s;
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  StopAtExit stopAtExit{signals_};
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
  primary_->Sql("CREATE TABLE velmora.outage (id INT PRIMARY KEY, v VARCHAR(20))");
  // The table must exist there before the outage, so that the insert and not the CREATE is the
  // event cut short.
  ASSERT_TRUE(WaitUntil([&] { return secondary_->Sql("SHOW TABLES FROM velmora LIKE 'outage'") == "outage\n"; }));
  auto positionRow = [&] {
    return secondary_->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1");
  };
  const std::string savedBefore = positionRow();

  secondary_->Stop();
  primary_->Sql("INSERT INTO velmora.outage VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // The first attempt has failed, so the service is now in the 120 s wait before the next one.
  ASSERT_TRUE(log.WaitFor("[RECONNECT] Reconnection attempt 1/5 failed: ", 60s));
  // Back before the stop: a position saved at the stop would now be written.
  secondary_->Restart();
  auto asked = std::chrono::steady_clock::now();
  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // Far below the 120 s step, so the signal must have broken the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  EXPECT_FALSE(run.get());
  EXPECT_THAT(log.StartingWith("[mariadb-primary] Stopped while an event was being applied; the position stays at "),
              testing::SizeIs(1));
  // A row that was only interrupted must not be reported as failed.
  EXPECT_THAT(log.StartingWith("[FAILURE]"), testing::IsEmpty());
  EXPECT_THAT(log.StartingWith("[ERROR] INSERT failed after retries"), testing::IsEmpty());
  // Neither the position nor the table has moved: the three rows are still ahead of the saved
  // position.
  EXPECT_EQ(positionRow(), savedBefore);
  EXPECT_EQ(secondary_->Sql("SELECT COUNT(*) FROM velmora.outage"), "0\n");

  auto restarted = MakeService();
  auto rerun = std::async(std::launch::async, [&] { return restarted->StartWithStop(); });
  // The second run needs its own guard after its own future; the first guard is destroyed only
  // after rerun.
  StopAtExit stopRerunAtExit{signals_};
  // For the three rows the hashed text is "1a,2b,3c", so a missing or altered row changes the
  // result.
  const std::string digest = "SELECT COUNT(*), MD5(GROUP_CONCAT(id, v ORDER BY id)) FROM velmora.outage";
  const std::string expected = primary_->Sql(digest);
  EXPECT_TRUE(WaitUntil([&] { return secondary_->Sql(digest) == expected; })) << secondary_->Sql(digest);
  signals_.Deliver(SIGTERM);
  ASSERT_EQ(rerun.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(rerun.get());
}

}  // namespace
}  // namespace binlog_sync
