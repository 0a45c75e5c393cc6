// Statement events from a real primary's binlog, end to end through the
// service: each runs on the secondary as the primary parsed it, accounts and
// triggers stay on the primary, and XA transactions apply only when they commit.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// Binding the reference at namespace scope registers the pair during static initialisation, before
// any test body runs. Every test in the file works on these two servers, so a table made by one
// test must not clash with another test's names.
testsupport::ServerPairEnvironment& kServers =
    testsupport::AddServerPair("stmt", 3400, 3401, testsupport::GeneralLog::kOff);

class StatementEvents : public testsupport::ServiceFixture<> {
 protected:
  // The databases are made by hand on both sides first and the position is saved after that, so
  // the service starts reading past the primary's CREATE DATABASE and past whatever earlier tests
  // wrote. A position saved any earlier would replay those events on a secondary that already has
  // their results.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPools(*kServers.primary, *kServers.secondary));
    kServers.primary->Sql("CREATE DATABASE IF NOT EXISTS velmora");
    kServers.secondary->Sql("CREATE DATABASE IF NOT EXISTS velmora");
    testsupport::SavePositionAtPrimaryEnd(*kServers.primary, *kServers.secondary);
    StartService();
  }

  void TearDown() override { StopService(); }

  // Tests also call this in mid-run, after StopService, to go on under another setting. It returns
  // once the log shows that streaming has begun, so what a test writes next meets a running
  // stream. The default bound is 256 * 2^20 = 268435456 bytes, far more than the few XA rows
  // written here.
  void StartService(size_t maxHeldXaBytes = size_t{256} << 20) {
    service_ = MakeService();
    service_->maxHeldXaBytes = maxHeldXaBytes;
    // The hold bound has to be set before the run is given the service.
    run_.emplace(*service_, signals_);
    ASSERT_TRUE(log_.WaitFor(testsupport::kStreamingStarted, 30s));
  }

  // Does nothing when there is no service, so TearDown also works if SetUp gave up before making
  // one. A run that does not stop within 20 seconds fails the test, and the two members are then
  // left as they are.
  void StopService() {
    if (!service_) return;
    ASSERT_NO_FATAL_FAILURE(run_->Stop(20s));
    // The run was made from the service, so it goes first and never outlives it.
    run_.reset();
    service_.reset();
  }

  // Runs `statements` one by one in one session of the primary, so session
  // settings and raw bytes reach it as they stand.
  void OnPrimary(const std::vector<std::string>& statements) {
    // One session serves the whole list, because a SET in the first string has to govern the
    // statements after it. Taking a session for each statement could land them on different
    // connections with different settings.
    auto session = primaryPool_->Acquire();
    ASSERT_TRUE(session.ok()) << session.error().message();
    for (const auto& s : statements) {
      auto done = session->Execute(s);
      ASSERT_TRUE(done.ok()) << s << ": " << done.error().message();
    }
    session->Discard();  // its settings stay with it
  }

  // Everything the primary wrote before now has been handled once the
  // marker table shows on the secondary.
  void WaitForSecondaryToCatchUp() {
    // The name has to be new on each call: a table left by an earlier call would satisfy the probe
    // at once and prove nothing. The counter is raised before use, so the first call makes mark_1
    // and the next mark_2.
    const std::string name = "mark_" + std::to_string(++marker_);
    kServers.primary->Sql("CREATE TABLE velmora." + name + " (id INT)");
    const std::string probe = "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora' AND "
                              "TABLE_NAME = '" + name + "'";
    // Sql gives a result as text with a newline after each row, so a count of one reads as "1\n".
    if (!testsupport::WaitUntil([&] { return kServers.secondary->Sql(probe) == "1\n"; }, 30s, 50ms)) {
      FAIL() << "the secondary did not reach " << name;
    }
  }

  // Polls a one-value query; errors (a table not there yet) count as not yet.
  static void WaitForOnSecondary(const std::string& query, const std::string& want) {
    auto probe = kServers.secondary->OpenPool();
    std::string got;
    // QueryRow yields a false value on success, hence the negation. The last value read stays in
    // got, outside the lambda, so the failure message can show how far the secondary came.
    if (!testsupport::WaitUntil([&] { return !probe->QueryRow(query, {}, {got}) && got == want; }, 30s, 50ms)) {
      FAIL() << query << " never gave " << want << " (last: " << got << ")";
    }
  }

  // Joins the primary's answer and the secondary's with a bar, so one expected literal pins both
  // servers to the same known rows. Ids 1 and 2 on both read as "1\n2\n|1\n2\n".
  static std::string OnBoth(const std::string& query) {
    return kServers.primary->Sql(query) + "|" + kServers.secondary->Sql(query);
  }

  // GoogleTest makes a new fixture object for each test. A plain member would start from zero
  // again and reuse marker names that earlier tests left on the shared servers.
  static inline int marker_ = 0;
  // Members are destroyed in reverse order of declaration, so the run goes first, then the
  // service, and the log outlasts both.
  CapturedLog log_;
  std::unique_ptr<BinlogSyncService> service_;
  std::optional<testsupport::ServiceRun> run_;
};

// A text the primary parsed as one statement but a differently set session
// would end early and read on as further statements.
struct InjectionCase {
  // Also ends the table's name, as in inj_gbk, so it must be usable in an unquoted identifier.
  std::string name;
  std::string setting;  // the primary session's setting
  std::string literal;  // a comment that holds the trap
};

TEST_F(StatementEvents, TextsThatSplitUnderOtherSettingsRunAsTheOneStatementThePrimaryRan) {
  // Inside the literal this is plain text. If the string ended early, it would read as a DROP and
  // a CREATE USER, and the closing "-- " would turn the leftover quote into a comment, so the
  // injected text would parse without a syntax error.
  const std::string tail = " ; DROP TABLE velmora.canary ; CREATE USER intruder@localhost ; -- ";
  // All four literals have one shape: a byte 0x5C, two quotes, the tail and a last quote. Under
  // the primary's setting the 0x5C escapes nothing, the two quotes stand for one quote character,
  // and the string runs on to the last quote. Under another reading the 0x5C takes the first
  // quote, the second ends the string, and the tail becomes statements. For big5 the pair is 0xA5
  // 0x5C, one character in that set.
  const std::vector<InjectionCase> cases = {
      // Without backslash escapes \'' is a backslash and a quote; with them, a quote and the string's end.
      {"nbe", "SET sql_mode = 'NO_BACKSLASH_ESCAPES'", "'a\\''" + tail + "'"},
      // 0xBF5C is one GBK character; read as anything else, 0x5C escapes the quote that follows.
      {"gbk", "SET NAMES gbk", "'\xbf\x5c''" + tail + "'"},
      // 0x955C is one Shift-JIS character.
      {"sjis", "SET NAMES sjis", "'\x95\x5c''" + tail + "'"},
      {"big5", "SET NAMES big5", "'\xa5\x5c''" + tail + "'"},
  };
  // The single row is the witness: the count stays at 1 only while no DROP from a tail has run on
  // the secondary.
  kServers.primary->Sql("CREATE TABLE velmora.canary (id INT); INSERT INTO velmora.canary VALUES (1)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "inj_" + c.name;
    // The setting and the CREATE TABLE go through the same session, so the primary parses the
    // literal under exactly that setting.
    OnPrimary({c.setting, "CREATE TABLE velmora." + table + " (id INT) COMMENT " + c.literal});
    WaitForSecondaryToCatchUp();
    // HEX turns the comment into ASCII digits, so the comparison does not depend on the character
    // set of the connection that reads it.
    const std::string comment = "SELECT HEX(TABLE_COMMENT) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                "'velmora' AND TABLE_NAME = '" + table + "'";
    const std::string onPrimary = kServers.primary->Sql(comment);
    // Without this check, a table missing on both servers would give two empty results that
    // compare as equal.
    EXPECT_NE(onPrimary, "");
    EXPECT_EQ(kServers.secondary->Sql(comment), onPrimary);
    EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.canary"), "1\n");
    EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'intruder'"), "0\n");
  }
  EXPECT_EQ(log_.StartingWith("[ERROR]"), std::vector<std::string>{});
}

// Statements the secondary's own settings would reject or read otherwise.
struct ContextCase {
  std::string name;
  // Run in order in one session, so each SET holds for the statements that follow it in the list.
  std::vector<std::string> onPrimary;
  std::string check;  // the same result is wanted on both servers
};

TEST_F(StatementEvents, StatementsRunUnderThePrimarysSessionSettings) {
  // These tables are made before the cases, under the primary's default settings. The foreign key
  // from fk_child is what makes the later DROP of fk_parent fail on any server that still has
  // foreign key checks on.
  kServers.primary->Sql(
      "CREATE TABLE velmora.fk_parent (id INT PRIMARY KEY) ENGINE=InnoDB;"
      "CREATE TABLE velmora.fk_child (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES velmora.fk_parent (id)) "
      "ENGINE=InnoDB;"
      "CREATE TABLE velmora.words (id INT PRIMARY KEY, w VARCHAR(20)) CHARACTER SET utf8mb4;"
      "CREATE TABLE velmora.stamped (id INT PRIMARY KEY, at DATETIME(6) DEFAULT NOW(6), zone VARCHAR(10))");
  // Two cases have results that can be worked out. TIMESTAMP 1000000000 is 2001-09-09 01:46:40
  // UTC, which in zone +05:00 is 06:46:40, and the fraction .123456 is kept by NOW(6). With an
  // increment of 5 and an offset of 3 the ids are 3 and 8, where a session with the default steps
  // would give 1 and 2. The statement format is set so that the text itself, not its rows, has to
  // be run again.
  const std::vector<ContextCase> cases = {
      {"ansi quotes",
       {"SET sql_mode = 'ANSI_QUOTES'", "CREATE TABLE velmora.\"quoted_t\" (\"id\" INT, \"v\" VARCHAR(3))"},
       "SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS WHERE "
       "TABLE_SCHEMA = 'velmora' AND TABLE_NAME = 'quoted_t'"},
      {"latin1 names and comment",
       {"SET NAMES latin1", "CREATE TABLE velmora.lat1 (\xe9t\xe9 INT COMMENT 'caf\xe9') COMMENT 'na\xefve'"},
       "SELECT HEX(c.COLUMN_NAME), HEX(c.COLUMN_COMMENT), HEX(t.TABLE_COMMENT) FROM information_schema.COLUMNS c "
       "JOIN information_schema.TABLES t USING (TABLE_SCHEMA, TABLE_NAME) WHERE c.TABLE_SCHEMA = 'velmora' AND "
       "c.TABLE_NAME = 'lat1'"},
      {"foreign key checks off",
       {"SET foreign_key_checks = 0", "DROP TABLE velmora.fk_parent"},
       "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = 'fk_parent'"},
      {"latin1 literal in a statement-logged insert select",
       {"SET NAMES latin1", "SET binlog_format = 'STATEMENT'",
        "INSERT INTO velmora.words SELECT 1, 'd\xe9j\xe0 vu'", "REPLACE INTO velmora.words SELECT 1, 'caf\xe9'"},
       "SELECT id, HEX(w) FROM velmora.words ORDER BY id"},
      {"the primary's time",
       {"SET binlog_format = 'STATEMENT'", "SET time_zone = '+05:00'", "SET TIMESTAMP = 1000000000.123456",
        "INSERT INTO velmora.stamped (id, zone) VALUES (1, 'default')",
        "INSERT INTO velmora.stamped SELECT 2, NOW(6), 'now'",
        "INSERT INTO velmora.stamped SELECT 3, FROM_UNIXTIME(1000000000), 'zone'"},
       "SELECT id, at, zone FROM velmora.stamped ORDER BY id"},
      {"a new database with a non-ASCII name, and a table in it",
       {"CREATE DATABASE `caf\xc3\xa9_db`", "USE `caf\xc3\xa9_db`", "SET NAMES latin1",
        "CREATE TABLE t (\xe9 INT) COMMENT '\xe9'"},
       "SELECT HEX(TABLE_SCHEMA), HEX(COLUMN_NAME) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA LIKE 'caf%'"},
      {"auto increment steps",
       {"CREATE TABLE velmora.steps (id INT AUTO_INCREMENT PRIMARY KEY, v INT)", "SET binlog_format = 'STATEMENT'",
        "SET auto_increment_increment = 5, auto_increment_offset = 3", "INSERT INTO velmora.steps (v) SELECT 1",
        "INSERT INTO velmora.steps (v) SELECT 2"},
       "SELECT id, v FROM velmora.steps ORDER BY id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnPrimary(c.onPrimary);
    WaitForSecondaryToCatchUp();
    const std::string want = kServers.primary->Sql(c.check);
    // Each check is written to return at least one row, a count of 0 included, so an empty answer
    // means that the case did not do its work on the primary.
    EXPECT_NE(want, "");
    EXPECT_EQ(kServers.secondary->Sql(c.check), want);
  }
  EXPECT_EQ(log_.StartingWith("[ERROR]"), std::vector<std::string>{});
  // The statement's time came from the primary, not the secondary's clock.
  EXPECT_EQ(kServers.secondary->Sql("SELECT at FROM velmora.stamped WHERE id = 2"), "2001-09-09 06:46:40.123456\n");
}

// ANSI_QUOTES makes the restart matter for more than the connection: the double-quoted table name
// parses only if the new statement session is given the primary's sql_mode again.
TEST_F(StatementEvents, StatementsRunAgainAfterTheSecondaryRestarts) {
  OnPrimary({"SET sql_mode = 'ANSI_QUOTES'", "CREATE TABLE velmora.\"before_restart\" (id INT)"});
  WaitForSecondaryToCatchUp();
  // The statement session's connection dies with the server.
  kServers.secondary->Stop();
  kServers.secondary->Restart();
  // OnPrimary discards its session after each call, so the mode has to be set again for this one.
  OnPrimary({"SET sql_mode = 'ANSI_QUOTES'", "CREATE TABLE velmora.\"after_restart\" (id INT)"});
  WaitForSecondaryToCatchUp();
  EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora' AND "
                                    "TABLE_NAME IN ('before_restart', 'after_restart')"),
            "2\n");
  // Only errors that begin with this text are ruled out. Other [ERROR] lines, such as one about
  // the lost connection, would not fail the test.
  EXPECT_EQ(log_.StartingWith("[ERROR] Query failed"), std::vector<std::string>{});
}

// A schema change on the primary, `@t` standing for the table's name; the
// rows after it use only the columns id and v.
struct SchemaChangeCase {
  std::string name;
  // May hold several statements, as the recreate case does; each @t in it is replaced.
  std::string change;
};

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, because an empty one matches at every position
// and the loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The service ran the change itself: the rows after it apply under the new
// columns, without a restart, in both apply modes. A change made by hand on
// the secondary is drift.
TEST_F(StatementEvents, RowsAfterAReplicatedSchemaChangeApplyUnderTheNewColumns) {
  // The changes differ in what a stale column list would get wrong. Adding and dropping alter the
  // number of columns, the modify case alters a type, and recreate puts born between id and v, so
  // v moves from the second place to the third.
  const std::vector<SchemaChangeCase> cases = {
      {"add", "ALTER TABLE @t ADD COLUMN extra INT DEFAULT 7"},
      {"drop", "ALTER TABLE @t DROP COLUMN note"},
      {"modify", "ALTER TABLE @t MODIFY COLUMN v BIGINT NOT NULL"},
      {"recreate", "DROP TABLE @t; CREATE TABLE @t (id INT PRIMARY KEY, born DATE, v INT)"},
  };
  // Row mode reads the table's schema at every event, so the change shows at
  // the next row.
  kServers.primary->Sql("CREATE TABLE velmora.sc_hand (id INT PRIMARY KEY, v INT)");
  kServers.primary->Sql("INSERT INTO velmora.sc_hand VALUES (1, 1)");
  // The row has to be on the secondary before the table is altered there. Otherwise the first row
  // could already meet the extra column, and the counts below would not hold.
  WaitForOnSecondary("SELECT COUNT(*) FROM velmora.sc_hand", "1");
  kServers.secondary->Sql("ALTER TABLE velmora.sc_hand ADD COLUMN extra INT");
  kServers.primary->Sql("INSERT INTO velmora.sc_hand VALUES (2, 2)");
  EXPECT_TRUE(log_.WaitFor("[DRIFT] Schema changed for velmora.sc_hand: ", 30s));
  // The count is logged just after the drift line.
  EXPECT_TRUE(log_.WaitFor("[FAILURE] velmora.sc_hand failure count: 1/5", 30s));
  // The whole list is compared, so a second failure line, for this table or another, would be
  // noticed too.
  EXPECT_EQ(log_.StartingWith("[FAILURE]"), std::vector<std::string>{"[FAILURE] velmora.sc_hand failure count: 1/5"});
  // Row 2 was held back by the drift, so only row 1 is there.
  EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.sc_hand"), "1\n");
  // The drift and failure lines so far were wanted. They have to go, because the checks in the
  // loop below expect none.
  log_.Clear();

  for (ApplyMode mode : {ApplyMode::kRow, ApplyMode::kTransaction}) {
    const std::string suffix = mode == ApplyMode::kRow ? "_rows" : "_transactions";
    SCOPED_TRACE(suffix);
    StopService();
    // Set while no service exists, so the one that StartService builds next is the first to see
    // it. The suffix keeps the two modes' tables apart on the shared servers.
    applyMode_ = mode;
    StartService();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string table = "velmora.sc_" + c.name + suffix;
      // Three rows go in before the change, so the service has handled events under the old
      // columns by the time the new ones come.
      kServers.primary->Sql("CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT, note VARCHAR(20));" +
                            "INSERT INTO " + table + " VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c')");
      kServers.primary->Sql(Replaced(c.change, "@t", table));
      // Updates and deletes each touch one row from before the change and one from after it. For
      // add, drop and modify this leaves ids 1, 2 and 4 with v at 1, 12 and 14. For recreate the
      // old rows went with the table, so only id 4 with 14 is left.
      kServers.primary->Sql("INSERT INTO " + table + " (id, v) VALUES (4, 4), (5, 5);" +
                            "UPDATE " + table + " SET v = v + 10 WHERE id IN (2, 4);" +
                            "DELETE FROM " + table + " WHERE id IN (3, 5)");
      WaitForSecondaryToCatchUp();
      EXPECT_EQ(kServers.secondary->Sql("SELECT * FROM " + table + " ORDER BY id"),
                kServers.primary->Sql("SELECT * FROM " + table + " ORDER BY id"));
    }
    // The log is not cleared between the modes, so the second pass checks the lines of both.
    EXPECT_EQ(log_.StartingWith("[DRIFT]"), std::vector<std::string>{});
    EXPECT_EQ(log_.StartingWith("[FAILURE]"), std::vector<std::string>{});
  }
}

TEST_F(StatementEvents, AccountStatementsAndTriggersAreNotRunAndTheirTextsAreNotLogged) {
  // The later passwords are this text with x or y added, so one search for it finds all three.
  const std::string password = "Pw-never-logged-42";
  // The list mixes plain statements with an executable comment and a leading note, since both must
  // still be recognised as account statements. The trigger copies two rows into trg_log, which has
  // no key: had the trigger also run on the secondary, each id would be there twice instead of
  // being refused as a duplicate.
  OnPrimary({
      "CREATE USER visitor@localhost IDENTIFIED BY '" + password + "'",
      "GRANT SELECT ON velmora.* TO visitor@localhost",
      "ALTER USER visitor@localhost IDENTIFIED BY '" + password + "x'",
      "SET PASSWORD FOR visitor@localhost = PASSWORD('" + password + "y')",
      "REVOKE SELECT ON velmora.* FROM visitor@localhost",
      "CREATE ROLE auditor",
      "GRANT auditor TO visitor@localhost",
      "SET DEFAULT ROLE auditor FOR visitor@localhost",
      "RENAME USER visitor@localhost TO guest@localhost",
      "/*!100000 CREATE USER hidden@localhost */",
      "  /* note */ create or replace user mixed@localhost",
      "CREATE TABLE velmora.trg_src (id INT PRIMARY KEY)",
      "CREATE TABLE velmora.trg_log (id INT)",
      "CREATE TRIGGER velmora.copy_row AFTER INSERT ON velmora.trg_src FOR EACH ROW "
      "INSERT INTO velmora.trg_log VALUES (NEW.id)",
      "INSERT INTO velmora.trg_src VALUES (1), (2)",
  });
  WaitForSecondaryToCatchUp();
  // A role is stored in mysql.user as well, so the one count covers auditor along with the users.
  EXPECT_EQ(
      kServers.secondary->Sql("SELECT COUNT(*) FROM mysql.user WHERE User IN ('visitor', 'guest', 'hidden', 'mixed', "
                              "'auditor')"),
      "0\n");
  EXPECT_EQ(
      kServers.secondary->Sql("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'velmora'"),
      "0\n");
  // The trigger's rows arrive once, from the binlog.
  EXPECT_EQ(OnBoth("SELECT id FROM velmora.trg_log ORDER BY id"), "1\n2\n|1\n2\n");
  OnPrimary({"DROP TRIGGER velmora.copy_row", "DROP ROLE auditor", "DROP USER guest@localhost, hidden@localhost, "
                                                                   "mixed@localhost"});
  WaitForSecondaryToCatchUp();

  // One entry for each account statement above, the three drops at the end included as two:
  // thirteen in all, with CREATE USER three times and GRANT twice.
  const std::vector<std::string> kinds = {
      "CREATE USER", "GRANT",       "ALTER USER",  "SET PASSWORD", "REVOKE",      "CREATE ROLE",
      "GRANT",       "SET DEFAULT ROLE", "RENAME USER", "CREATE USER", "CREATE USER", "DROP ROLE",
      "DROP USER"};
  std::vector<std::string> accounts;
  for (const auto& kind : kinds) {
    accounts.push_back("[NOT REPLICATED] " + kind + " from the binlog is not run: users and grants are not replicated");
  }
  std::vector<std::string> got;
  for (const auto& m : log_.StartingWith("[NOT REPLICATED] ")) {
    // Lines about triggers share the prefix, so they are left out here and checked on their own
    // below.
    if (m.find("users and grants") != std::string::npos) got.push_back(m);
  }
  // Sorting drops the order but keeps the repeats, so a statement that was logged twice or not at
  // all still fails the comparison.
  std::vector<std::string> wantSorted = accounts, gotSorted = got;
  std::sort(wantSorted.begin(), wantSorted.end());
  std::sort(gotSorted.begin(), gotSorted.end());
  EXPECT_EQ(gotSorted, wantSorted);
  EXPECT_TRUE(log_.Has("[NOT REPLICATED] CREATE TRIGGER from the binlog is not run: the binlog carries the rows triggers write"));
  EXPECT_TRUE(log_.Has("[NOT REPLICATED] DROP TRIGGER from the binlog is not run: the binlog carries the rows triggers write"));
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.msg.find(password), std::string::npos) << line.msg;
    if (line.msg.starts_with("[NOT REPLICATED]")) { EXPECT_EQ(line.level, "WARN"); }
  }
  EXPECT_EQ(log_.StartingWith("[ERROR]"), std::vector<std::string>{});
}

TEST_F(StatementEvents, XaTransactionsApplyOnCommitOnly) {
  kServers.primary->Sql("CREATE TABLE velmora.xa_t (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB");
  // The two transactions differ only in their fate: gone will be rolled back and kept committed.
  // The second also carries a branch part and a format number, which have to match again at its XA
  // COMMIT.
  kServers.primary->Sql(
      "XA START 'gone'; INSERT INTO velmora.xa_t VALUES (1, 'gone'); XA END 'gone'; XA PREPARE 'gone'");
  kServers.primary->Sql(
      "XA START 'kept', 'b1', 7; INSERT INTO velmora.xa_t VALUES (2, 'kept'); UPDATE velmora.xa_t SET v = "
      "'kept2' WHERE id = 2; XA END 'kept', 'b1', 7; XA PREPARE 'kept', 'b1', 7");
  // The marker is written after both XA PREPAREs, so once it shows, the service has read past them
  // and an empty table means that the rows were held.
  WaitForSecondaryToCatchUp();
  // Prepared, not yet decided: nothing on the secondary.
  EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.xa_t"), "0\n");
  kServers.primary->Sql("XA ROLLBACK 'gone'");
  kServers.primary->Sql("XA COMMIT 'kept', 'b1', 7");
  // A one-phase commit has no XA PREPARE before it, so this row takes the path without a held
  // transaction.
  kServers.primary->Sql(
      "XA START 'single'; INSERT INTO velmora.xa_t VALUES (3, 'one'); XA END 'single'; "
      "XA COMMIT 'single' ONE PHASE");
  WaitForSecondaryToCatchUp();
  // Row 1 is missing on both sides, and row 2 shows the value of its UPDATE, so both changes of
  // the held transaction were applied.
  EXPECT_EQ(OnBoth("SELECT id, v FROM velmora.xa_t ORDER BY id"), "2\tkept2\n3\tone\n|2\tkept2\n3\tone\n");
  EXPECT_EQ(log_.StartingWith("[ERROR]"), std::vector<std::string>{});
}

TEST_F(StatementEvents, HeldXaRowsSurviveARestartBeforeTheirCommit) {
  // Each round starts under the mode left by the one before and switches at its restart. The
  // second round therefore begins with a service in file mode and resumes by GTID.
  for (PositionMode mode : {PositionMode::kFile, PositionMode::kGtid}) {
    const std::string name = mode == PositionMode::kFile ? "file" : "gtid";
    SCOPED_TRACE(name);
    const std::string table = "velmora.xa_restart_" + name;
    kServers.primary->Sql("CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB");
    kServers.primary->Sql("XA START '" + name + "'; INSERT INTO " + table + " VALUES (1); XA END '" + name +
                          "'; XA PREPARE '" + name + "'");
    // Later commits save positions past the prepared transaction.
    kServers.primary->Sql("INSERT INTO " + table + " VALUES (10); INSERT INTO " + table + " VALUES (11)");
    // The result "10,11" says two things at once: the later commits were applied, and row 1 is
    // still held.
    WaitForOnSecondary("SELECT GROUP_CONCAT(id ORDER BY id) FROM " + table, "10,11");
    StopService();
    // Cleared between the stop and the start, so the counts below cover the restarted service
    // alone.
    log_.Clear();
    positionMode_ = mode;
    StartService();
    // Row 1 was held only by the service that is now gone, so the new one has to read it from the
    // binlog again to apply it here.
    kServers.primary->Sql("XA COMMIT '" + name + "'");
    WaitForSecondaryToCatchUp();
    EXPECT_EQ(OnBoth("SELECT id FROM " + table + " ORDER BY id"), "1\n10\n11\n|1\n10\n11\n");
    // The rows after the prepared transaction were read twice and count as applied.
    EXPECT_EQ(log_.StartingWith("[ERROR]"), std::vector<std::string>{});
    // The two lines are for rows 10 and 11. Row 1 had not been applied before the restart, so it
    // must not be among them.
    EXPECT_EQ(log_.StartingWith("[SUCCESS] Row already applied before the restart: ").size(), 2u);
    // The text after the prefix tells the two kinds of position apart, which shows that the
    // restart really used the mode of this round.
    EXPECT_EQ(log_.StartingWith(testsupport::kStreamingStarted + (mode == PositionMode::kGtid ? "GTID " : "mysql"))
                  .size(),
              1u);
  }
}

TEST_F(StatementEvents, XaRowsPastTheHoldBoundAreAppliedAtOnceWithAnError) {
  StopService();
  // SetUp already started a service with the large default, so it is replaced by one that may hold
  // a single byte, which the first row exceeds.
  StartService(1);
  kServers.primary->Sql("CREATE TABLE velmora.xa_big (id INT PRIMARY KEY) ENGINE=InnoDB");
  kServers.primary->Sql("XA START 'big'; INSERT INTO velmora.xa_big VALUES (1); XA END 'big'; XA PREPARE 'big'");
  // The row is on the secondary although its transaction is only prepared, the opposite of what
  // the default bound gives.
  WaitForOnSecondary("SELECT COUNT(*) FROM velmora.xa_big", "1");
  kServers.primary->Sql("XA ROLLBACK 'big'");
  WaitForSecondaryToCatchUp();
  // The identifier is logged in hex, where 62 69 67 is "big", with an empty branch part and the
  // default format number 1. The list is compared in order: first the error for passing the bound,
  // then the one for the rollback that comes too late to take the row back.
  EXPECT_EQ(log_.StartingWith("[ERROR]"),
            (std::vector<std::string>{
                "[ERROR] XA transaction X'626967',X'',1 holds more than 1 bytes of rows: they are applied now, "
                "before its XA COMMIT or XA ROLLBACK",
                "[ERROR] XA ROLLBACK X'626967',X'',1: its rows were applied before it, past the hold bound, and "
                "stay"}));
}

}  // namespace
}  // namespace binlog_sync
