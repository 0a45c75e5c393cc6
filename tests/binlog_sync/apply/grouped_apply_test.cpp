// Grouped apply against real servers: the applier's failure paths on a
// secondary of its own, and the stream in transaction mode from a primary
// (statement events between groups, savepoints, a transaction split at
// resumable positions).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binlog_sync/apply/grouped_applier.h"
#include "binlog_sync/apply/transaction_applier.h"
#include "binlog_sync/common/load_data_text.h"
#include "binlog_sync/service/service.h"
#include "support/captured_log.h"
#include "support/digest.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::Role;
using testsupport::TestServer;

constexpr const char* kFile = "mysql-bin.000007";

// One step of a binlog transaction in a few letters: "I 1 10" inserts (1, 10)
// into velmora.t, "U 1 20" sets v = 20 of row 1, "D 1" deletes it, "N 5" inserts 5 into the
// keyless velmora.nokey, "M 1 2" moves row 1 to key 2 in the replay window,
// "S a" and "R a" take a savepoint and roll back to it
// (as the binlog writes them).
using Steps = std::vector<std::string>;

enum class Fault {
  kNone,
  kKillBeforeCommit,  // the session's connection is killed before its COMMIT
  kLostAfterCommit,   // the COMMIT lands, then the connection is killed and the reply lost
  // The connection breaks once the COMMIT is sent, while the server still
  // finishes it (its binlog group commit waits 700 ms for company).
  kLostWhileCommitting,
  kRowLocked,         // another session holds a lock on row 1 for a while
  kKillAhead,         // the session's connection is killed after rows went ahead
  // A stop is asked while the group waits to be tried again: for a lock
  // that another session keeps, or for the secondary, stopped.
  kStopWhileLocked,
  kStopWhileAway,
};

bool Stops(Fault f) { return f == Fault::kStopWhileLocked || f == Fault::kStopWhileAway; }

// What goes ahead of the commit, one byte being enough.
enum class Ahead {
  kNothing,
  kCompleted,  // each transaction as it ends
  kPartial,    // each step as it is added
  kStreamed,   // each transaction before its end, past the group's bound: it streams
};

struct FailureCase {
  const char* name;
  const char* setup;  // on the secondary before the group
  std::vector<Steps> transactions;
  Fault fault;
  const char* rows;  // velmora.t as "id:v,..." then "|" and velmora.nokey as "a,..."
  std::vector<const char*> logged;  // a message starting with each
  std::vector<const char*> notLogged;
  int64_t applied;  // rows counted as applied
  Ahead ahead = Ahead::kNothing;
  bool openBeforeCommit = false;  // rows that went ahead wait in an open transaction
  bool lost = false;  // rows no longer in memory are lost: the applier fails, nothing is committed
  bool loads = false;  // every run of INSERT rows goes as LOAD DATA, however short
  int64_t tFailuresInARow = 0;  // velmora.t's at the end
  bool folds = false;  // velmora.t's rows stand alone: a commit sends their net changes
};

const FailureCase kFailureCases[] = {
    {"duplicate_key_inside_a_group",
     "INSERT INTO velmora.t VALUES (2, 99)",
     {{"I 1 10"}, {"I 2 20", "I 3 30"}, {"I 4 40"}},
     Fault::kNone,
     "1:10,2:99,3:30,4:40|",
     {"[GROUP] Applying 3 transactions row by row: Error 1062", "[ERROR] INSERT failed after retries: Error 1062",
      "[FAILURE] velmora.t failure count: 1/5"},
     {},
     3},
    // The refusal's text quotes "timeout": still a refusal, not a lost link.
    {"duplicate_key_quoting_timeout",
     "ALTER TABLE velmora.t ADD name VARCHAR(20) AS (CONCAT('timeout-', v)) PERSISTENT UNIQUE;"
     "INSERT INTO velmora.t (id, v) VALUES (9, 20)",
     {{"I 1 10"}, {"I 2 20", "I 3 30"}, {"I 4 40"}},
     Fault::kNone,
     "1:10,3:30,4:40,9:20|",
     {"[GROUP] Applying 3 transactions row by row: Error 1062", "[ERROR] INSERT failed after retries: Error 1062"},
     {"[CONNECTION ERROR]", "[RECONNECT]", "[SUCCESS] Row applied before the connection was lost"},
     3},
    // A resumed copy holds row 1 at its old key and at its new one.
    {"moved_row_already_at_its_new_key",
     "INSERT INTO velmora.t VALUES (1, 10), (2, 10)",
     {{"I 3 30"}, {"M 1 2", "I 4 40"}},
     Fault::kNone,
     "2:10,3:30,4:40|",
     {"[GROUP] Applying 2 transactions row by row: Error 1062",
      "[SUCCESS] Row already at its new key before the restart: Error 1062"},
     {"[FAILURE]", "[ERROR]"},
     3},
    {"connection_lost_before_commit",
     "",
     {{"I 1 10", "I 2 20", "N 1"}, {"U 1 11", "N 2"}},
     Fault::kKillBeforeCommit,
     "1:11,2:20|1,2",
     {"[CONNECTION ERROR] Detected connection error: ", "[RECONNECT] Successfully reconnected"},
     {"[GROUP]", "[ERROR]"},
     5},
    // The commit sends row 1's net change: its first INSERT, which meets the
    // secondary's own row, and its DELETE. Refused, every change runs.
    {"duplicate_key_in_a_group_of_folded_rows",
     "INSERT INTO velmora.t VALUES (1, 99)",
     {{"I 1 10", "U 1 11"}, {"D 1"}, {"I 1 12", "U 1 13", "D 1"}, {"I 5 50"}},
     Fault::kNone,
     "5:50|",
     {"[GROUP] Applying 4 transactions row by row: Error 1062", "[ERROR] INSERT failed after retries: Error 1062",
      "[FAILURE] velmora.t failure count: 1/5"},
     {},
     6,
     Ahead::kNothing, false, false, false, 0, true},
    {"connection_lost_before_the_commit_of_folded_rows",
     "",
     {{"I 1 10", "I 2 20"}, {"U 1 11", "D 1"}, {"I 1 30", "U 2 21", "U 2 22"}},
     Fault::kKillBeforeCommit,
     "1:30,2:22|",
     {"[CONNECTION ERROR] Detected connection error: ", "[RECONNECT] Successfully reconnected"},
     {"[GROUP]", "[ERROR]"},
     7,
     Ahead::kNothing, false, false, false, 0, true},
    {"connection_lost_after_commit",
     "",
     {{"N 1", "N 2"}, {"N 3", "I 1 1"}},
     Fault::kLostAfterCommit,
     "1:1|1,2,3",
     {"[CONNECTION ERROR] Detected connection error: ", "[RECONNECT] Successfully reconnected"},
     {"[GROUP]", "[ERROR]"},
     4},
    {"connection_lost_while_the_commit_finishes",
     "",
     {{"N 1", "N 2"}, {"N 3", "I 1 1"}},
     Fault::kLostWhileCommitting,
     "1:1|1,2,3",
     {"[CONNECTION ERROR] Detected connection error: ", "[RECONNECT] Successfully reconnected"},
     {"[GROUP]", "[ERROR]"},
     4},
    {"row_locked_by_another_session",
     "INSERT INTO velmora.t VALUES (1, 1)",
     {{"U 1 5", "N 7"}},
     Fault::kRowLocked,
     "1:5|7",
     {"[RETRY] Transaction group retried after a lock conflict (attempt 1/3): Error 1205"},
     {"[GROUP]", "[ERROR]"},
     2},
    {"savepoint_rolled_back",
     "",
     {{"I 1 10", "S a`b", "I 2 20", "N 1", "R a`b", "I 3 30"}, {"S c", "I 4 40", "R c"}},
     Fault::kNone,
     "1:10,3:30|",
     {},
     {"[GROUP]", "[ERROR]"},
     5},
    {"duplicate_key_in_what_went_ahead",
     "INSERT INTO velmora.t VALUES (2, 99)",
     {{"I 1 10"}, {"I 2 20", "I 3 30"}, {"I 4 40"}},
     Fault::kNone,
     "1:10,2:99,3:30,4:40|",
     {"[GROUP] Applying 3 transactions row by row: Error 1062", "[ERROR] INSERT failed after retries: Error 1062"},
     {},
     3,
     Ahead::kCompleted},
    {"connection_lost_after_rows_went_ahead",
     "",
     {{"I 1 10", "N 1"}, {"U 1 11", "N 2"}},
     Fault::kKillAhead,
     "1:11|1,2",
     {},
     {"[GROUP]", "[ERROR]"},
     4,
     Ahead::kCompleted,
     true},
    {"savepoint_rolled_back_in_rows_gone_ahead",
     "",
     {{"I 1 10", "S a", "I 2 20", "N 1", "R a", "I 3 30"}},
     Fault::kNone,
     "1:10,3:30|",
     {},
     {"[GROUP]", "[ERROR]"},
     4,
     Ahead::kPartial,
     true},
    {"duplicate_key_in_a_streamed_statement",
     "INSERT INTO velmora.t VALUES (2, 99)",
     {{"I 1 10", "I 2 20", "I 3 30", "N 1"}},
     Fault::kNone,
     "1:10,2:99,3:30|1",
     {"[GROUP] Applying 4 rows of a streamed statement row by row: Error 1062",
      "[ERROR] INSERT failed after retries: Error 1062", "[FAILURE] velmora.t failure count: 1/5"},
     {},
     3,
     Ahead::kStreamed},
    {"connection_lost_while_a_statement_streams",
     "",
     {{"I 1 10", "N 1"}},
     Fault::kKillAhead,
     "|",
     {"[ERROR] The secondary lost the transaction that held 2 rows no longer in memory: "},
     {"[GROUP]", "[FAILURE]"},
     0,
     Ahead::kStreamed,
     false,
     true},
    // Runs of rows as LOAD DATA: a duplicate it passes over with a warning
    // is refused as the INSERT's error; a lost link as before.
    {"duplicate_key_in_a_loaded_group",
     "INSERT INTO velmora.t VALUES (2, 99)",
     {{"I 1 10"}, {"I 2 20", "I 3 30"}, {"I 4 40"}},
     Fault::kNone,
     "1:10,2:99,3:30,4:40|",
     {"[GROUP] Applying 3 transactions row by row: LOAD DATA wrote 3 of 4 rows with 1 warnings",
      "[ERROR] INSERT failed after retries: Error 1062"},
     {},
     3,
     Ahead::kNothing,
     false,
     false,
     true},
    {"duplicate_key_in_a_loaded_streamed_statement",
     "INSERT INTO velmora.t VALUES (2, 99)",
     {{"I 1 10", "I 2 20", "I 3 30", "N 1"}},
     Fault::kNone,
     "1:10,2:99,3:30|1",
     {"[GROUP] Applying 4 rows of a streamed statement row by row: LOAD DATA wrote 2 of 3 rows with 1 warnings",
      "[ERROR] INSERT failed after retries: Error 1062"},
     {},
     3,
     Ahead::kStreamed,
     false,
     false,
     true},
    // The part's first statement is refused: its rows, answered one by
    // one, are counted once, the failure last.
    {"duplicate_key_first_in_a_loaded_streamed_part",
     "INSERT INTO velmora.t VALUES (2, 99)",
     {{"I 3 30", "I 2 20", "N 1"}},
     Fault::kNone,
     "2:99,3:30|1",
     {"[GROUP] Applying 3 rows of a streamed statement row by row: LOAD DATA wrote 1 of 2 rows with 1 warnings",
      "[ERROR] INSERT failed after retries: Error 1062"},
     {},
     2,
     Ahead::kStreamed,
     false,
     false,
     true,
     1},
    {"connection_lost_before_a_loaded_commit",
     "",
     {{"I 1 10", "I 2 20", "N 1"}, {"U 1 11", "N 2"}},
     Fault::kKillBeforeCommit,
     "1:11,2:20|1,2",
     {"[CONNECTION ERROR] Detected connection error: ", "[RECONNECT] Successfully reconnected"},
     {"[GROUP]", "[ERROR]"},
     5,
     Ahead::kNothing,
     false,
     false,
     true},
    {"connection_lost_while_a_loaded_statement_streams",
     "",
     {{"I 1 10", "I 2 20", "N 1"}},
     Fault::kKillAhead,
     "|",
     {"[ERROR] The secondary lost the transaction that held 3 rows no longer in memory: "},
     {"[GROUP]", "[FAILURE]"},
     0,
     Ahead::kStreamed,
     false,
     true,
     true},
    // A stop is not a failure: nothing of the group is committed, nothing is
    // counted against a table, and the wait ends at once.
    {"stop_while_a_locked_group_waits",
     "INSERT INTO velmora.t VALUES (1, 1)",
     {{"I 5 5"}, {"U 1 5", "N 7"}},
     Fault::kStopWhileLocked,
     "1:1|",
     {"[RETRY] Transaction group retried after a lock conflict (attempt 1/3): Error 1205"},
     {"[GROUP]", "[ERROR]", "[FAILURE]"},
     0},
    {"stop_while_the_secondary_is_away",
     "",
     {{"I 1 10", "N 1"}, {"N 2"}},
     Fault::kStopWhileAway,
     "|",
     {"[CONNECTION ERROR] Detected connection error: ", "[RECONNECT] Reconnection attempt 1/5 failed: "},
     {"[GROUP]", "[ERROR]", "[FAILURE]"},
     0},
};

class GroupedApplierFailures : public ::testing::TestWithParam<FailureCase> {
 protected:
  static void SetUpTestSuite() {
    // With a binlog, so that a commit can be made to take its time.
    secondary_ = TestServer::Start("grouped-secondary", 3540, Role::kSecondary, {"--log-bin=mysql-bin"}).release();
  }
  static void TearDownTestSuite() { delete secondary_; }

  void SetUp() override {
    secondary_->Sql(
        "DROP TABLE IF EXISTS velmora.t, velmora.nokey, velmora.binlog_position;"
        "CREATE TABLE velmora.t (id INT PRIMARY KEY, v INT); CREATE TABLE velmora.nokey (a INT)");
    settings_ = secondary_->Settings("velmora");
    // A lock held by another session is met within a second.
    settings_.sessionStatements = {"SET time_zone = '+00:00'", "SET innodb_lock_wait_timeout = 1"};
    // The TEST_F tests have no case.
    const bool loads = testing::UnitTest::GetInstance()->current_test_info()->value_param() && GetParam().loads;
    settings_.localData = loads;
    if (loads) {
      tTarget_ = LoadingTarget(*tTarget_, "`id`, `v`");
      nokeyTarget_ = LoadingTarget(*nokeyTarget_, "`a`");
    }
    if (testing::UnitTest::GetInstance()->current_test_info()->value_param() && GetParam().folds) {
      RowTarget folding = *tTarget_;
      folding.foldable = true;
      tTarget_ = std::make_shared<const RowTarget>(std::move(folding));
    }
    auto pool = sql::Pool::Open(settings_);
    ASSERT_TRUE(pool.ok());
    pool_ = std::make_unique<sql::PoolRef>(pool.value());
    handlers_ = std::make_unique<EventHandlers>(*pool_, settings_, stop_);
    handlers_->executor().reconnectStep = 10ms;
    handlers_->executor().retryDelay = 1ms;
    positions_ = std::make_unique<PositionManager>(*pool_);
    ASSERT_FALSE(positions_->InitTable());
    ASSERT_FALSE(positions_->Save(kFile, 4));
    applier_ = std::make_unique<GroupedApplier>(*pool_, handlers_->context(), *positions_);
    if (loads) applier_->minLoadRows = 1;
    handlers_->SetApplier(std::make_unique<TransactionApplier>(*applier_, handlers_->context()));
    admin_ = secondary_->OpenPool();
  }

  static std::shared_ptr<const RowTarget> LoadingTarget(RowTarget target, std::string_view columns) {
    target.loadHead = LoadDataStatement(fmt::format("`velmora`.`{}`", target.table), "binary", columns);
    return std::make_shared<const RowTarget>(std::move(target));
  }

  int64_t ComLoad() {
    int64_t n = -1;
    EXPECT_FALSE(admin_->QueryRow(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_LOAD'", {}, {n}));
    return n;
  }

  void AddStep(const std::string& step) {
    std::istringstream in(step);
    char what = 0;
    std::string a, b;
    in >> what >> a >> b;
    GroupEntry entry;
    switch (what) {
      case 'I':
        entry.kind = GroupEntry::Kind::kInsert;
        entry.target = tTarget_;
        entry.text = fmt::format("('{}', '{}')", a, b);
        break;
      case 'U':
        entry.kind = GroupEntry::Kind::kUpdate;
        entry.target = tTarget_;
        entry.text = fmt::format("UPDATE `velmora`.`t` SET `v` = {} WHERE `id` = {}", b, a);
        break;
      case 'D':
        entry.kind = GroupEntry::Kind::kDelete;
        entry.target = tTarget_;
        entry.text = fmt::format("DELETE FROM `velmora`.`t` WHERE `id` = {}", a);
        break;
      case 'M':  // row a moves to key b, as the replay window writes it
        entry.kind = GroupEntry::Kind::kUpdate;
        entry.target = tTarget_;
        entry.text = fmt::format("UPDATE `velmora`.`t` SET `id` = {} WHERE `id` = {}", b, a);
        entry.movedRowCleanup = fmt::format(
            "DELETE FROM `velmora`.`t` WHERE `id` = {} AND EXISTS (SELECT 1 FROM `velmora`.`t` WHERE `id` = {})", a, b);
        break;
      case 'N':
        entry.kind = GroupEntry::Kind::kInsert;
        entry.target = nokeyTarget_;
        entry.text = fmt::format("('{}')", a);
        break;
      case 'S':
      case 'R': {
        // As the primary writes them.
        std::string quoted = QuoteIdentifier(a);
        auto rebuilt = SavepointStatement(what == 'S' ? "SAVEPOINT " + quoted : "ROLLBACK TO " + quoted);
        ASSERT_TRUE(rebuilt.has_value()) << step;
        entry.kind = GroupEntry::Kind::kSavepoint;
        entry.text = *rebuilt;
        break;
      }
      default:
        FAIL() << step;
    }
    if (entry.target && entry.target->foldable && what != 'M') entry.keyTuple = fmt::format("({})", a);
    applier_->group().Add(std::move(entry));
  }

  // Kills every connection to the secondary but the caller's own.
  void KillOtherConnections() {
    std::vector<int64_t> ids;
    {
      auto rows =
          admin_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND USER = 'root'");
      ASSERT_TRUE(rows.ok());
      while (rows->Next()) {
        int64_t id = 0;
        ASSERT_FALSE(rows->Scan({id}));
        ids.push_back(id);
      }
    }
    for (int64_t id : ids) (void)admin_->Execute(fmt::format("KILL {}", id));
  }

  // Waits up to 10 s for the secondary to hold `n` open transactions that changed rows.
  bool OpenTransactionsWithRowsBecome(int64_t n) {
    auto count = [&] {
      int64_t open = -1;
      EXPECT_FALSE(admin_->QueryRow(
          "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_rows_modified > 0", {}, {open}));
      return open;
    };
    // The server refreshes that table only when it was not read for 100 ms.
    for (auto until = std::chrono::steady_clock::now() + 10s; count() != n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(150ms);
    }
    return count() == n;
  }

  std::string Contents() {
    std::string t, n;
    EXPECT_FALSE(admin_->QueryRow(
        "SELECT IFNULL((SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM velmora.t), ''), "
        "IFNULL((SELECT GROUP_CONCAT(a ORDER BY a) FROM velmora.nokey), '')",
        {}, {t, n}));
    return t + "|" + n;
  }

  static inline TestServer* secondary_ = nullptr;
  sql::ConnectionSettings settings_;
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::unique_ptr<sql::PoolRef> pool_;
  std::unique_ptr<EventHandlers> handlers_;
  std::unique_ptr<PositionManager> positions_;
  std::unique_ptr<GroupedApplier> applier_;
  std::shared_ptr<sql::Pool> admin_;
  SQLBuilder builder_;
  std::shared_ptr<const RowTarget> tTarget_ = std::make_shared<const RowTarget>(
      RowTarget{"velmora", "t", "", "INSERT INTO `velmora`.`t` (`id`, `v`)", "", ""});
  std::shared_ptr<const RowTarget> nokeyTarget_ =
      std::make_shared<const RowTarget>(RowTarget{"velmora", "nokey", "", "INSERT INTO `velmora`.`nokey` (`a`)", "", ""});
};

TEST_P(GroupedApplierFailures, EndsAtATransactionBoundaryWithItsPosition) {
  const FailureCase& c = GetParam();
  if (*c.setup) secondary_->Sql(c.setup);
  CapturedLog log;
  const int64_t loadsBefore = ComLoad();
  applier_->sendAheadBytes = 1;
  uint32_t offset = 100;
  for (const Steps& steps : c.transactions) {
    for (const std::string& step : steps) {
      AddStep(step);
      if (c.ahead == Ahead::kPartial) applier_->SendAhead(true);
    }
    if (c.ahead == Ahead::kStreamed) {
      applier_->maxGroupBytes = 1;
      applier_->SendAhead(true);
      if (c.fault == Fault::kKillAhead) {
        // Only the secondary's open transaction holds the rows then.
        EXPECT_TRUE(OpenTransactionsWithRowsBecome(1));
        KillOtherConnections();
      }
    }
    applier_->EndTransaction(PositionSave{{kFile, offset += 100, ""}, std::nullopt},
                             static_cast<uint32_t>(std::time(nullptr)));
    if (c.ahead == Ahead::kCompleted) applier_->SendAhead(false);
  }
  if (c.openBeforeCommit) {
    // Seen from outside: the rows are on the secondary, not yet committed.
    EXPECT_TRUE(OpenTransactionsWithRowsBecome(1));
    EXPECT_EQ(Contents(), "|");
  }

  std::unique_ptr<sql::Session> locker;
  std::thread release;
  bool faulted = false;
  auto holdLock = [&] {
    auto session = admin_->Acquire();
    ASSERT_TRUE(session.ok());
    locker = std::make_unique<sql::Session>(std::move(session).value());
    ASSERT_TRUE(locker->Execute("START TRANSACTION").ok());
    ASSERT_TRUE(locker->Execute("UPDATE velmora.t SET v = v WHERE id = 1").ok());
  };
  // Far longer than the test may take: only the stop ends the wait.
  std::chrono::steady_clock::time_point stopAsked;
  auto stopAt = [&](const char* line) {
    handlers_->executor().retryDelay = 60s;
    handlers_->executor().reconnectStep = 60s;
    release = std::thread([&, line] {
      EXPECT_TRUE(log.WaitFor(line, 60s));
      stopAsked = std::chrono::steady_clock::now();
      stop_->Request();
    });
  };
  switch (c.fault) {
    case Fault::kNone:
      break;
    case Fault::kKillBeforeCommit:
      applier_->testStep = [&](std::string_view step) -> platform::Status {
        if (step == "commit" && !faulted) {
          faulted = true;
          KillOtherConnections();
        }
        return platform::Ok();
      };
      break;
    case Fault::kLostAfterCommit:
      applier_->testStep = [&](std::string_view step) -> platform::Status {
        if (step != "committed" || faulted) return platform::Ok();
        faulted = true;
        KillOtherConnections();
        return platform::Error("Error 2013: Lost connection to server during query: invalid connection",
                               platform::ErrorKind::kGeneric, 2013);
      };
      break;
    case Fault::kLostWhileCommitting:
      applier_->testStep = [&](std::string_view step) -> platform::Status {
        if (faulted) return platform::Ok();
        if (step == "commit") {
          EXPECT_TRUE(admin_->Execute("SET GLOBAL binlog_commit_wait_count = 2, binlog_commit_wait_usec = 700000").ok());
        }
        if (step != "commit sent") return platform::Ok();
        faulted = true;
        return platform::Error("Error 2013: Lost connection to server during query: invalid connection",
                               platform::ErrorKind::kGeneric, 2013);
      };
      break;
    case Fault::kKillAhead:
      if (c.ahead != Ahead::kStreamed) KillOtherConnections();
      break;
    case Fault::kRowLocked:
      ASSERT_NO_FATAL_FAILURE(holdLock());
      release = std::thread([&] {
        std::this_thread::sleep_for(1500ms);
        (void)locker->Execute("ROLLBACK");
      });
      break;
    case Fault::kStopWhileLocked:
      ASSERT_NO_FATAL_FAILURE(holdLock());
      stopAt("[RETRY] Transaction group retried after a lock conflict");
      break;
    case Fault::kStopWhileAway:
      secondary_->Stop();
      stopAt("[RECONNECT] Reconnection attempt 1/5 failed");
      break;
  }

  applier_->CommitCompleted();
  if (Stops(c.fault)) {
    // As the service stops.
    applier_->Abandon();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 3s);
    EXPECT_TRUE(applier_->Interrupted());
  }
  if (release.joinable()) release.join();
  if (locker) (void)locker->Execute("ROLLBACK");
  if (c.fault == Fault::kLostWhileCommitting) {
    EXPECT_TRUE(admin_->Execute("SET GLOBAL binlog_commit_wait_count = 0, binlog_commit_wait_usec = 100000").ok());
  }
  if (c.fault == Fault::kStopWhileAway) {
    secondary_->Restart();
    admin_ = secondary_->OpenPool();
  }

  EXPECT_EQ(Contents(), c.rows);
  EXPECT_EQ(ComLoad() > loadsBefore, c.loads);
  EXPECT_EQ(handlers_->context().health().Failures("velmora", "t"), c.tFailuresInARow);
  auto saved = positions_->Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->file, kFile);
  EXPECT_EQ(saved->offset, Stops(c.fault) || c.lost ? 4u : offset);
  EXPECT_EQ(static_cast<bool>(applier_->Failure()), c.lost);
  EXPECT_FALSE(applier_->group().hasCompleted());
  EXPECT_EQ(handlers_->rowsApplied(), c.applied);
  for (const char* prefix : c.logged) {
    EXPECT_FALSE(log.StartingWith(prefix).empty()) << prefix << " in " << ::testing::PrintToString(log.Messages());
  }
  for (const char* prefix : c.notLogged) EXPECT_TRUE(log.StartingWith(prefix).empty()) << prefix;
  // No line per row but when applied row by row: one progress line.
  const bool rowByRow = !log.StartingWith("[GROUP]").empty();
  EXPECT_EQ(log.StartingWith("[SUCCESS]").empty(), !rowByRow);
  EXPECT_TRUE(log.StartingWith("[INSERT]").empty());
  EXPECT_EQ(log.StartingWith("[APPLIED] ").size(), Stops(c.fault) || c.lost ? 0u : 1u)
      << ::testing::PrintToString(log.Messages());
}

// A secondary that never comes back: after its attempts each transaction of
// the group fails aloud and counts against its table; no position moves.
TEST_F(GroupedApplierFailures, ASecondaryAwayForGoodFailsEachTransactionAloud) {
  CapturedLog log;
  sql::ConnectionSettings away = settings_;
  away.port = 3569;  // nothing listens here
  auto pool = sql::Pool::Open(away);
  ASSERT_TRUE(pool.ok());
  sql::PoolRef ref(pool.value());
  EventHandlers handlers(ref, away);
  handlers.executor().reconnectStep = 1ms;
  handlers.executor().retryDelay = 1ms;
  PositionManager positions(ref);
  applier_ = std::make_unique<GroupedApplier>(ref, handlers.context(), positions);
  handlers.SetApplier(std::make_unique<TransactionApplier>(*applier_, handlers.context()));
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  AddStep("I 1 10");
  applier_->EndTransaction(PositionSave{{kFile, 200, ""}, std::nullopt}, now);
  AddStep("I 2 20");
  AddStep("N 3");
  applier_->EndTransaction(PositionSave{{kFile, 300, ""}, std::nullopt}, now);

  applier_->CommitCompleted();

  const std::vector<std::string> expectedErrors = {
      "[ERROR] Transaction ending at mysql-bin.000007:200 not applied: the secondary's connection was lost 5 times",
      "[ERROR] Transaction ending at mysql-bin.000007:300 not applied: the secondary's connection was lost 5 times"};
  EXPECT_EQ(log.StartingWith("[ERROR] Transaction ending at "), expectedErrors);
  const std::vector<std::string> expectedFailures = {"[FAILURE] velmora.t failure count: 1/5",
                                                     "[FAILURE] velmora.t failure count: 2/5",
                                                     "[FAILURE] velmora.nokey failure count: 1/5"};
  EXPECT_EQ(log.StartingWith("[FAILURE]"), expectedFailures);
  EXPECT_EQ(handlers.rowsApplied(), 0);
  EXPECT_FALSE(applier_->group().hasCompleted());
  applier_.reset();

  EXPECT_EQ(Contents(), "|");
  auto saved = positions_->Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->offset, 4u);
}

// A stop while rows of the transaction under way went ahead: none of them
// stays, and the position does not move.
TEST_F(GroupedApplierFailures, AStopTakesBackTheRowsThatWentAhead) {
  applier_->sendAheadBytes = 1;
  for (const char* step : {"I 1 10", "N 1"}) {
    AddStep(step);
    applier_->SendAhead(true);
  }
  ASSERT_TRUE(OpenTransactionsWithRowsBecome(1));
  applier_->CommitCompleted();  // nothing has ended: nothing to commit
  applier_->Abandon();
  EXPECT_TRUE(OpenTransactionsWithRowsBecome(0));
  EXPECT_EQ(Contents(), "|");
  auto saved = positions_->Load();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->offset, 4u);
}

INSTANTIATE_TEST_SUITE_P(Faults, GroupedApplierFailures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The group's texts: INSERTs of one table and checks merged, within bounds;
// everything else one statement each.
TEST(TransactionGroup, MergesConsecutiveInsertsWithinTheirBounds) {
  auto t = std::make_shared<const RowTarget>(RowTarget{"velmora", "t", "", "INSERT INTO `velmora`.`t` (`id`)", "", ""});
  auto checked = std::make_shared<const RowTarget>(
      RowTarget{"velmora", "t", "SET STATEMENT foreign_key_checks=0 FOR ", "INSERT INTO `velmora`.`t` (`id`)", "", ""});
  auto u = std::make_shared<const RowTarget>(RowTarget{"velmora", "u", "", "INSERT INTO `velmora`.`u` (`id`)", "", ""});
  auto byKey = std::make_shared<const RowTarget>(
      RowTarget{"velmora", "t", "", "", "DELETE FROM `velmora`.`t` WHERE (`id`, `k`) IN ", ""});
  struct Case {
    // null target: a statement; a DELETE target: the key tuple (or, empty: no key values)
    std::vector<std::pair<std::shared_ptr<const RowTarget>, std::string>> entries;
    size_t batchBytes;
    std::vector<std::string> batches;
  };
  const std::vector<Case> cases = {
      {{{t, "(1)"}, {t, "(2)"}, {t, "(3)"}},
       1000,
       {"INSERT INTO `velmora`.`t` (`id`) VALUES (1),(2),(3)"}},
      {{{t, "(1)"}, {checked, "(2)"}, {t, "(3)"}, {u, "(4)"}, {u, "(5)"}},
       1000,
       {"BEGIN NOT ATOMIC INSERT INTO `velmora`.`t` (`id`) VALUES (1);SET STATEMENT foreign_key_checks=0 FOR "
        "INSERT INTO `velmora`.`t` (`id`) VALUES (2);INSERT INTO `velmora`.`t` (`id`) VALUES (3);INSERT INTO "
        "`velmora`.`u` (`id`) VALUES (4),(5); END"}},
      {{{t, "(1)"}, {nullptr, "SAVEPOINT `a`"}, {t, "(2)"}},
       1000,
       {"BEGIN NOT ATOMIC INSERT INTO `velmora`.`t` (`id`) VALUES (1);SAVEPOINT `a`;INSERT INTO `velmora`.`t` "
        "(`id`) VALUES (2); END"}},
      // Bounded: a merged INSERT and a text stay within the bytes given,
      // the block's own words counted.
      {{{t, "(1)"}, {t, "(2)"}, {t, "(3)"}, {nullptr, "DELETE FROM `velmora`.`t` WHERE `id` = 1"}},
       47,
       {"INSERT INTO `velmora`.`t` (`id`) VALUES (1),(2)", "INSERT INTO `velmora`.`t` (`id`) VALUES (3)",
        "DELETE FROM `velmora`.`t` WHERE `id` = 1"}},
      {{{nullptr, "SAVEPOINT `a`"}, {nullptr, "SAVEPOINT `b`"}},
       48,
       {"SAVEPOINT `a`", "SAVEPOINT `b`"}},
      {{{nullptr, "SAVEPOINT `a`"}, {nullptr, "SAVEPOINT `b`"}},
       49,
       {"BEGIN NOT ATOMIC SAVEPOINT `a`;SAVEPOINT `b`; END"}},
      // DELETEs by key merge the same way; one alone, or one without key
      // values, keeps its own text.
      {{{byKey, "(1, 'a')"}, {byKey, "(2, 'b')"}, {byKey, ""}, {byKey, "(3, 'c')"}, {t, "(4)"}, {byKey, "(5, 'e')"}},
       1000,
       {"BEGIN NOT ATOMIC DELETE FROM `velmora`.`t` WHERE (`id`, `k`) IN ((1, 'a'),(2, 'b'));DELETE FROM "
        "`velmora`.`t` WHERE <row>;DELETE FROM `velmora`.`t` WHERE <row (3, 'c')>;INSERT INTO `velmora`.`t` (`id`) "
        "VALUES (4);DELETE FROM `velmora`.`t` WHERE <row (5, 'e')>; END"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    TransactionGroup group;
    for (const auto& [target, text] : cases[i].entries) {
      GroupEntry e;
      e.kind = !target ? GroupEntry::Kind::kSavepoint
                       : target->deleteHead.empty() ? GroupEntry::Kind::kInsert : GroupEntry::Kind::kDelete;
      e.target = target;
      e.text = text;
      if (e.kind == GroupEntry::Kind::kDelete) {
        // As the row path writes it, which stands when the DELETE goes alone.
        e.keyTuple = text;
        e.text = text.empty() ? "DELETE FROM `velmora`.`t` WHERE <row>" : "DELETE FROM `velmora`.`t` WHERE <row " + text + ">";
      }
      group.Add(std::move(e));
    }
    // A transaction under way is not part of the texts.
    group.EndTransaction({});
    GroupEntry partial;
    partial.target = t;
    partial.text = "(9)";
    group.Add(partial);
    std::vector<std::string> texts;
    for (const Batch& b : group.CompletedBatches(cases[i].batchBytes, cases[i].batchBytes)) texts.push_back(b.text);
    EXPECT_EQ(texts, cases[i].batches) << "case " << i;
    EXPECT_EQ(group.partialRows(), 1u);
  }
  // A block holds at most 500 statements, whatever their bytes.
  TransactionGroup group;
  for (int i = 0; i < 501; ++i) {
    GroupEntry e;
    e.kind = GroupEntry::Kind::kSavepoint;
    e.text = "SAVEPOINT `a`";
    group.Add(std::move(e));
  }
  group.EndTransaction({});
  const std::vector<Batch> batches = group.CompletedBatches(size_t{1} << 20, size_t{1} << 20);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].text, "SAVEPOINT `a`");
  // A merged DELETE holds at most 5,000 keys, whatever their bytes: a longer
  // IN list makes the server scan the table.
  TransactionGroup deletes;
  for (int i = 1; i <= 5002; ++i) {
    GroupEntry e;
    e.kind = GroupEntry::Kind::kDelete;
    e.target = byKey;
    e.keyTuple = fmt::format("({}, 'a')", i);
    e.text = "DELETE FROM `velmora`.`t` WHERE <row>";
    deletes.Add(std::move(e));
  }
  deletes.EndTransaction({});
  const std::vector<Batch> merged = deletes.CompletedBatches(size_t{1} << 20, size_t{1} << 20);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_TRUE(merged[0].text.starts_with("BEGIN NOT ATOMIC DELETE FROM `velmora`.`t` WHERE (`id`, `k`) IN ((1, 'a'),"))
      << merged[0].text.substr(0, 100);
  EXPECT_TRUE(merged[0].text.ends_with(
      "(5000, 'a'));DELETE FROM `velmora`.`t` WHERE (`id`, `k`) IN ((5001, 'a'),(5002, 'a')); END"))
      << merged[0].text.substr(merged[0].text.size() - 100);
  // Folded, rows 1-5 deleted, inserted again with 35 others and deleted
  // again: one DELETE of 1-5, then one LOAD DATA of the 35 rows between
  // the folded ones, or a multi-row INSERT of them.
  RowTarget foldingTarget{"velmora", "f", "", "INSERT INTO `velmora`.`f` (`id`)",
                          "DELETE FROM `velmora`.`f` WHERE (`id`) IN ", "LOAD DATA <f>"};
  foldingTarget.foldable = true;
  auto folding = std::make_shared<const RowTarget>(std::move(foldingTarget));
  TransactionGroup churn;
  auto add = [&](GroupEntry::Kind kind, int id) {
    GroupEntry e;
    e.kind = kind;
    e.target = folding;
    e.keyTuple = fmt::format("({})", id);
    e.text = kind == GroupEntry::Kind::kInsert ? fmt::format("('{}')", id) : "DELETE FROM `velmora`.`f` WHERE <row>";
    churn.Add(std::move(e));
  };
  for (int id = 1; id <= 5; ++id) add(GroupEntry::Kind::kDelete, id);
  for (int id = 1; id <= 40; ++id) add(GroupEntry::Kind::kInsert, id);
  for (int id = 1; id <= 5; ++id) add(GroupEntry::Kind::kDelete, id);
  churn.EndTransaction({});
  const std::vector<Batch> loaded = churn.CompletedBatches(size_t{1} << 20, size_t{1} << 20, 32, true);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].text, "DELETE FROM `velmora`.`f` WHERE (`id`) IN ((1),(2),(3),(4),(5))");
  EXPECT_EQ(loaded[1].loadRows, 35u);
  EXPECT_EQ(std::count(loaded[1].loadData.begin(), loaded[1].loadData.end(), '\n'), 35);
  EXPECT_TRUE(loaded[1].loadData.starts_with("6\t") || loaded[1].loadData.starts_with("6\n")) << loaded[1].loadData;
  const std::vector<Batch> inserted = churn.CompletedBatches(size_t{1} << 20, size_t{1} << 20, 0, true);
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_TRUE(inserted[0].text.ends_with("INSERT INTO `velmora`.`f` (`id`) VALUES ('6'),('7')" +
                                         [] {
                                           std::string rest;
                                           for (int id = 8; id <= 40; ++id) rest += fmt::format(",('{}')", id);
                                           return rest;
                                         }() + "; END"))
      << inserted[0].text;
  // Not asked to fold, every change goes.
  EXPECT_EQ(churn.CompletedBatches(size_t{1} << 20, size_t{1} << 20, 32, false)[1].loadRows, 40u);
}

TEST(TransactionGroup, SavepointStatementsAreRebuiltWithTheirNameQuoted) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"SAVEPOINT `s 1`", "SAVEPOINT `s 1`"},
      {"ROLLBACK TO `s2`", "ROLLBACK TO SAVEPOINT `s2`"},
      {"rollback to savepoint sp", "ROLLBACK TO SAVEPOINT `sp`"},
      {"SAVEPOINT `a``b`", "SAVEPOINT `a``b`"},
      {"SAVEPOINT `a`; DROP TABLE t", std::nullopt},
      {"ROLLBACK", std::nullopt},
      {"RELEASE SAVEPOINT `a`", std::nullopt},
      {"SAVEPOINT", std::nullopt},
  };
  for (const auto& [binlog, rebuilt] : cases) EXPECT_EQ(SavepointStatement(binlog), rebuilt) << binlog;
}

// The stream in transaction mode from a real primary.
class GroupedStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = TestServer::Start("grouped-stream-primary", 3542, Role::kPrimary, {"--binlog-row-metadata=FULL"})
                   .release();
    secondary_ = TestServer::Start("grouped-stream-secondary", 3543, Role::kSecondary).release();
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete secondary_;
  }

  void SetUp() override {
    const char* tables =
        "DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora;"
        "CREATE TABLE velmora.t (id INT PRIMARY KEY, v INT);"
        "CREATE TABLE velmora.nokey (a INT, b VARCHAR(10));"
        "CREATE TABLE velmora.aria (a INT) ENGINE=Aria;";
    primary_->Sql(tables);
    secondary_->Sql(tables);
    settings_ = secondary_->Settings("velmora");
    settings_.sessionStatements = {"SET time_zone = '+00:00'"};
    settings_.localData = true;  // as the service's own in this mode
    auto pool = sql::Pool::Open(settings_);
    ASSERT_TRUE(pool.ok());
    pool_ = std::make_unique<sql::PoolRef>(pool.value());
    primaryPool_ = primary_->OpenPool();
    std::string status = primary_->Sql("SHOW MASTER STATUS");
    std::string file = status.substr(0, status.find('\t'));
    std::string pos = status.substr(file.size() + 1, status.find('\t', file.size() + 1) - file.size() - 1);
    secondary_->Sql(
        "CREATE TABLE velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT, "
        "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);"
        "INSERT INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, '" + file + "', " + pos + ")");
  }

  bool SameData(std::chrono::seconds timeout, const std::vector<std::string>& tables = {"t", "nokey", "aria"}) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      bool same = true;
      for (const std::string& t : tables) {
        same = same && testsupport::TableDigest(*primaryPool_, "velmora", t) ==
                           testsupport::TableDigest(*pool_->Get(), "velmora", t);
      }
      if (same) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits up to `timeout` for `query` on the secondary to answer `expected`.
  bool SecondaryAnswers(const std::string& query, const std::string& expected, std::chrono::seconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         secondary_->Sql(query) != expected && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    return secondary_->Sql(query) == expected;
  }

  // `configure` runs before the stream starts.
  void StartService(const std::function<void(GroupedApplier&)>& configure = {}) {
    BinlogConfig config{"127.0.0.1", primary_->port(), "root", primary_->password(), 100, "mariadb-primary", {}};
    ServiceContext context{&signals_, settings_};
    context.applyMode = ApplyMode::kTransaction;
    service_ = NewBinlogSyncService(primaryPool_, *pool_, config, context);
    ASSERT_NE(service_->groupedApplier(), nullptr);
    if (configure) configure(*service_->groupedApplier());
    run_ = std::async(std::launch::async, [this] { return service_->StartWithStop(); });
  }
  void StopService() {
    if (!service_) return;
    signals_.Deliver(SIGTERM);
    ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(run_.get());
    service_.reset();
  }
  void TearDown() override { StopService(); }

  static inline TestServer* primary_ = nullptr;
  static inline TestServer* secondary_ = nullptr;
  SignalHub signals_;
  sql::ConnectionSettings settings_;
  std::unique_ptr<sql::PoolRef> pool_;
  std::shared_ptr<sql::Pool> primaryPool_;
  std::unique_ptr<BinlogSyncService> service_;
  std::future<platform::Status> run_;
};

// Held XA rows are applied at their XA COMMIT inside a group; across a
// restart the position stays at the prepared transaction, and the rows
// after it, read again, count as applied.
TEST_F(GroupedStream, HeldXaRowsAcrossARestartApplyOnceAtTheirCommit) {
  CapturedLog log;
  StartService();
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
  primary_->Sql("XA START 'later'; INSERT INTO velmora.t VALUES (1, 1); XA END 'later'; XA PREPARE 'later'");
  // Keyed: a keyless row read again would be applied twice (see README).
  primary_->Sql("INSERT INTO velmora.t VALUES (10, 10); INSERT INTO velmora.t VALUES (11, 11)");
  auto probe = secondary_->OpenPool();
  auto contents = [&] {
    std::string got;
    auto err = probe->QueryRow("SELECT CONCAT(IFNULL((SELECT GROUP_CONCAT(id ORDER BY id) FROM velmora.t), ''), "
                               "'|', IFNULL((SELECT GROUP_CONCAT(a) FROM velmora.nokey), ''))",
                               {}, {got});
    return err ? err->message() : got;
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       contents() != "10,11|" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(contents(), "10,11|");
  StopService();
  StartService();
  primary_->Sql("XA COMMIT 'later'");
  ASSERT_TRUE(SameData(60s)) << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(contents(), "1,10,11|");
  for (const auto& line : log.Lines()) EXPECT_NE(line.level, "ERROR") << line.msg;
  EXPECT_EQ(log.StartingWith("[SUCCESS] Row already applied before the restart: ").size(), 2u);
}

// Long runs of INSERT rows go as LOAD DATA where the secondary allows it,
// and end as the INSERTs would: every kind of value byte for byte, the
// secondary's own row met as the INSERT meets it, local_infile OFF answered
// by INSERTs.
TEST_F(GroupedStream, LongRunsOfInsertRowsEndAsTheirInserts) {
  struct Case {
    const char* name;
    bool allowed;         // the secondary's local_infile
    bool secondaryHas5;  // a row of its own at key 5
    const char* rowMetadata = "FULL";  // the primary's binlog_row_metadata
  };
  const Case cases[] = {{"loaded", true, false},
                        {"loaded, types from the binlog, names from the catalogue", true, false, "NO_LOG"},
                        {"a duplicate key", true, true},
                        {"local_infile OFF", false, false}};
  const std::string kinds =
      "DROP TABLE IF EXISTS velmora.kinds; CREATE TABLE velmora.kinds (id INT PRIMARY KEY, u BIGINT UNSIGNED, "
      "de DECIMAL(30,6), d DOUBLE, dt DATETIME(6), l VARCHAR(20) CHARACTER SET latin1, b VARBINARY(20), "
      "t TEXT CHARACTER SET utf8mb4, j JSON, n INT NULL)";
  const std::string rows =
      "USE velmora; INSERT INTO kinds SELECT seq, 18446744073709551615 - seq, seq / 7 - 1000, 1 / seq, "
      "'2024-02-29 23:59:59.5' + INTERVAL seq SECOND, CONCAT('caf', CHAR(233 USING latin1), CHAR(9), '\\\\N'), "
      "UNHEX(CONCAT('005C0A09', HEX(seq))), CONCAT('t\\t\\n', CHAR(92), seq, ' \u00e9\U0001F600'), "
      "JSON_OBJECT('k', seq), IF(seq % 3 = 0, NULL, seq) FROM seq_1_to_60";
  const std::string read = "SELECT id, u, de, d, dt, HEX(l), HEX(b), HEX(t), j, n FROM velmora.kinds WHERE id <> 5";
  const std::string comLoad =
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_LOAD'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->Sql("SET sql_log_bin = 0; " + kinds);
    secondary_->Sql(kinds + fmt::format("; SET GLOBAL local_infile = {}", c.allowed ? 1 : 0));
    if (c.secondaryHas5) secondary_->Sql("INSERT INTO velmora.kinds (id, t) VALUES (5, 'its own')");
    const std::string loadsBefore = secondary_->Sql(comLoad);
    primary_->Sql(std::string("SET GLOBAL binlog_row_metadata = ") + c.rowMetadata);
    CapturedLog log;
    StartService();
    ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
    primary_->Sql(rows);
    EXPECT_TRUE(SecondaryAnswers(read, primary_->Sql(read), 30s));
    StopService();
    primary_->Sql("SET GLOBAL binlog_row_metadata = FULL");
    secondary_->Sql("SET GLOBAL local_infile = 1");
    EXPECT_EQ(secondary_->Sql(comLoad) != loadsBefore, c.allowed);
    EXPECT_EQ(log.StartingWith("[GROUP] The secondary does not allow LOAD DATA LOCAL INFILE").size(), c.allowed ? 0u : 1u);
    if (c.secondaryHas5) {
      EXPECT_EQ(secondary_->Sql("SELECT t FROM velmora.kinds WHERE id = 5"), "its own\n");
      EXPECT_EQ(log.StartingWith("[GROUP] Applying 1 transactions row by row: LOAD DATA wrote 59 of 60 rows with 1 "
                                 "warnings").size(), 1u) << ::testing::PrintToString(log.Messages());
      // As its INSERT is answered just after a start.
      EXPECT_EQ(log.StartingWith("[SUCCESS] Row already applied before the restart: Error 1062").size(), 1u);
    } else {
      for (const auto& line : log.Lines()) EXPECT_NE(line.level, "ERROR") << line.msg;
      EXPECT_TRUE(log.StartingWith("[GROUP] Applying").empty());
    }
  }
}

// Transactions that change a few rows again and again, as the primary
// writes them, in groups. Tables whose rows stand alone are written as each
// row's net change; a second unique key, a foreign key (either side) or a
// trigger on the secondary keep every change. The trigger counts the
// UPDATEs it saw; the secondary's count of deleted rows tells whether changes
// were folded.
TEST_F(GroupedStream, RowsChangedManyTimesEndAsOnThePrimary) {
  const std::string tables =
      "CREATE TABLE velmora.hot (id INT AUTO_INCREMENT PRIMARY KEY, k INT, c VARCHAR(20), KEY (k));"
      "CREATE TABLE velmora.twokeys (id INT PRIMARY KEY, u INT NOT NULL, UNIQUE (u));"
      "CREATE TABLE velmora.parent (id INT PRIMARY KEY, v INT);"
      "CREATE TABLE velmora.child (id INT PRIMARY KEY, p INT, v INT, FOREIGN KEY (p) REFERENCES velmora.parent (id));"
      "CREATE TABLE velmora.trig (id INT PRIMARY KEY, v INT);"
      "INSERT INTO velmora.parent VALUES (1, 0), (2, 0), (3, 0)";
  const std::vector<std::string> compared = {"hot", "twokeys", "parent", "child", "trig"};
  // Rows [1, n] of each table, as the primary holds them while the script is written.
  struct Table {
    const char* name;
    int rows;
    std::vector<bool> present;
  };
  auto workload = [](int transactions, int64_t& deletes, int64_t& trigUpdates) {
    std::mt19937 random(7);
    std::vector<Table> tables = {{"hot", 5, {}}, {"twokeys", 4, {}}, {"child", 4, {}}, {"trig", 4, {}}};
    for (Table& t : tables) t.present.assign(t.rows + 1, false);
    int next = 1000;  // a value no row holds yet
    std::string out = "USE velmora;";
    for (int x = 0; x < transactions; ++x) {
      out += "START TRANSACTION;";
      for (int step = 0; step < 12; ++step) {
        Table& t = tables[random() % tables.size()];
        const int id = 1 + static_cast<int>(random() % t.rows);
        const std::string name = t.name;
        ++next;
        if (!t.present[id]) {
          if (name == "hot") out += fmt::format("INSERT INTO hot VALUES ({}, {}, 'i{}');", id, next, next);
          if (name == "twokeys") out += fmt::format("INSERT INTO twokeys VALUES ({}, {});", id, next);
          if (name == "child") out += fmt::format("INSERT INTO child VALUES ({}, {}, {});", id, 1 + next % 3, next);
          if (name == "trig") out += fmt::format("INSERT INTO trig VALUES ({}, {});", id, next);
          t.present[id] = true;
        } else if (random() % 3 == 0) {
          out += fmt::format("DELETE FROM {} WHERE id = {};", name, id);
          t.present[id] = false;
          ++deletes;
        } else {
          if (name == "hot") out += fmt::format("UPDATE hot SET k = {}, c = 'u{}' WHERE id = {};", next, next, id);
          if (name == "twokeys") out += fmt::format("UPDATE twokeys SET u = {} WHERE id = {};", next, id);
          if (name == "child") out += fmt::format("UPDATE child SET p = {}, v = {} WHERE id = {};", 1 + next % 3, next, id);
          if (name == "trig") {
            out += fmt::format("UPDATE trig SET v = {} WHERE id = {};", next, id);
            ++trigUpdates;
          }
        }
        if (step % 4 == 0) out += fmt::format("UPDATE parent SET v = {} WHERE id = {};", next, 1 + next % 3);
      }
      out += "COMMIT;";
    }
    // A row only the primary held, past the secondary's counter, deleted,
    // inserted and deleted again: the secondary's AUTO_INCREMENT counts the
    // insert as the primary's does.
    out += "START TRANSACTION; DELETE FROM hot WHERE id = 500; INSERT INTO hot VALUES (500, 0, '');"
           "DELETE FROM hot WHERE id = 500; COMMIT;";
    ++deletes;  // the first finds nothing on the secondary
    return out;
  };
  auto status = [&](const char* name) {
    return std::stoll(secondary_->Sql(
        fmt::format("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '{}'", name)));
  };
  const std::string counter =
      "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = 'hot'";
  struct Case {
    const char* name;
    bool fold;
    // The secondary's account holds the grants the README lists, which
    // leave out TRIGGER: it cannot see whether a table has triggers.
    bool narrow = false;
  };
  const Case cases[] = {{"folded", true}, {"every change", false}, {"an account that cannot see triggers", true, true}};
  const sql::ConnectionSettings rootSettings = settings_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool folds = c.fold && !c.narrow;
    primary_->Sql("SET sql_log_bin = 0; DROP TABLE IF EXISTS velmora.child, velmora.hot, velmora.twokeys, "
                  "velmora.parent, velmora.trig;" + tables);
    secondary_->Sql(
        "DROP TABLE IF EXISTS velmora.child, velmora.hot, velmora.twokeys, velmora.parent, velmora.trig, "
        "velmora.trig_updates;" + tables +
        "; CREATE TABLE velmora.trig_updates (n INT); INSERT INTO velmora.trig_updates VALUES (0);"
        "CREATE TRIGGER velmora.counted AFTER UPDATE ON velmora.trig FOR EACH ROW "
        "UPDATE velmora.trig_updates SET n = n + 1");
    settings_ = rootSettings;
    if (c.narrow) {
      std::random_device seed;
      settings_.user = "notrigger";
      settings_.password = fmt::format("Nt-{:08x}{:08x}", seed(), seed());
      secondary_->Sql("DROP USER IF EXISTS notrigger@'127.0.0.1'; CREATE USER notrigger@'127.0.0.1' IDENTIFIED BY '" +
                      settings_.password +
                      "'; GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX ON velmora.* TO "
                      "notrigger@'127.0.0.1'");
    }
    auto pool = sql::Pool::Open(settings_);
    ASSERT_TRUE(pool.ok());
    pool_ = std::make_unique<sql::PoolRef>(pool.value());
    CapturedLog log;
    StartService([&](GroupedApplier& applier) { applier.foldRowChanges = c.fold; });
    ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
    // The first rows after a start may meet rows there already: none fold.
    primary_->Sql("UPDATE velmora.parent SET v = 1 WHERE id = 1");
    ASSERT_TRUE(SameData(60s, compared));
    int64_t deletes = 0;
    int64_t trigUpdates = 0;
    const std::string script = workload(120, deletes, trigUpdates);
    const int64_t deletedBefore = status("HANDLER_DELETE");
    primary_->Sql("SET sql_log_bin = 0; INSERT INTO velmora.hot VALUES (500, 0, '')");
    primary_->Sql(script);
    EXPECT_TRUE(SameData(60s, compared)) << ::testing::PrintToString(log.Messages());
    const std::string expectedCounter = primary_->Sql(counter);
    EXPECT_TRUE(SecondaryAnswers(counter, expectedCounter, 10s)) << secondary_->Sql(counter) << " against " << expectedCounter;
    StopService();
    EXPECT_EQ(secondary_->Sql("SELECT n FROM velmora.trig_updates"), std::to_string(trigUpdates) + "\n");
    const int64_t deleted = status("HANDLER_DELETE") - deletedBefore;
    // The server may count a delete of its own now and then.
    if (folds) {
      EXPECT_LT(deleted, deletes);
    } else {
      EXPECT_GE(deleted, deletes);
    }
    for (const auto& line : log.Lines()) EXPECT_NE(line.level, "ERROR") << line.msg;
    EXPECT_TRUE(log.StartingWith("[GROUP] Applying").empty()) << ::testing::PrintToString(log.Messages());
  }
}

// Run with the default send-ahead bound and with everything sent ahead at once.
class GroupedStreamAhead : public GroupedStream, public ::testing::WithParamInterface<size_t> {};

TEST_P(GroupedStreamAhead, StatementsSavepointsAndALargeTransactionEndAsOnThePrimary) {
  CapturedLog log;
  std::atomic<int> commits{0};
  std::atomic<size_t> heldAtCommit{0};  // the most rows in memory at a commit
  StartService([&](GroupedApplier& applier) {
    applier.sendAheadBytes = GetParam();
    applier.maxTransactionRows = 1000;
    applier.maxGroupBytes = size_t{64} << 10;
    applier.testStep = [&](std::string_view step) {
      if (step == "committed") ++commits;
      if (step == "commit") heldAtCommit = std::max(heldAtCommit.load(), applier.group().entries().size());
      return platform::Status();
    };
  });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));

  // A statement event between groups runs after the rows before it and
  // before those after it.
  primary_->Sql(
      "INSERT INTO velmora.t VALUES (1, 1), (2, 2); TRUNCATE TABLE velmora.t; INSERT INTO velmora.t VALUES (3, 3);"
      "INSERT INTO velmora.nokey VALUES (1, 'a'), (1, 'a'); ALTER TABLE velmora.nokey ADD INDEX (a);"
      "UPDATE velmora.nokey SET b = 'b' LIMIT 1");
  // Rows rolled back to a savepoint stay in the binlog beside a
  // non-transactional write; they must not reach the secondary.
  primary_->Sql(
      "BEGIN; INSERT INTO velmora.t VALUES (11, 1); SAVEPOINT `s 2`; INSERT INTO velmora.aria VALUES (2);"
      "INSERT INTO velmora.t VALUES (12, 1); ROLLBACK TO `s 2`; INSERT INTO velmora.t VALUES (13, 1); COMMIT");
  ASSERT_TRUE(SameData(60s)) << ::testing::PrintToString(log.Messages());
  // One transaction of ten statements of 500 rows: past 1000 rows it commits
  // at the end of a statement, so in several parts.
  const int before = commits.load();
  std::string big = "BEGIN;";
  for (int s = 0; s < 10; ++s) {
    big += fmt::format("INSERT INTO velmora.t SELECT seq, {} FROM seq_{}_to_{};", s, 1000 + s * 500, 1499 + s * 500);
  }
  primary_->Sql("USE velmora;" + big + "COMMIT");
  ASSERT_TRUE(SameData(60s));
  EXPECT_GE(commits.load() - before, 5);
  // One statement past the group's byte bound streams, once its rows go
  // ahead as they come: memory holds a part of it at its commit, not all.
  heldAtCommit = 0;
  primary_->Sql("USE velmora; INSERT INTO velmora.nokey SELECT seq, 'streamed' FROM seq_1_to_6000");
  ASSERT_TRUE(SameData(60s));
  if (GetParam() == 1) {
    EXPECT_LT(heldAtCommit.load(), 3000u);
  }
  // One DELETE of more keys than a merged DELETE holds.
  primary_->Sql("USE velmora; INSERT INTO velmora.t SELECT seq, 7 FROM seq_6000_to_6100;"
                "DELETE FROM velmora.t WHERE id >= 1000");
  ASSERT_TRUE(SameData(60s));

  StopService();
  for (const auto& line : log.Lines()) {
    EXPECT_NE(line.level, "ERROR") << line.msg;
    EXPECT_EQ(line.msg.rfind("[INSERT]", 0), std::string::npos) << line.msg;
  }
  // Only the transaction that wrote the Aria table went row by row.
  EXPECT_EQ(log.StartingWith("[SUCCESS]").size(), 1u);
  EXPECT_FALSE(log.StartingWith("[APPLIED] ").empty());
  // The saved position is the primary's end: every commit moved it.
  std::string status = primary_->Sql("SHOW MASTER STATUS");
  std::string file = status.substr(0, status.find('\t'));
  std::string pos = status.substr(file.size() + 1, status.find('\t', file.size() + 1) - file.size() - 1);
  EXPECT_EQ(secondary_->Sql("SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position"),
            file + ":" + pos + "\n");
}

INSTANTIATE_TEST_SUITE_P(SendAhead, GroupedStreamAhead, ::testing::Values(size_t{2} << 20, size_t{1}),
                         [](const auto& info) { return info.param == 1 ? std::string("AtOnce") : std::string("Default"); });

}  // namespace
}  // namespace binlog_sync
