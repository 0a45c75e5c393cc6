// The binary across a primary's failover to its GTID replica, and against a
// primary whose history changed while it was stopped: a resume by GTID on the
// promoted replica loses and doubles nothing; a resume that would read
// another history is refused before anything is applied.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/binlogclient/gtid.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Role;
using testsupport::ServiceProcess;
using testsupport::TestServer;

// The ports are fixed, so two runs of these tests on one machine at the same time would collide.
constexpr uint16_t kPrimaryPort = 3318;
constexpr uint16_t kReplicaPort = 3308;
constexpr uint16_t kSecondaryPort = 3319;
const char* const kTables[] = {"keyed", "keyless"};

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Uses EXPECT because a fatal assertion cannot leave a function that returns a value; a failed
// open is recorded and yields null.
std::shared_ptr<sql::Pool> SocketPool(const TestServer& server) {
  auto pool = sql::Pool::Open(server.SocketSettings("velmora"));
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  return pool.ok() ? pool.value() : nullptr;
}

// Multi-row transactions on both tables in one replication domain, until
// stopped or until a write fails (the server died).
class DomainLoad {
 public:
  // The thread starts in the initializer list and uses the other members at once. This works
  // because `thread_` is declared last and so initialized last; moving it up would let run() read
  // members not yet set.
  DomainLoad(const TestServer& server, uint32_t domain, int firstId)
      : pool_(SocketPool(server)), domain_(domain), nextId_(firstId), thread_([this] { run(); }) {}
  ~DomainLoad() { Stop(); }
  void Stop() {
    // May be called repeatedly, as the destructor calls it again. Once it returns, committed() and
    // nextId() no longer change.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int committed() const { return committed_; }
  int nextId() const { return nextId_; }

 private:
  void run() {
    // One session serves the whole loop, because both the domain setting and an open transaction
    // belong to the session.
    auto session = pool_->Acquire();
    if (!session.ok() || !session->Execute("SET SESSION gtid_domain_id = " + std::to_string(domain_)).ok()) return;
    while (!stop_) {
      const int id = nextId_;
      // With id 7 the transaction inserts keys 7 and 8, adds two identical rows (2, 1) to
      // `keyless`, and updates keys 3 and 4, which the transaction two steps earlier inserted.
      // Every third id also deletes one row of `keyless`, where duplicates make the number of
      // matching rows matter. The first two transactions of a load find no rows of their own to
      // update.
      const std::string a = std::to_string(id), b = std::to_string(id + 1), n = std::to_string(id % 5);
      for (const std::string& statement :
           {std::string("BEGIN"), "INSERT INTO keyed VALUES (" + a + ", 0), (" + b + ", 0)",
            "INSERT INTO keyless VALUES (" + n + ", 1), (" + n + ", 1)",
            "UPDATE keyed SET v = v + 1 WHERE id IN (" + a + " - 4, " + a + " - 3)",
            id % 3 == 0 ? "DELETE FROM keyless WHERE n = " + n + " LIMIT 1" : std::string("DO 0"),
            std::string("COMMIT")}) {
        if (!session->Execute(statement).ok()) return;
      }
      // Moves on after COMMIT has succeeded. If a write fails, nextId_ stays at the id of the
      // failed transaction, whose outcome on the server may be unknown.
      nextId_ = id + 2;
      ++committed_;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::shared_ptr<sql::Pool> pool_;
  const uint32_t domain_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> nextId_, committed_ = 0;
  std::thread thread_;
};

// Both domains at once; the ids of the second lie far from the first's.
class Load {
 public:
  // Both domains write to the same `keyed` table, so the offset of 1000000 keeps their primary
  // keys apart.
  Load(const TestServer& server, int firstId)
      : zero_(server, 0, firstId), one_(server, 1, firstId + 1000000) {}
  void Stop() {
    zero_.Stop();
    one_.Stop();
  }
  bool Committed(int each) const { return zero_.committed() >= each && one_.committed() >= each; }
  int nextId() const { return zero_.nextId(); }

 private:
  DomainLoad zero_, one_;
};

// Every sequence of `covered` has reached at least the one of `state` in its domain.
bool Covers(const std::string& covered, const std::string& state) {
  // Text that doesn't parse counts as not covered. Domains found just in `covered` are ignored,
  // and server ids are not compared: "0-1-9,1-1-4" covers "0-2-7", but "0-1-9" does not cover
  // "1-1-4".
  auto have = binlog::GtidState::Parse(covered);
  auto want = binlog::GtidState::Parse(state);
  if (!have || !want) return false;
  for (const auto& [domain, gtid] : want->gtids()) {
    const binlog::Gtid* h = have->Find(domain);
    if (!h || h->sequence < gtid.sequence) return false;
  }
  return true;
}

std::string StatusField(const TestServer& server, const std::string& field) {
  const std::string status = server.Sql("SHOW SLAVE STATUS\\G");
  // The leading space and the ": " keep a field from matching inside a longer name; together they
  // are the 3 characters added to reach the value. The value runs to the end of its line, and a
  // missing field gives an empty string.
  const size_t at = status.find(" " + field + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + field.size() + 3;
  return status.substr(from, status.find('\n', from) - from);
}

class Failover : public testing::Test {
 protected:
  void SetUp() override {
    workDir_ = std::filesystem::temp_directory_path() / ("binlog-sync-failover-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
  }
  void TearDown() override { std::filesystem::remove_all(workDir_); }

  // A fresh primary with both tables and a fresh secondary; with a replica,
  // one that follows the primary by GTID.
  void StartServers(bool replica) {
    // The old servers must be gone before new ones start, since the ports and names are reused
    // when a test calls this in a loop. Plain assignment would start the new server while the old
    // one still ran.
    replica_.reset();
    primary_.reset();
    secondary_.reset();
    primary_ = TestServer::Start("failover-a", kPrimaryPort, Role::kPrimary, {"--gtid-strict-mode=1"});
    secondary_ = TestServer::Start("failover-s", kSecondaryPort, Role::kSecondary);
    const std::string tables = "CREATE TABLE velmora.keyed (id INT PRIMARY KEY, v INT);"
                               "CREATE TABLE velmora.keyless (n INT, v INT);";
    // The account is created with binary logging off, so it stays out of the replicated history.
    // The tables are logged and reach the replica by replication; the secondary gets them by hand.
    primary_->Sql(
        "SET sql_log_bin = 0; CREATE USER repl@'127.0.0.1'; GRANT REPLICATION SLAVE ON *.* TO repl@'127.0.0.1';"
        "SET sql_log_bin = 1;" + tables);
    secondary_->Sql(tables);
    if (!replica) return;
    // With log-slave-updates the replica writes the primary's transactions to its own binlog under
    // their original GTIDs, which lets the service resume there. Its own writes carry server id 2.
    replica_ = TestServer::Start("failover-b", kReplicaPort, Role::kPrimary,
                                 {"--server-id=2", "--log-slave-updates=1", "--gtid-strict-mode=1"});
    replica_->Sql("CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=" + std::to_string(kPrimaryPort) +
                  ", MASTER_USER='repl', MASTER_USE_GTID=slave_pos; START SLAVE");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Covers(GtidPos(*replica_), GtidPos(*primary_)); }));
  }

  std::unique_ptr<ServiceProcess> Launch(const TestServer& primary, const std::string& applyMode,
                                         const std::string& position) {
    return std::make_unique<ServiceProcess>(
        BINLOG_SYNC_BINARY, workDir_.string(),
        std::map<std::string, std::optional<std::string>>{
            {"BINLOG_SYNC_PRIMARY_PASSWORD", primary.password()},
            {"BINLOG_SYNC_PRIMARY_PORT", std::to_string(primary.port())},
            {"BINLOG_SYNC_SECONDARY_PASSWORD", secondary_->password()},
            {"BINLOG_SYNC_SECONDARY_PORT", std::to_string(kSecondaryPort)},
            {"BINLOG_SYNC_APPLY", applyMode},
            {"BINLOG_SYNC_POSITION", position}});
  }

  static std::string GtidPos(const TestServer& server) { return Trimmed(server.Sql("SELECT @@gtid_binlog_pos")); }
  // "file:offset state", or the error that reading it gave.
  std::string Saved() const {
    // An error is returned as text, so a poll that runs before the position can be read just
    // compares unequal and tries again.
    std::string saved;
    auto err = SocketPool(*secondary_)->QueryRow(
        "SELECT CONCAT(log_file, ':', log_pos, ' ', COALESCE(gtid_state, '')) FROM velmora.binlog_position "
        "WHERE id = 1",
        {}, {saved});
    return err ? err->message() : saved;
  }
  // From "bin.000002:345 0-1-9,1-1-7" this takes "0-1-9,1-1-7". Text without a space comes back
  // whole, because npos + 1 wraps to 0.
  std::string SavedGtid() const { return Saved().substr(Saved().find(' ') + 1); }
  std::string SecondaryDigests() const {
    std::string all;
    for (const char* t : kTables) all += testsupport::TableDigest(*SocketPool(*secondary_), "velmora", t) + ";";
    return all;
  }
  void ExpectSecondaryEquals(const TestServer& primary) {
    for (const char* t : kTables) {
      EXPECT_EQ(testsupport::TableDigest(*SocketPool(*secondary_), "velmora", t),
                testsupport::TableDigest(*SocketPool(primary), "velmora", t))
          << t;
    }
  }
  // Streams with the load going on until the secondary saved all of the
  // primary's binlog, then stops cleanly.
  void StreamUntilCaughtUp(ServiceProcess& proc, const TestServer& primary, Load& load) {
    // Each load transaction adds two rows to `keyed`, so 40 more rows stand for about 20
    // transactions applied while the load runs.
    const int before = std::stoi(secondary_->Sql("SELECT COUNT(*) FROM velmora.keyed"));
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return std::stoi(secondary_->Sql("SELECT COUNT(*) FROM velmora.keyed")) >= before + 40; }, 60s));
    // The load has to stop first: the saved state is compared for equality, and the primary's
    // position would otherwise keep moving.
    load.Stop();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return SavedGtid() == GtidPos(primary); }, 60s))
        << Saved() << " vs " << GtidPos(primary);
    StopService(proc);
  }
  void StopService(ServiceProcess& proc) {
    proc.Signal(SIGTERM);
    // Exit code 0 within 30 seconds is required, so being ended by the signal itself would fail
    // the test.
    ASSERT_EQ(proc.WaitExit(30s), std::optional<int>(0));
  }
  // A start that stops with a "Service error" line holding `text`; the
  // secondary keeps its rows and its position.
  void ExpectRefused(const TestServer& primary, const std::string& position, const std::string& text) {
    // Taken before the start, so that rows or a position changed by the refused run show up in the
    // comparison at the end.
    const std::string digests = SecondaryDigests(), saved = Saved();
    auto proc = Launch(primary, "row", position);
    const bool failed = proc->WaitForLine("Service error: ", 60s);
    if (!failed) {
      for (const std::string& m : proc->Messages()) std::cerr << m << "\n";
    }
    ASSERT_TRUE(failed);
    bool named = false;
    for (const std::string& m : proc->Messages()) {
      // Each "Service error" line overwrites `named`, so the last one decides. The next check
      // makes sure that streaming was never announced.
      if (m.rfind("Service error: ", 0) == 0) named = m.find(text) != std::string::npos;
      EXPECT_EQ(m.find("Started streaming"), std::string::npos) << m;
    }
    EXPECT_TRUE(named) << text;
    // After a refusal the process is still expected to be running, to stop on SIGTERM and to exit
    // with 0.
    StopService(*proc);
    EXPECT_EQ(SecondaryDigests(), digests);
    EXPECT_EQ(Saved(), saved);
    if (HasFailure()) {
      for (const std::string& m : proc->Messages()) std::cerr << m << "\n";
    }
  }

  std::filesystem::path workDir_;
  std::unique_ptr<TestServer> primary_, replica_, secondary_;
};

TEST_F(Failover, PromotedReplicaResumesByGtidAndRefusesFilePositions) {
  // Each apply mode gets fresh servers, so the second pass doesn't build on rows, positions or
  // GTIDs of the first.
  for (const char* applyMode : {"row", "transaction"}) {
    SCOPED_TRACE(applyMode);
    ASSERT_NO_FATAL_FAILURE(StartServers(true));
    auto first = Launch(*primary_, applyMode, "gtid");
    ASSERT_TRUE(first->WaitForLine("Started streaming from", 60s));
    Load onPrimary(*primary_, 1);
    // The service stops while the load continues, so the primary goes on committing transactions
    // that the secondary must later get from the replica.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return onPrimary.Committed(20); }));
    ASSERT_NO_FATAL_FAILURE(StopService(*first));
    // The replica has all the secondary holds; the primary dies under the load.
    const std::string applied = SavedGtid();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Covers(GtidPos(*replica_), applied); }));
    primary_->Kill();
    onPrimary.Stop();
    // Waits until the replica has applied all it had received from the dead primary. Resetting the
    // replication earlier would throw away received but unapplied transactions.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return Covers(Trimmed(replica_->Sql("SELECT @@gtid_slave_pos")), StatusField(*replica_, "Gtid_IO_Pos"));
    }));
    replica_->Sql("STOP SLAVE; RESET SLAVE ALL; SET GLOBAL read_only = 0");
    // Leaving 100 ids free keeps the new keys clear of one the primary may have committed without
    // the client hearing of it.
    Load onReplica(*replica_, onPrimary.nextId() + 100);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return onReplica.Committed(10); }));

    // Runs before the real resume and also checks that the saved position is untouched, so the
    // next start can be expected to begin at `applied`. The text ends at "0-1-" because the
    // sequence varies between runs.
    ExpectRefused(*replica_, "file", "[HISTORY] The primary does not continue the history applied here: expected "
                                     "the server that wrote GTID 0-1-");
    auto resumed = Launch(*replica_, applyMode, "gtid");
    ASSERT_TRUE(resumed->WaitForLine("Started streaming from GTID " + applied, 60s));
    ASSERT_NO_FATAL_FAILURE(StreamUntilCaughtUp(*resumed, *replica_, onReplica));
    ExpectSecondaryEquals(*replica_);
    // rfind with position 0 tests the beginning of the message, so "[ERROR]" further inside does
    // not count.
    for (const std::string& m : resumed->Messages()) EXPECT_NE(m.rfind("[ERROR]", 0), 0u) << m;
  }
}

TEST_F(Failover, ChangedHistoryIsRefused) {
  struct Case {
    const char* name;
    const char* position;  // BINLOG_SYNC_POSITION of the refused start
    const char* change;    // on the primary while the service is stopped
    std::string refusal;   // in the "Service error" line
  };
  const std::string reset = "[HISTORY] The primary does not continue the history applied here: expected the "
                            "primary's binlog to reach GTID 0-1-";
  // The first two cases restart the GTID sequence, so the binlog ends far below the saved one;
  // they differ in how the service finds its position. The third keeps the sequence but removes
  // the transaction needed next.
  const Case cases[] = {
      {"RESET MASTER, file positions", "file", "RESET MASTER", reset},
      {"RESET MASTER, GTID", "gtid", "RESET MASTER", reset},
      // The GTID after the saved one lies in the purged file.
      {"purged GTID", "gtid", "INSERT INTO velmora.keyed VALUES (-3, 0); FLUSH BINARY LOGS",
       "does not hold the GTID state "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartServers(false));
    auto proc = Launch(*primary_, "row", c.position);
    ASSERT_TRUE(proc->WaitForLine("Started streaming from", 60s));
    Load load(*primary_, 1);
    ASSERT_NO_FATAL_FAILURE(StreamUntilCaughtUp(*proc, *primary_, load));
    // Negative ids can't collide with the load's, which begin at 1. After RESET MASTER these rows
    // also give the new binlog a GTID, with a low sequence.
    primary_->Sql(std::string(c.change) + "; INSERT INTO velmora.keyed VALUES (-1, 0), (-2, 0)");
    if (std::string(c.change).find("FLUSH BINARY LOGS") != std::string::npos) {
      // The first column names the current file, the one opened by the flush. Purging up to it
      // deletes the older files, among them the one holding row -3, the first change after the
      // saved state.
      const std::string status = primary_->Sql("SHOW MASTER STATUS");
      primary_->Sql("PURGE BINARY LOGS TO '" + status.substr(0, status.find('\t')) + "'");
    }
    // The purge refusal must name the exact saved state, so that is appended here, once the first
    // run has saved it. The reset text is matched without its sequence.
    ExpectRefused(*primary_, c.position, c.refusal + (c.refusal == reset ? "" : SavedGtid()));
  }
}

}  // namespace
