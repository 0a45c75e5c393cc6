// binlog-sync-verify end to end against the local pair: identical data
// matches, each kind of difference is found and named, lag is told from
// loss, the printed repairs make the secondary identical, and a run during a
// streamed write load finds nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/digest.h"
#include "support/local_pair.h"
#include "support/process.h"
#include "support/test_servers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

// Runs the verifier binary as a separate process and judges it by its exit code and printed
// messages, which Finish gathers into a VerifyRun. The tests build data with Both, which writes to
// the two servers, or with Primary and Secondary, which write to one. PositionAtPrimaryEnd then
// marks the secondary as caught up, so a later change on one side alone counts as a difference or,
// in the lag test, as a change still on its way. The expected exit codes are 0 for no differences,
// 1 for differences and 2 for an error. Both databases are dropped before each test, so no test
// depends on another's rows.
struct VerifyRun {
  int exit = -1;
  std::vector<std::string> messages;

  std::vector<std::string> Tagged(const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      // rfind with position 0 matches only at the start of the message. The tag is cut off as
      // given, so passing "[DIFF] " with its trailing space yields text that can be compared
      // directly or, for "[REPAIR] ", run as SQL.
      if (m.rfind(tag, 0) == 0) out.push_back(m.substr(tag.size()));
    }
    return out;
  }
  bool Has(const std::string& text) const {
    for (const auto& m : messages) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Every column type; rows built the same way on both servers.
const char* kTypesTable =
    "CREATE TABLE velmora.types (id BIGINT UNSIGNED PRIMARY KEY, i8 TINYINT, u8 TINYINT UNSIGNED, i16 SMALLINT, "
    "u24 MEDIUMINT UNSIGNED, i32 INT, i64 BIGINT, u64 BIGINT UNSIGNED, dec1 DECIMAL(22,6), f FLOAT, d DOUBLE, "
    "bits BIT(13), bit64 BIT(64), dt DATETIME(6), ts TIMESTAMP(3) NULL, tm TIME(2), dy DATE, yr YEAR, "
    "en ENUM('a','b','c'), st SET('x','y','z'), c CHAR(10), vc VARCHAR(50) CHARACTER SET utf8mb4, "
    "vl VARCHAR(50) CHARACTER SET latin1, tx TEXT CHARACTER SET utf8mb4, tl TEXT CHARACTER SET latin1, "
    "bn BINARY(4), vb VARBINARY(20), bl BLOB, js JSON)";
// The values depend on seq alone, so each server computes the same rows without any copying. The
// cast to SIGNED matters because the sequence column is unsigned: seq % 128 - 64 is -63 for seq 1,
// which unsigned arithmetic would reject as out of range. The moduli bring in special values as
// well: seq % 5 leaves tx empty for every fifth row, seq % 8 gives the empty set, and tm is
// negative up to seq 134.
const char* kTypesRows =
    "INSERT INTO velmora.types SELECT seq, seq % 128 - 64, seq % 256, -seq, seq * 7, seq * 1000, -seq * 100000000000, "
    "18446744073709551615 - seq, seq / 7, seq / 3, seq / 9, seq % 8192, 18446744073709551615 - seq, "
    "TIMESTAMPADD(MICROSECOND, seq * 1234567, '2020-01-01'), TIMESTAMPADD(SECOND, seq * 3600, '2001-02-03 04:05:06.789'), "
    "SEC_TO_TIME(seq * 37.25 - 5000), DATE_ADD('1999-12-31', INTERVAL seq DAY), 1901 + seq % 254, 1 + seq % 3, seq % 8, "
    "CONCAT('c', seq), CONCAT('na', X'C3AF', 've ', seq, ' \\'q\\''), CONCAT('caf', X'E9', seq), "
    "REPEAT(CONCAT(X'E282AC', seq), seq % 5), CONCAT(X'E9', REPEAT('z', seq % 3)), UNHEX(LPAD(HEX(seq), 8, '0')), "
    "CONCAT(X'00FF', seq), REPEAT(X'00', seq % 4), JSON_OBJECT('n', seq, 's', CONCAT('x', seq)) "
    "FROM (SELECT CAST(seq AS SIGNED) AS seq FROM velmora.seq_1_to_600) g";
// Edge values, a row of NULLs and one of empties.
const char* kTypesEdges =
    "INSERT INTO velmora.types (id, i8, u8, i64, u64, f, d, bit64, vc, tx, vb, bl) VALUES "
    "(1001, -128, 255, -9223372036854775808, 18446744073709551615, 1.5, 1e308, b'1', '', '', '', ''), "
    "(1002, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
    "(1003, 127, 0, 9223372036854775807, 0, -3.4e38, 4.9e-324, 0, 'x', 'y', X'00', X'00')";

class Verifier : public testsupport::LocalPairTest {
 protected:
  Verifier() : LocalPairTest("binlog-sync-verify-") {}

  void SetUp() override {
    LocalPairTest::SetUp();
    Both("DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora");
    // Only one test creates this database, so it is dropped but not created again. A leftover
    // would change the table counts expected from --all.
    Both("DROP DATABASE IF EXISTS verify_other");
  }

  VerifyRun Verify(const std::vector<std::string>& args, std::chrono::seconds timeout = 120s) {
    auto proc = Start(BINLOG_SYNC_VERIFY_BINARY, args);
    return Finish(*proc, timeout);
  }
  // With settings variables besides the passwords.
  VerifyRun Verify(const std::vector<std::string>& args, const std::map<std::string, std::string>& settings) {
    auto env = testsupport::LocalPairEnvironment();
    // With a map, insert keeps an entry that already exists, so settings can add variables but not
    // replace one that LocalPairEnvironment has set.
    env.insert(settings.begin(), settings.end());
    ServiceProcess proc(BINLOG_SYNC_VERIFY_BINARY, workDir_.string(), env, args);
    return Finish(proc, 120s);
  }
  static VerifyRun Finish(ServiceProcess& proc, std::chrono::seconds timeout) {
    VerifyRun run;
    auto status = proc.WaitExit(timeout);
    // A timeout fails the test without ending it, so the messages are still collected. The exit
    // code is then -1, which matches none of the expected codes.
    EXPECT_TRUE(status.has_value()) << "the verifier did not finish";
    run.exit = status.value_or(-1);
    // Read after the wait, since a verifier that is still running may have more to print.
    run.messages = proc.Messages();
    return run;
  }

  static void MakeTypes() {
    Both(kTypesTable);
    Both(kTypesRows);
    Both(kTypesEdges);
  }
};

TEST_F(Verifier, IdenticalTablesOfEveryTypeMatch) {
  MakeTypes();
  // The repeated row (1, 'a') checks that duplicates in a table without a key match by count.
  Both("CREATE TABLE velmora.nokey (a INT, b VARCHAR(10)); INSERT INTO velmora.nokey VALUES (1, 'a'), (1, 'a'), "
       "(2, NULL)");
  // Enough rows for several chunks, keyed by text.
  Both("CREATE TABLE velmora.named (name VARCHAR(40) CHARACTER SET latin1 PRIMARY KEY, v INT); "
       "INSERT INTO velmora.named SELECT CONCAT(X'E9', seq), seq FROM velmora.seq_1_to_5000");
  PositionAtPrimaryEnd();
  auto run = Verify({});
  EXPECT_EQ(run.exit, 0);
  EXPECT_TRUE(run.Tagged("[DIFF]").empty());
  EXPECT_TRUE(run.Has("[SUMMARY] velmora.types: 603 rows on the primary, 603 on the secondary"));
  EXPECT_TRUE(run.Has("[SUMMARY] velmora.named: 5000 rows on the primary, 5000 on the secondary"));
  // 603 rows of types (600 generated and 3 edge rows), 3 of nokey and 5000 of named make 5606.
  EXPECT_TRUE(run.Has("[SUMMARY] 3 tables compared, 5606 rows, 0 differences, 0 not compared"));
}

// Changes made on the secondary alone, each reported once with its kind and columns.
TEST_F(Verifier, ReportsEachDifferingRowWithKindAndColumns) {
  MakeTypes();
  PositionAtPrimaryEnd();
  // 1.5 and the next float up print alike.
  std::string printedBefore;
  // Together with the second read below, this shows that the change to f cannot be seen in the
  // printed value, so a comparison of printed floats would miss it.
  ASSERT_FALSE(secondary_->QueryRow("SELECT CAST(f AS CHAR) FROM velmora.types WHERE id = 1001", {}, {printedBefore}));
  Secondary("UPDATE velmora.types SET vc = 'changed', i8 = 3 WHERE id = 5");
  Secondary("DELETE FROM velmora.types WHERE id = 6");
  Secondary("INSERT INTO velmora.types (id, vc) VALUES (5000, 'extra')");
  // The value is 1.5 plus 2 to the power -23, the spacing of FLOAT values between 1 and 2, so it
  // is stored exactly and differs from 1.5 in the last bit.
  Secondary("UPDATE velmora.types SET f = 1.50000011920928955078125 WHERE id = 1001");
  // Row 1002 holds NULL here, so this checks that NULL and the empty string are told apart.
  Secondary("UPDATE velmora.types SET vb = '' WHERE id = 1002");
  std::string printedAfter;
  ASSERT_FALSE(secondary_->QueryRow("SELECT CAST(f AS CHAR) FROM velmora.types WHERE id = 1001", {}, {printedAfter}));
  EXPECT_EQ(printedBefore, printedAfter);

  auto run = Verify({"--catch-up-timeout", "5"});
  EXPECT_EQ(run.exit, 1);
  // Columns are named in table order, not in the order of the UPDATE: i8 comes before vc.
  const std::set<std::string> expected{
      "velmora.types (id=5): changed: i8, vc",
      "velmora.types (id=6): missing on the secondary",
      "velmora.types (id=5000): extra on the secondary",
      "velmora.types (id=1001): changed: f",
      "velmora.types (id=1002): changed: vb",
  };
  auto diffs = run.Tagged("[DIFF] ");
  EXPECT_EQ(std::set<std::string>(diffs.begin(), diffs.end()), expected);
  // The set hides repeats, so the size check is what catches a row reported twice.
  EXPECT_EQ(diffs.size(), expected.size());
  EXPECT_TRUE(run.Has("5 differences (1 missing, 1 extra, 3 changed)"));
}

// Rows without a key are named by all their values, keyed rows by their key columns. The byte E9
// is not valid UTF-8 by itself, so the region key is expected as hex with its character set.
TEST_F(Verifier, KeylessAndCompositeKeyedTables) {
  Both("CREATE TABLE velmora.nokey (a INT, b VARCHAR(10) CHARACTER SET latin1, f FLOAT); "
       "INSERT INTO velmora.nokey VALUES (1, 'a', 0.1), (1, 'a', 0.1), (2, NULL, NULL), (3, X'E9', 2)");
  Both("CREATE TABLE velmora.pairs (region VARCHAR(20) CHARACTER SET latin1, n INT, v VARCHAR(10), "
       "PRIMARY KEY (region, n)); INSERT INTO velmora.pairs SELECT CONCAT('r', X'E9', seq % 7), seq, seq FROM "
       "velmora.seq_1_to_6000");
  PositionAtPrimaryEnd();
  Secondary("DELETE FROM velmora.nokey WHERE b IS NULL");
  // The two rows are identical, so it does not matter which one goes. One copy remains, and
  // exactly one must be reported missing.
  Secondary("DELETE FROM velmora.nokey WHERE a = 1 LIMIT 1");
  Secondary("INSERT INTO velmora.nokey VALUES (4, 'new', 1)");
  Secondary("UPDATE velmora.pairs SET v = 'x' WHERE n = 4321");
  Secondary("DELETE FROM velmora.pairs WHERE n = 17");

  auto run = Verify({"--catch-up-timeout", "5"});
  EXPECT_EQ(run.exit, 1);
  auto diffs = run.Tagged("[DIFF] ");
  // The FLOAT 0.1 is expected with 17 significant digits, enough to restore the stored value. The
  // region follows from n % 7: 4321 gives 2, so the key is the bytes 72 E9 32, and 17 gives 3, so
  // it ends in 33.
  const std::set<std::string> expected{
      "velmora.nokey row (a=2, b=NULL, f=NULL): missing on the secondary",
      "velmora.nokey row (a=1, b='a', f=0.10000000149011612): missing on the secondary",
      "velmora.nokey row (a=4, b='new', f=1): extra on the secondary",
      "velmora.pairs (region=CONVERT(X'72E932' USING latin1), n=4321): changed: v",
      "velmora.pairs (region=CONVERT(X'72E933' USING latin1), n=17): missing on the secondary",
  };
  EXPECT_EQ(std::set<std::string>(diffs.begin(), diffs.end()), expected);
  EXPECT_EQ(diffs.size(), expected.size());
}

TEST_F(Verifier, PrintedRepairsMakeTheSecondaryIdentical) {
  MakeTypes();
  Both("CREATE TABLE velmora.nokey (a INT, b VARCHAR(10) CHARACTER SET latin1, f FLOAT); "
       "INSERT INTO velmora.nokey VALUES (1, 'a', 0.1), (1, 'a', 0.1), (2, NULL, NULL), (3, X'E9', 2)");
  PositionAtPrimaryEnd();
  // Matches ids 1, 51 and so on up to 551, and also edge row 1001, so 13 rows change in several
  // types at once.
  Secondary("UPDATE velmora.types SET vl = 'x', tx = NULL, js = '[]', f = f * 2, bl = X'FF' WHERE id % 50 = 1");
  Secondary("DELETE FROM velmora.types WHERE id % 97 = 3");
  Secondary("UPDATE velmora.types SET vc = NULL WHERE id = 1001");
  Secondary("INSERT INTO velmora.types (id, tl) VALUES (7000, X'E9E9')");
  Secondary("DELETE FROM velmora.nokey WHERE a = 1 LIMIT 1");
  // The first row duplicates one that both servers hold, so its repair must remove one copy and
  // leave the other.
  Secondary("INSERT INTO velmora.nokey VALUES (3, X'E9', 2), (9, 'z', NULL)");
  for (const char* table : {"types", "nokey"}) {
    // Makes sure the digests notice the changes; otherwise their equality after the repairs would
    // prove nothing.
    EXPECT_NE(testsupport::TableDigest(*primary_, "velmora", table),
              testsupport::TableDigest(*secondary_, "velmora", table));
  }

  auto run = Verify({"--print-repair", "--catch-up-timeout", "5"});
  EXPECT_EQ(run.exit, 1);
  auto repairs = run.Tagged("[REPAIR] ");
  // Each difference must come with exactly one repair statement.
  EXPECT_EQ(repairs.size(), run.Tagged("[DIFF] ").size());
  for (const auto& statement : repairs) Secondary(statement);
  for (const char* table : {"types", "nokey"}) {
    EXPECT_EQ(testsupport::TableDigest(*primary_, "velmora", table),
              testsupport::TableDigest(*secondary_, "velmora", table))
        << table;
  }
  // A second run must agree with the digests, which are computed apart from the verifier.
  auto again = Verify({});
  EXPECT_EQ(again.exit, 0);
  EXPECT_TRUE(again.Tagged("[DIFF]").empty());
}

// A change on the primary that the secondary lacks at first: the verifier
// waits for the saved position to pass the primary's, compares again and
// finds nothing; when the position never gets there, the change is a difference.
TEST_F(Verifier, LagIsNotReportedAsLoss) {
  Both("CREATE TABLE velmora.t (id INT PRIMARY KEY, v INT); INSERT INTO velmora.t SELECT seq, seq FROM "
       "velmora.seq_1_to_3000");
  PositionAtPrimaryEnd();
  // Made after the position was saved, so the primary is now ahead of the secondary's saved
  // position.
  Primary("UPDATE velmora.t SET v = -1 WHERE id = 2500");

  auto proc = Start(BINLOG_SYNC_VERIFY_BINARY, {"--catch-up-timeout", "60"});
  // The secondary must stay behind until the verifier is waiting. If it were changed earlier, the
  // first comparison could already match and the recheck would go untested.
  ASSERT_TRUE(proc->WaitForLine("waiting for the secondary to reach", 60s));
  // What the service would do: apply the change, then save its position.
  Secondary("UPDATE velmora.t SET v = -1 WHERE id = 2500");
  // Must follow the update: once the position is reached the verifier compares again, and a row
  // still unchanged would then count as a difference.
  PositionAtPrimaryEnd();
  auto caughtUp = Finish(*proc, 120s);
  EXPECT_EQ(caughtUp.exit, 0);
  EXPECT_TRUE(caughtUp.Tagged("[DIFF]").empty());
  EXPECT_TRUE(caughtUp.Has("[SUMMARY] velmora.t: 3000 rows on the primary, 3000 on the secondary"));
  // One row lagged, so the count of rechecked rows must not be zero. Has matches anywhere in a
  // message, so a count such as 10 would match this text too.
  EXPECT_FALSE(caughtUp.Has("0 rechecked after lag"));

  Primary("UPDATE velmora.t SET v = -2 WHERE id = 10");
  // The position is not saved after this change, so the wait must run out; the small limits keep
  // that short.
  auto stuck = Verify({"--catch-up-timeout", "1", "--rechecks", "1"});
  EXPECT_EQ(stuck.exit, 1);
  EXPECT_EQ(stuck.Tagged("[DIFF] "), std::vector<std::string>{"velmora.t (id=10): changed: v"});
  EXPECT_TRUE(stuck.Has("[LAG] The secondary did not reach"));
}

// Covers which tables are chosen, how arguments and settings variables combine, and how errors are
// reported.
TEST_F(Verifier, TablesOnOneSideAndErrors) {
  Both("CREATE TABLE velmora.shared (id INT PRIMARY KEY)");
  Primary("CREATE TABLE velmora.only_primary (id INT PRIMARY KEY)");
  Secondary("CREATE TABLE velmora.only_secondary (id INT PRIMARY KEY)");
  Both("CREATE DATABASE verify_other; CREATE TABLE verify_other.x (id INT PRIMARY KEY, v INT)");
  // MariaDB lists a system-versioned table under a type of its own rather than as a base table,
  // yet it must be compared. The view must not be, so verify_other counts 2 tables.
  Both("CREATE TABLE verify_other.versioned (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING; "
       "CREATE VIEW verify_other.seen AS SELECT id FROM verify_other.x");
  Primary("INSERT INTO verify_other.versioned VALUES (1, 1)");
  Secondary("INSERT INTO verify_other.x VALUES (1, 1)");
  PositionAtPrimaryEnd();

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string line;
    // The default lets cases without extra variables leave this member out.
    std::map<std::string, std::string> settings = {};
  };
  // A port argument wins over the variable: 3469 in the environment fails alone but not beside
  // --secondary-port 3307. Likewise --all wins over BINLOG_SYNC_SCHEMAS: its 3 tables are shared,
  // x and versioned, while velmora alone would give 1. Tables on one side only are reported but
  // not counted as compared.
  const std::vector<Case> cases{
      {{}, 1, "[DIFF] velmora.only_primary: table missing on the secondary"},
      {{}, 1, "[DIFF] velmora.only_secondary: table missing on the primary"},
      {{"--table", "velmora.shared"}, 0, "[SUMMARY] 1 tables compared"},
      {{"--database", "verify_other"}, 1, "[DIFF] verify_other.x (id=1): extra on the secondary"},
      {{"--database", "verify_other"}, 1, "[DIFF] verify_other.versioned (id=1): missing on the secondary"},
      {{"--database", "verify_other"}, 1, "[SUMMARY] 2 tables compared"},
      {{"--all"}, 1, "[DIFF] verify_other.x (id=1): extra on the secondary"},
      {{"--table", "velmora.nowhere"}, 2, "[ERROR] velmora.nowhere not compared: table velmora.nowhere exists on "
                                          "neither server"},
      {{"--table", "velmora.shared", "--secondary-port", "3469"}, 2, "[ERROR] Failed to ping secondary MariaDB: "},
      {{"--bogus"}, 2, "[ERROR] unknown argument --bogus"},
      {{"--table", "velmora.shared"}, 2, "[ERROR] Failed to ping secondary MariaDB: ",
       {{"BINLOG_SYNC_SECONDARY_PORT", "3469"}}},
      {{"--table", "velmora.shared", "--secondary-port", "3307"}, 0, "[SUMMARY] 1 tables compared",
       {{"BINLOG_SYNC_SECONDARY_PORT", "3469"}}},
      {{}, 2, "[ERROR] Environment variable BINLOG_SYNC_PRIMARY_PORT must be a number from 1 to 65535, not \"0\"",
       {{"BINLOG_SYNC_PRIMARY_PORT", "0"}}},
      {{}, 1, "[DIFF] verify_other.x (id=1): extra on the secondary", {{"BINLOG_SYNC_SCHEMAS", "verify_other"}}},
      {{"--all"}, 1, "[SUMMARY] 3 tables compared", {{"BINLOG_SYNC_SCHEMAS", "velmora"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    auto run = Verify(c.args, c.settings);
    EXPECT_EQ(run.exit, c.exit);
    // The expected line is printed because several cases share the same first argument, which is
    // all the trace shows.
    EXPECT_TRUE(run.Has(c.line)) << c.line;
  }
  // The service's own table is never compared, though it exists on one side only.
  auto run = Verify({});
  EXPECT_FALSE(run.Has("binlog_position"));
}

// The real service streams a write load while the verifier runs: nothing in
// flight is taken for a difference.
TEST_F(Verifier, RunDuringStreamedWriteLoadFindsNothing) {
  Both("CREATE TABLE velmora.load (id INT PRIMARY KEY, v INT, s VARCHAR(30)); INSERT INTO velmora.load SELECT seq, "
       "seq, CONCAT('s', seq) FROM velmora.seq_1_to_200000");
  // The load never writes to this table, so it is compared while only its neighbour changes.
  Both("CREATE TABLE velmora.quiet (id INT PRIMARY KEY, v INT); INSERT INTO velmora.quiet SELECT seq, seq FROM "
       "velmora.seq_1_to_200000");
  PositionAtPrimaryEnd();
  auto service = Start(BINLOG_SYNC_BINARY, {});
  // Streaming must have begun before the load starts, so that the writes reach the secondary while
  // the verifier runs.
  ASSERT_TRUE(service->WaitForLine("Started streaming from", 60s));

  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0};
  std::thread load([&] {
    // A fixed seed repeats the same choice of statements and ids in every run.
    std::mt19937 random(7);
    auto pool = sql::Pool::Open(testsupport::LocalPrimarySettings());
    if (!pool.ok()) return;
    // Starts just above the ids filled in, so inserts never collide with an existing key.
    int64_t next = 200001;
    while (!stop) {
      int id = 1 + static_cast<int>(random() % 200000);
      std::string sql;
      switch (random() % 4) {
        case 0: sql = fmt::format("INSERT INTO velmora.load VALUES ({}, 0, 'new')", next++); break;
        case 1: sql = fmt::format("DELETE FROM velmora.load WHERE id = {}", id); break;
        default:
          // Changes two rows in one transaction. The second id always differs from the first:
          // 30000 pairs with 10001, and 200000 wraps round to 1.
          sql = fmt::format("START TRANSACTION; UPDATE velmora.load SET v = v + 1, s = 'u' WHERE id = {}; "
                            "UPDATE velmora.load SET v = v - 1 WHERE id = {}; COMMIT",
                            id, (id * 7) % 200000 + 1);
      }
      if (pool.value()->Execute(sql).ok()) writes += 1;
      std::this_thread::sleep_for(5ms);  // a steady load the service keeps up with, not a flood
    }
  });
  while (writes < 100) std::this_thread::sleep_for(10ms);
  // Taken after the first 100 writes, so that only writes made during the comparison count towards
  // the overlap.
  const int64_t before = writes;
  // Small chunks: many reads interleave with the writes.
  auto run = Verify({"--chunk-time", "20"});
  const int64_t during = writes - before;
  stop = true;
  // The thread uses local variables by reference and must be joined before they go out of scope;
  // destroying a joinable std::thread would end the whole program.
  load.join();
  EXPECT_GE(during, 10) << "the load must overlap the comparison";
  EXPECT_EQ(run.exit, 0);
  if (run.exit != 0) {
    // Puts the verifier's full output into the test log, since the exit code alone does not tell
    // which row differed.
    for (const auto& m : run.messages) ADD_FAILURE() << m;
  }
  service->Signal(SIGTERM);
  EXPECT_TRUE(service->WaitExit(30s).has_value());
}

}  // namespace
