// The bulk copy on real servers: every key shape and value kind ends
// identical, a failing table fails alone with its page named, and a copy
// killed in the middle of a table resumes without a row lost or doubled.

#include "binlog_sync/copy/bulk_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "binlog_sync/copy/initial_transfer.h"
#include "support/captured_log.h"
#include "support/digest.h"
#include "support/server_pair.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::Role;
using testsupport::TestServer;

constexpr const char* kCheckpoint = "transfer_progress_bulk.json";
const std::vector<std::string> kSystem = {"information_schema", "performance_schema", "mysql", "sys"};

testsupport::ServerPairEnvironment* const kServers = static_cast<testsupport::ServerPairEnvironment*>(
    testing::AddGlobalTestEnvironment(new testsupport::ServerPairEnvironment("bulk", 3470, 3471)));

class BulkCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    for (auto* s : {primary(), secondary()}) {
      std::stringstream names(s->Sql("SHOW DATABASES"));
      std::string db, drops;
      while (std::getline(names, db))
        if (std::find(kSystem.begin(), kSystem.end(), db) == kSystem.end()) drops += "DROP DATABASE " + Quote(db) + ";";
      if (!drops.empty()) s->Sql(drops);
    }
    ::unlink(kCheckpoint);
    primary()->Sql("SET GLOBAL general_log = 0; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1;");
    primaryPool_ = primary()->OpenPool();
    secondaryRef_ = std::make_unique<sql::PoolRef>(secondary()->OpenPool());
  }
  void TearDown() override { ::unlink(kCheckpoint); }

  static TestServer* primary() { return kServers->primary.get(); }
  static TestServer* secondary() { return kServers->secondary.get(); }
  static std::string Quote(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }
  static void Both(const std::string& ddl) {
    primary()->Sql(ddl);
    secondary()->Sql(ddl);
  }
  static int64_t Count(TestServer* s, const std::string& query) { return std::stoll(s->Sql(query)); }

  std::unique_ptr<InitialTransfer> NewBulkTransfer() {
    auto t = std::make_unique<InitialTransfer>(primaryPool_, *secondaryRef_, 1000,
                                               std::set<std::string>(kSystem.begin(), kSystem.end()), kCheckpoint);
    t->copyMode = CopyMode::kBulk;
    return t;
  }
  // A bulk copy in a child process, on connections of its own (none of the
  // parent's cross the fork), to be killed; its pid, or -1.
  static pid_t ForkBulkCopy() {
    pid_t child = fork();
    if (child != 0) return child;
    auto p = primary()->OpenPool();
    sql::PoolRef s(secondary()->OpenPool());
    InitialTransfer t(p, s, 1000, std::set<std::string>(kSystem.begin(), kSystem.end()), kCheckpoint);
    t.copyMode = CopyMode::kBulk;
    _exit(t.Transfer(kSystem) ? 2 : 0);
  }
  static void ExpectSame(const std::string& db, const std::string& table) {
    auto p = primary()->OpenPool();
    auto s = secondary()->OpenPool();
    std::string want = testsupport::TableDigest(*p, db, table);
    EXPECT_EQ(want.find("missing"), std::string::npos) << want;
    EXPECT_EQ(testsupport::TableDigest(*s, db, table), want) << db << "." << table;
  }
  // Page reads of the copy on the primary: they alone name the columns.
  int64_t PageQueries(const std::string& qualified) {
    return Count(primary(), "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND argument LIKE "
                            "'SELECT `% FROM " + qualified + "%'");
  }

  std::shared_ptr<sql::Pool> primaryPool_;
  std::unique_ptr<sql::PoolRef> secondaryRef_;
};

struct ShapeCase {
  const char* name;
  const char* db;
  const char* table;
  const char* ddl;   // run on both servers after the database exists
  const char* fill;  // on the primary; d.seq_1_to_N are sequence tables
  int64_t rows;
  // The secondary refuses LOAD DATA LOCAL INFILE: pages go as INSERTs.
  bool localInfileOff = false;
};

constexpr const char* kNoLoadData =
    "[TRANSFER] The secondary does not allow LOAD DATA LOCAL INFILE (local_infile is OFF): pages are written as "
    "multi-row INSERTs";

class KeyShapes : public BulkCopyTest, public testing::WithParamInterface<ShapeCase> {};

// Every shape is read in pages of rows, whatever the keys' spread: about one
// page read per kPageRows rows (the first pages are smaller), never one per
// stretch of key values.
TEST_P(KeyShapes, EndIdenticalInPagesOfRows) {
  const ShapeCase& c = GetParam();
  Both("CREATE DATABASE " + Quote(c.db) + "; " + c.ddl);
  if (*c.fill) primary()->Sql(c.fill);
  struct LocalInfile {
    bool off;
    ~LocalInfile() {
      if (off) secondary()->Sql("SET GLOBAL local_infile = 1");
    }
  } localInfile{c.localInfileOff};
  if (c.localInfileOff) secondary()->Sql("SET GLOBAL local_infile = 0");
  CapturedLog log;
  auto t = NewBulkTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_EQ(log.Has(kNoLoadData), c.localInfileOff);
  // Every shape's text is taken whole: no page is written again as INSERTs.
  EXPECT_TRUE(log.StartingWith("[TRANSFER] LOAD DATA of page ").empty());
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  const std::string qualified = Quote(c.db) + "." + Quote(c.table);
  EXPECT_EQ(Count(secondary(), "SELECT COUNT(*) FROM " + qualified), c.rows);
  ExpectSame(c.db, c.table);
  EXPECT_EQ(t->stats.TotalRows, c.rows);
  EXPECT_EQ(t->stats.TotalTables, c.rows > 0 ? 1 : 0);
  EXPECT_EQ(log.Has(fmt::format("[WARN] No primary key found for {}.{}, using full scan", c.db, c.table)),
            std::string(c.name) == "NoKeyWithDoubles");
  const int64_t pages = PageQueries(qualified);
  EXPECT_EQ(pages > 0, c.rows > 0);
  EXPECT_LE(pages, c.rows / BulkTableCopy::kPageRows + 8);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyShapes,
    testing::Values(
        ShapeCase{"Dense", "d", "t", "CREATE TABLE d.t (id INT PRIMARY KEY, v VARCHAR(20))",
                  "INSERT INTO d.t SELECT seq, CONCAT('v', seq) FROM d.seq_1_to_4500", 4500},
        ShapeCase{"Sparse", "d", "t", "CREATE TABLE d.t (id BIGINT PRIMARY KEY, v INT)",
                  "INSERT INTO d.t VALUES (5, 1), (1000000, 2)", 2},
        ShapeCase{"SpreadOverTheIntRange", "d", "t", "CREATE TABLE d.t (id INT PRIMARY KEY, v INT)",
                  "INSERT INTO d.t SELECT -2147483648 + CAST(seq - 1 AS SIGNED) * 1073741, seq FROM d.seq_1_to_4001", 4001},
        ShapeCase{"Negative", "d", "t", "CREATE TABLE d.t (id INT PRIMARY KEY, v INT)",
                  "INSERT INTO d.t SELECT -seq, seq FROM d.seq_1_to_2500", 2500},
        // Pages end inside a run of equal first columns.
        ShapeCase{"Composite", "d", "t", "CREATE TABLE d.t (a INT, b INT, v VARCHAR(5), PRIMARY KEY (a, b))",
                  "INSERT INTO d.t SELECT s.seq, r.seq, 'x' FROM d.seq_1_to_3 s, d.seq_1_to_1500 r", 4500},
        ShapeCase{"CompositeInOtherOrder", "d", "t", "CREATE TABLE d.t (a INT, b INT, v INT, PRIMARY KEY (b, a))",
                  "INSERT INTO d.t SELECT s.seq, r.seq % 700, r.seq FROM d.seq_1_to_2 s, d.seq_1_to_2100 r "
                  "ON DUPLICATE KEY UPDATE v = VALUES(v)",
                  1400},
        ShapeCase{"Text", "d", "t", "CREATE TABLE d.t (name VARCHAR(20) PRIMARY KEY, v INT)",
                  "INSERT INTO d.t SELECT CONCAT('name-', seq), seq FROM d.seq_1_to_4200", 4200},
        ShapeCase{"BinaryText", "d", "t", "CREATE TABLE d.t (k VARBINARY(8) PRIMARY KEY, v INT)",
                  "INSERT INTO d.t SELECT UNHEX(LPAD(HEX(seq * 40503), 8, 'F')), seq FROM d.seq_1_to_2100", 2100},
        ShapeCase{"DateAndDecimal", "d", "t", "CREATE TABLE d.t (day DATE, n DECIMAL(6,2), PRIMARY KEY (day, n))",
                  "INSERT INTO d.t SELECT '2020-01-01' + INTERVAL (seq % 9) DAY, seq / 4 FROM d.seq_1_to_2300", 2300},
        ShapeCase{"Int64Extremes", "d", "t", "CREATE TABLE d.t (id BIGINT PRIMARY KEY, v INT)",
                  "INSERT INTO d.t VALUES (-9223372036854775808, 1), (-9223372036854775807, 2), "
                  "(9223372036854775805, 3), (9223372036854775806, 4), (9223372036854775807, 5)",
                  5},
        ShapeCase{"UnsignedTop", "d", "t", "CREATE TABLE d.t (id BIGINT UNSIGNED PRIMARY KEY)",
                  "INSERT INTO d.t SELECT 18446744073709551615 - seq + 1 FROM d.seq_1_to_2001", 2001},
        // ENUM and SET sort by member index, not by their text.
        ShapeCase{"EnumFirst", "d", "t", "CREATE TABLE d.t (s ENUM('new','done'), id INT, PRIMARY KEY (s, id))",
                  "INSERT INTO d.t SELECT IF(seq <= 20, 'new', 'done'), seq FROM d.seq_1_to_40", 40},
        ShapeCase{"SetFirst", "d", "t", "CREATE TABLE d.t (s SET('x','a'), id INT, PRIMARY KEY (s, id))",
                  "INSERT INTO d.t SELECT ELT(1 + seq % 3, 'x', 'a', 'x,a'), seq FROM d.seq_1_to_60", 60},
        ShapeCase{"NoKeyWithDoubles", "d", "t", "CREATE TABLE d.t (a INT, b VARCHAR(10))",
                  "INSERT INTO d.t SELECT seq % 7, IF(seq % 3 = 0, 'same', CONCAT('r', seq)) FROM d.seq_1_to_4500",
                  4500},
        ShapeCase{"Empty", "d", "t", "CREATE TABLE d.t (id INT PRIMARY KEY)", "", 0},
        // What LOAD DATA's text escapes or reads as NULL, inside values.
        ShapeCase{"FieldAndLineBreaksInValues", "d", "t",
                  "CREATE TABLE d.t (id INT PRIMARY KEY, s VARCHAR(20), b VARBINARY(20))",
                  "INSERT INTO d.t SELECT seq, ELT(1 + seq % 7, CONCAT('a', CHAR(9), 'b'), CONCAT(CHAR(10), 'n'), "
                  "'back\\\\slash', '\\\\N', 'N', '', NULL), "
                  "IF(seq % 3 = 0, NULL, CONCAT(CHAR(0), CHAR(92), CHAR(9), CHAR(10), CHAR(13), X'FF', seq)) "
                  "FROM d.seq_1_to_2100",
                  2100},
        // Every kind that goes as LOAD DATA text (BIT does not), latin1 and binary bytes among them.
        ShapeCase{"EveryKindAsLoadDataText", "d", "t",
                  "CREATE TABLE d.t (id INT PRIMARY KEY, name VARCHAR(40) CHARACTER SET latin1, "
                  "title VARCHAR(40) CHARACTER SET utf8mb4, amount DECIMAL(30,10), big BIGINT UNSIGNED, "
                  "small TINYINT, seen TIMESTAMP(6) NULL, day DATE, at DATETIME(3), t TIME(2), blobby VARBINARY(8), "
                  "raw BLOB, ltext TEXT CHARACTER SET latin1, yr YEAR, pick ENUM('3','2','1'), opts SET('1','2','4'), "
                  "doc JSON, f FLOAT, d DOUBLE)",
                  "INSERT INTO d.t VALUES (1, _latin1 X'636166E920FF', _utf8mb4 X'E697A5E69CAC20F09F9880', "
                  "-12345678901234567890.0123456789, 18446744073709551615, -128, '2024-02-29 23:59:59.123456', "
                  "'0001-01-01', '9999-12-31 23:59:59.999', '-838:59:59.99', X'00FF10805C27', X'0001027F80FEFF', "
                  "_latin1 X'6CE474696E', 1901, '2', '1,4', '{\"a\": [1, 2.5, null]}', 3.4028234e38, "
                  "2.2250738585072014e-308), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                  "NULL, NULL, NULL, NULL, NULL, NULL, NULL), (3, '', '', 0, 0, 0, '2000-01-01 00:00:00', "
                  "'2000-01-01', '2000-01-01 00:00:00', '00:00:00', '', '', '', 2155, '3', '', '[]', -1.17549435e-38, "
                  "-0.0)",
                  3},
        ShapeCase{"DenseWithoutLoadData", "d", "t", "CREATE TABLE d.t (id INT PRIMARY KEY, v VARCHAR(20))",
                  "INSERT INTO d.t SELECT seq, CONCAT('v', seq) FROM d.seq_1_to_4500", 4500, true},
        ShapeCase{"BackticksInNames", "we`ird", "ta`ble",
                  "CREATE TABLE `we``ird`.`ta``ble` (`co``l` INT, `k``2` VARCHAR(8), v INT, "
                  "PRIMARY KEY (`co``l`, `k``2`))",
                  "INSERT INTO `we``ird`.`ta``ble` SELECT seq % 50, CONCAT('k', seq), seq FROM `we``ird`.seq_1_to_2100",
                  2100}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// Every column kind, NULLs, latin1 and binary bytes.
TEST_F(BulkCopyTest, ValuesArriveUnchanged) {
  Both("CREATE DATABASE d; CREATE TABLE d.v (id INT PRIMARY KEY, name VARCHAR(40) CHARACTER SET latin1, "
       "title VARCHAR(40) CHARACTER SET utf8mb4, amount DECIMAL(30,10), big BIGINT UNSIGNED, small TINYINT, "
       "flags BIT(5), seen TIMESTAMP(6) NULL, day DATE, at DATETIME(3), t TIME(2), note TEXT, blobby VARBINARY(8), "
       "raw BLOB, ltext TEXT CHARACTER SET latin1, yr YEAR, pick ENUM('3','2','1'), opts SET('1','2','4'), "
       "doc JSON, f FLOAT, d DOUBLE, hidden INT INVISIBLE DEFAULT 7, twice INT AS (id * 2) VIRTUAL)");
  primary()->Sql(
      "INSERT INTO d.v VALUES (1, _latin1 X'636166E920FF', _utf8mb4 X'E697A5E69CAC20F09F9880', "
      "-12345678901234567890.0123456789, 18446744073709551615, -128, b'10101', '2024-02-29 23:59:59.123456', "
      "'0001-01-01', '9999-12-31 23:59:59.999', '-838:59:59.99', 'it''s \\\\ \"q\"', X'00FF10805C27', "
      "X'0001027F80FEFF', _latin1 X'6CE474696E', 1901, '2', '1,4', '{\"a\": [1, 2.5, null]}', 3.4028234e38, "
      "2.2250738585072014e-308, DEFAULT), "
      "(2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, DEFAULT), "
      "(3, '', '', 0, 0, 0, b'0', '2000-01-01 00:00:00', '2000-01-01', '2000-01-01 00:00:00', '00:00:00', '', "
      "'', '', '', 2155, '3', '', '[]', -1.17549435e-38, 0.1, DEFAULT)");
  primary()->Sql("INSERT INTO d.v (id, f, d, raw, hidden) SELECT 10 + seq, 1 / seq, 1 / (seq * 3), "
                 "REPEAT(CHAR(seq), seq), seq FROM d.seq_1_to_3000");
  CapturedLog log;
  ASSERT_FALSE(NewBulkTransfer()->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  ExpectSame("d", "v");
  // The digest sees numbers only as integers: compare floating point values
  // in their shortest exact text form on both sides.
  const std::string exact =
      "SELECT COUNT(*), SUM(CRC32(CONCAT_WS(':', id, CAST(f AS DOUBLE), d, hidden, twice))), "
      "MAX(IF(id = 1, CONCAT_WS(' ', CAST(f AS DOUBLE), d), NULL)) FROM d.v";
  EXPECT_EQ(secondary()->Sql(exact), primary()->Sql(exact));
}

// Rows of a megabyte each: pages and statements are cut by their bytes, so
// the copy holds a few megabytes at a time, not thousands of rows.
TEST_F(BulkCopyTest, WideRowsComeInPagesOfBoundedBytes) {
  Both("CREATE DATABASE d; CREATE TABLE d.wide (id INT PRIMARY KEY, b LONGBLOB)");
  primary()->Sql("INSERT INTO d.wide SELECT seq, REPEAT(CHAR(64 + seq % 32), 1000000) FROM d.seq_1_to_40");
  CapturedLog log;
  ASSERT_FALSE(NewBulkTransfer()->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  ExpectSame("d", "wide");
  // 40 MB in pages of at most 2 MiB and one row.
  EXPECT_GE(PageQueries("`d`.`wide`"), 40 / 3);
}

// A stop request ends the copy at a page boundary with the checkpoint kept;
// the next run copies the rest.
TEST_F(BulkCopyTest, StopRequestEndsAtAPageAndTheNextRunFinishes) {
  Both("CREATE DATABASE d; CREATE TABLE d.big (id INT PRIMARY KEY, v VARCHAR(40))");
  primary()->Sql("INSERT INTO d.big SELECT seq, CONCAT('row ', seq) FROM d.seq_1_to_60000");
  CapturedLog log;
  std::atomic<bool> stop{false};
  log.OnMessage([&](const std::string& m) {
    if (m.rfind("[TRANSFER] Inserted", 0) == 0) stop = true;
  });
  auto t = NewBulkTransfer();
  t->stopRequested = [&] { return stop.load(); };
  ASSERT_FALSE(t->Transfer(kSystem));
  ASSERT_TRUE(t->stopped());
  log.OnMessage(nullptr);
  const int64_t copied = Count(secondary(), "SELECT COUNT(*) FROM d.big");
  EXPECT_GT(copied, 0);
  EXPECT_LT(copied, 60000);
  EXPECT_EQ(copied, t->stats.TotalRows);  // every page read before the stop committed
  std::ifstream checkpoint(kCheckpoint);
  ASSERT_TRUE(checkpoint.good());

  auto again = NewBulkTransfer();
  ASSERT_FALSE(again->Transfer(kSystem));
  EXPECT_FALSE(again->stopped());
  EXPECT_TRUE(log.Has(fmt::format("[TRANSFER] Resuming d.big after {} rows copied earlier", copied)));
  EXPECT_EQ(again->stats.TotalRows, 60000 - copied);
  ExpectSame("d", "big");
}

struct FailureCase {
  const char* name;
  const char* secondaryDdl;  // d.bad on the secondary; the primary has (id INT PRIMARY KEY, v VARCHAR(10))
  const char* secondaryRows;
  const char* error;         // the start of the table's error line
  int64_t committedRows;     // rows the secondary holds afterwards
};

class FailingTable : public BulkCopyTest, public testing::WithParamInterface<FailureCase> {};

// The table fails alone, at the page that failed; the pages before it stay,
// counted in its progress value, the next table is copied whole, and the
// transfer ends with an error naming the table. Beside
// another table its pages hold 16 rows, then 2000: page 4 holds keys 4017
// to 6016, the bad row among them.
TEST_P(FailingTable, FailsAloneNamingThePage) {
  const FailureCase& c = GetParam();
  Both("CREATE DATABASE d; CREATE TABLE d.next (id INT PRIMARY KEY)");
  primary()->Sql("CREATE TABLE d.bad (id INT PRIMARY KEY, v VARCHAR(10))");
  secondary()->Sql(c.secondaryDdl);
  if (*c.secondaryRows) secondary()->Sql(c.secondaryRows);
  primary()->Sql("INSERT INTO d.bad SELECT seq, IF(seq = 5000, 'text', seq) FROM d.seq_1_to_9000; "
                 "INSERT INTO d.next SELECT seq FROM d.seq_1_to_3000");
  CapturedLog log;
  auto t = NewBulkTransfer();
  ASSERT_TRUE(t->Transfer(kSystem));
  auto errors = log.StartingWith("[ERROR]");
  ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
  // LOAD DATA LOCAL would skip the bad row with a warning: its page goes again as INSERTs, which refuse it.
  EXPECT_EQ(log.StartingWith("[TRANSFER] LOAD DATA of page 4 of d.bad wrote ").size(), 1u);
  EXPECT_EQ(log.Messages().back(),
            "[ERROR] Transfer failed (tables failed: d.bad); the checkpoint is kept and the next start resumes the copy");
  EXPECT_EQ(Count(secondary(), "SELECT COUNT(*) FROM d.bad"), c.committedRows);
  EXPECT_EQ(t->progress.TablesProcessed.at("d.bad"), 4017);
  EXPECT_EQ(t->progress.TablesCompleted.count("d.bad"), 0u);
  ExpectSame("d", "next");
  EXPECT_EQ(t->stats.TotalTables, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingTable,
    testing::Values(FailureCase{"DuplicateKey", "CREATE TABLE d.bad (id INT PRIMARY KEY, v VARCHAR(10))",
                                "INSERT INTO d.bad VALUES (4500, 'there')",
                                "[ERROR] Failed to transfer table d.bad: failed to insert page 4 (after key (4016)): "
                                "failed to insert rows: Error 1062 (23000): Duplicate entry '4500'",
                                4017},
                    // Copy sessions are not strict (the primary accepted its values), so the
                    // mismatch is one the secondary's type refuses in any mode.
                    FailureCase{"TypeMismatch", "CREATE TABLE d.bad (id INT PRIMARY KEY, v JSON)", "",
                                "[ERROR] Failed to transfer table d.bad: failed to insert page 4 (after key (4016)): "
                                "failed to insert rows: Error 4025 (23000): CONSTRAINT `bad.v` failed",
                                4016}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct KillCase {
  const char* name;
  const char* ddl;
  const char* fill;
  const char* resumed;  // the resume line, {} for the rows already there
  // The primary's sessions are killed instead of the copy: it ends by itself with an error.
  bool sessionsKilled = false;
  const char* between = "";  // on the primary between the runs
  bool copiedAgain = false;  // the resumed run copies the whole table
  // The secondary's sessions are killed, the writers inside their LOAD DATA
  // among them: the table fails, and the later table may be copied already.
  bool writersKilled = false;
};

// A table without a key that was not finished starts again from nothing.
constexpr const char* kCopiedAgain =
    "[TRANSFER] Copying d.big again from its start, {} rows of the earlier run removed (a table without a key)";

class KilledCopy : public BulkCopyTest, public testing::WithParamInterface<KillCase> {};

// A copy killed with SIGKILL in the middle of a large table, then run
// again: the rest arrives, nothing twice, nothing deleted.
TEST_P(KilledCopy, ResumesAfterTheLastCommittedPage) {
  const KillCase& c = GetParam();
  constexpr int64_t kRows = 150000;
  Both(std::string("CREATE DATABASE d; ") + c.ddl + "; CREATE TABLE d.later (id INT PRIMARY KEY)");
  primary()->Sql(c.fill);
  primary()->Sql("INSERT INTO d.later SELECT seq FROM d.seq_1_to_10");
  ASSERT_EQ(Count(primary(), "SELECT COUNT(*) FROM d.big"), kRows);

  pid_t child = ForkBulkCopy();
  ASSERT_GE(child, 0);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Count(secondary(), "SELECT COUNT(*) FROM d.big") < kRows / 5 && std::chrono::steady_clock::now() < deadline) {
  }
  if (c.sessionsKilled) {
    primary()->KillClientSessions();
  } else if (c.writersKilled) {
    secondary()->KillClientSessions();
  } else {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (c.sessionsKilled || c.writersKilled) {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "the copy did not end with an error";
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before it was killed";
  }
  const int64_t before = Count(secondary(), "SELECT COUNT(*) FROM d.big");
  ASSERT_GT(before, 0);
  ASSERT_LT(before, kRows) << "the copy was not killed in the middle of the table";
  const int64_t laterBefore = Count(secondary(), "SELECT COUNT(*) FROM d.later");
  // A lost reader begins no further table; lost writers fail their own table only.
  if (c.writersKilled) {
    ASSERT_TRUE(laterBefore == 0 || laterBefore == 10) << laterBefore;
  } else {
    ASSERT_EQ(laterBefore, 0);
  }
  if (*c.between) primary()->Sql(c.between);
  const int64_t rows = Count(primary(), "SELECT COUNT(*) FROM d.big");

  CapturedLog log;
  auto t = NewBulkTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  EXPECT_TRUE(log.Has(fmt::format(fmt::runtime(c.resumed), before))) << fmt::format(fmt::runtime(c.resumed), before);
  EXPECT_EQ(t->stats.TotalRows, rows - (c.copiedAgain ? 0 : before) + 10 - laterBefore);
  EXPECT_EQ(Count(secondary(), "SELECT COUNT(*) FROM d.big"), rows);
  ExpectSame("d", "big");
  ExpectSame("d", "later");
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledCopy,
    testing::Values(KillCase{"IntegerKey", "CREATE TABLE d.big (id INT PRIMARY KEY, v VARCHAR(100))",
                             "INSERT INTO d.big SELECT seq, REPEAT(CHAR(65 + seq % 26), 90) FROM d.seq_1_to_150000",
                             "[TRANSFER] Resuming d.big after {} rows copied earlier"},
                    KillCase{"TextKey", "CREATE TABLE d.big (k VARCHAR(20) PRIMARY KEY, v VARCHAR(100))",
                             "INSERT INTO d.big SELECT CONCAT('key-', seq), REPEAT('x', 90) FROM d.seq_1_to_150000",
                             "[TRANSFER] Resuming d.big after {} rows copied earlier"},
                    KillCase{"IntegerKeyReaderKilled", "CREATE TABLE d.big (id INT PRIMARY KEY, v VARCHAR(100))",
                             "INSERT INTO d.big SELECT seq, REPEAT(CHAR(65 + seq % 26), 90) FROM d.seq_1_to_150000",
                             "[TRANSFER] Resuming d.big after {} rows copied earlier", true},
                    KillCase{"IntegerKeyWritersKilled", "CREATE TABLE d.big (id INT PRIMARY KEY, v VARCHAR(100))",
                             "INSERT INTO d.big SELECT seq, REPEAT(CHAR(65 + seq % 26), 90) FROM d.seq_1_to_150000",
                             "[TRANSFER] Resuming d.big after {} rows copied earlier", false, "", false, true},
                    // Killed inside the first member: the rest sorts after it, not by its text.
                    KillCase{"EnumKey",
                             "CREATE TABLE d.big (s ENUM('b','a'), id INT, v VARCHAR(100), PRIMARY KEY (s, id))",
                             "INSERT INTO d.big SELECT IF(seq <= 120000, 'b', 'a'), seq, REPEAT('z', 90) "
                             "FROM d.seq_1_to_150000",
                             "[TRANSFER] Resuming d.big after {} rows copied earlier"},
                    KillCase{"NoKey", "CREATE TABLE d.big (a INT, v VARCHAR(100))",
                             "INSERT INTO d.big SELECT seq % 1000, REPEAT('y', 90) FROM d.seq_1_to_150000",
                             kCopiedAgain, false, "", true},
                    // Offsets of the two runs' snapshots would not match.
                    KillCase{"NoKeyChangedBetweenTheRuns", "CREATE TABLE d.big (a INT, v VARCHAR(100))",
                             "INSERT INTO d.big SELECT seq % 1000, REPEAT('y', 90) FROM d.seq_1_to_150000",
                             kCopiedAgain, false, "INSERT INTO d.big VALUES (-1, 'first')", true}),
    [](const testing::TestParamInfo<KillCase>& info) { return info.param.name; });

// Several small tables in flight when the copy is killed: each resumes
// after its own last committed page, and every table ends identical.
TEST_F(BulkCopyTest, SeveralTablesInFlightResumeAfterAKill) {
  constexpr int kTables = 8;
  constexpr int64_t kRows = 30000;
  std::string ddl = "CREATE DATABASE d;", fill, counts;
  for (int i = 0; i < kTables; ++i) {
    // Keys of both kinds and none, so each resume rule meets a table in flight.
    const char* shape = i % 3 == 0   ? "(id INT PRIMARY KEY, v VARCHAR(100))"
                        : i % 3 == 1 ? "(k VARCHAR(20) PRIMARY KEY, v VARCHAR(100))"
                                     : "(a INT, v VARCHAR(100))";
    const char* key = i % 3 == 0 ? "seq" : i % 3 == 1 ? "CONCAT('key-', seq)" : "seq % 977";
    ddl += fmt::format("CREATE TABLE d.t{} {};", i, shape);
    fill += fmt::format("INSERT INTO d.t{} SELECT {}, REPEAT(CHAR(65 + seq % 26), 90) FROM d.seq_1_to_{};", i, key,
                        kRows);
    counts += fmt::format("{}(SELECT COUNT(*) FROM d.t{})", i ? ", " : "SELECT CONCAT_WS(' ', ", i);
  }
  counts += ")";
  Both(ddl);
  primary()->Sql(fill);
  auto copied = [&] {
    std::stringstream in(secondary()->Sql(counts));
    std::vector<int64_t> n(kTables);
    for (auto& v : n) in >> v;
    return n;
  };

  pid_t child = ForkBulkCopy();
  ASSERT_GE(child, 0);
  // Killed once two tables hold part of their rows.
  auto partial = [&](const std::vector<int64_t>& n) {
    return std::count_if(n.begin(), n.end(), [](int64_t v) { return v > 0 && v < kRows; });
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (partial(copied()) < 2 && std::chrono::steady_clock::now() < deadline) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before it was killed";
  const std::vector<int64_t> before = copied();
  ASSERT_GE(partial(before), 2) << "fewer than two tables were in flight at the kill";

  // Tables without a key that were not finished are copied again whole.
  int64_t kept = 0;
  for (int i = 0; i < kTables; ++i)
    if (i % 3 != 2 || before[i] == kRows) kept += before[i];

  CapturedLog log;
  auto t = NewBulkTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  EXPECT_EQ(t->stats.TotalRows, kTables * kRows - kept);
  for (int i = 0; i < kTables; ++i) {
    SCOPED_TRACE(i);
    if (before[i] > 0 && before[i] < kRows) {
      const std::string resumed =
          i % 3 == 2 ? fmt::format("[TRANSFER] Copying d.t{} again from its start, {} rows of the earlier run removed "
                                   "(a table without a key)",
                                   i, before[i])
                     : fmt::format("[TRANSFER] Resuming d.t{} after {} rows copied earlier", i, before[i]);
      EXPECT_TRUE(log.Has(resumed)) << resumed;
    }
    EXPECT_EQ(Count(secondary(), fmt::format("SELECT COUNT(*) FROM d.t{}", i)), kRows);
    ExpectSame("d", fmt::format("t{}", i));
  }
}

}  // namespace
}  // namespace binlog_sync
