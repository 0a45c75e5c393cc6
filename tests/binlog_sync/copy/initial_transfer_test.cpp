/*
 * Runs the initial copy between two live database servers and checks the rows that arrive, the
 * SELECT statements the primary receives, the log lines and the checkpoint file. The usual path is
 * to create tables on both servers, fill the primary, run a transfer and compare the two sides by
 * digest or by a query. Log messages double as the tests' clock: a hook on a given line reads the
 * checkpoint, changes data or breaks a session at that exact point of the copy. Tests of resuming
 * either write a checkpoint by hand or let a first run end early, then start a second transfer on
 * the same file. Servers and working directory are shared by the whole program, so the fixture
 * clears databases, checkpoint and statement log before each test.
 */
#include "binlog_sync/copy/initial_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "binlog_sync/common/logging.h"
#include "support/captured_log.h"
#include "support/digest.h"
#include "support/server_pair.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using testsupport::Role;
using testsupport::TestServer;

// A relative name, so the file lands in the current working directory, where the fixture removes
// it before and after each test.
constexpr const char* kCheckpoint = "transfer_progress_test.json";
// Serves twice: the fixture leaves these databases in place when it cleans up, and the transfers
// get them as the databases to exclude.
const std::vector<std::string> kSystem = {"information_schema", "performance_schema", "mysql", "sys"};

// Quotes a name for SQL by doubling the backticks inside it: we`ird becomes `we``ird`. Without the
// doubling the name would end early.
std::string Quote(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Gives nullopt when the file cannot be opened and an empty string when it is empty, so tests can
// tell the two apart.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the text is flushed and the file closed by the end of the
// statement; a transfer started next reads the whole content.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// access follows symbolic links, so the answer is about the file a link points at and not about
// the link.
bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether `line` is `pattern` exactly, each '#' in it standing for one or more digits.
bool MatchesWithNumbers(std::string_view line, std::string_view pattern) {
  // Walks the pattern with one position in the line and never steps back. A '#' takes the whole
  // run of digits, so a pattern must not put a digit right after it.
  size_t at = 0;
  for (char p : pattern) {
    if (p != '#') {
      if (at >= line.size() || line[at] != p) return false;
      ++at;
      continue;
    }
    // Remembers where the run starts, so that an empty run can be refused below. The cast to
    // unsigned char is needed because isdigit is undefined for negative char values.
    const size_t digitsFrom = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at == digitsFrom) return false;
  }
  // The line must be used up as well; text left over after the pattern is a mismatch.
  return at == line.size();
}

// The four refusals cover the four ways to fail: no digit at the mark, a '.' where 'm' is due,
// text left over, and a line that ends too early.
TEST(MatchesWithNumbers, DigitsOnlyWhereMarked) {
  EXPECT_TRUE(MatchesWithNumbers("in 12ms", "in #ms"));
  EXPECT_FALSE(MatchesWithNumbers("in ms", "in #ms"));
  EXPECT_FALSE(MatchesWithNumbers("in 1.5ms", "in #ms"));
  EXPECT_FALSE(MatchesWithNumbers("in 12ms!", "in #ms"));
  EXPECT_FALSE(MatchesWithNumbers("in 12m", "in #ms"));
}

using testing_support::CapturedLog;

// Both servers and a scratch working directory, once for the whole program.
testsupport::ServerPairEnvironment* const kServers = static_cast<testsupport::ServerPairEnvironment*>(
    testing::AddGlobalTestEnvironment(new testsupport::ServerPairEnvironment("transfer", 3380, 3381)));

// Holds what the tests share: borrowed pointers to the two servers, and per test a pool on the
// primary and a reference to one on the secondary. Tests build their transfers from these through
// NewTransfer.
class TransferTest : public testing::Test {
 protected:
  // Googletest sets up global environments before the first suite, so the servers can be fetched
  // here but not while static variables are initialised. The environment keeps ownership.
  static void SetUpTestSuite() {
    primary_ = kServers->primary.get();
    secondary_ = kServers->secondary.get();
  }

  void SetUp() override {
    // Drops what earlier tests left on either server. The names are quoted because some tests
    // create databases with dots or backticks in them.
    for (auto* s : {primary_, secondary_}) {
      std::stringstream names(s->Sql("SHOW DATABASES"));
      std::string db, drops;
      while (std::getline(names, db))
        if (std::find(kSystem.begin(), kSystem.end(), db) == kSystem.end()) drops += "DROP DATABASE " + Quote(db) + ";";
      // With no database to drop there is no statement to send.
      if (!drops.empty()) s->Sql(drops);
    }
    ::unlink(kCheckpoint);
    // The log is off while it is emptied and on again afterwards, so CopyQueries finds only
    // statements received since this point and none from an earlier test.
    primary_->Sql("SET GLOBAL general_log = 0; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1;");
    primaryPool_ = primary_->OpenPool();
    secondaryRef_ = std::make_unique<sql::PoolRef>(secondary_->OpenPool());
  }
  void TearDown() override { ::unlink(kCheckpoint); }

  // The same DDL on both servers.
  static void Both(const std::string& ddl) {
    // Tests normally fill the primary alone, so rows found on the secondary come from the copy,
    // unless the test put some there to stand for an earlier run.
    primary_->Sql(ddl);
    secondary_->Sql(ddl);
  }

  // Only builds the transfer, so a test can set its hooks before calling Transfer. A second one
  // uses the same checkpoint name and so picks up what the first left. The default batch of 1000
  // is the step behind the key ranges, offsets and row counts the tests expect.
  std::unique_ptr<InitialTransfer> NewTransfer(int64_t batch = 1000) {
    return std::make_unique<InitialTransfer>(primaryPool_, *secondaryRef_, batch,
                                             std::set<std::string>(kSystem.begin(), kSystem.end()), kCheckpoint);
  }

  // Opens a pool of its own, so the comparison does not share sessions with the transfer under
  // test.
  std::string Digest(TestServer* s, const std::string& db, const std::string& table) {
    auto pool = s->OpenPool();
    return testsupport::TableDigest(*pool, db, table);
  }
  void ExpectSame(const std::string& db, const std::string& table) {
    // The primary's digest is taken as the truth, and the secondary has to match it.
    std::string want = Digest(primary_, db, table);
    EXPECT_EQ(Digest(secondary_, db, table), want) << db << "." << table;
    // Equality alone could pass when neither side has the table, so a digest that contains
    // "missing" is refused too.
    EXPECT_EQ(want.find("missing"), std::string::npos);
  }
  // Row-copy statements the primary received for `table`, in order (their
  // select lists name every copied column).
  std::vector<std::string> CopyQueries(const std::string& qualified) {
    // Recognises row copies by how they begin: a quoted column or a CAST. A COUNT or MIN on the
    // same table starts differently and stays out. The caller passes the name already quoted, as
    // in `d`.`t`, and its closing backtick keeps a table called t2 from matching.
    std::stringstream out(primary_->Sql(
        "SELECT argument FROM mysql.general_log WHERE command_type IN ('Query', 'Execute') AND (argument LIKE "
        "'SELECT `% FROM " +
        qualified + "%' OR argument LIKE 'SELECT CAST(% FROM " + qualified + "%')"));
    std::vector<std::string> q;
    std::string line;
    while (std::getline(out, line)) q.push_back(line);
    return q;
  }
  // The query has to return a number first; stoll throws on empty output, which fails the test.
  int64_t Count(TestServer* s, const std::string& query) { return std::stoll(s->Sql(query)); }

  static TestServer* primary_;
  static TestServer* secondary_;
  std::shared_ptr<sql::Pool> primaryPool_;
  std::unique_ptr<sql::PoolRef> secondaryRef_;
};
// Both stay null until SetUpTestSuite has run.
TestServer* TransferTest::primary_ = nullptr;
TestServer* TransferTest::secondary_ = nullptr;

TEST_F(TransferTest, OnlySystemSchemasCopyNothingAndLeaveNoFile) {
  CapturedLog log;
  bool fileSeen = false;
  // A checkpoint could be written and removed again before Transfer returns, so its presence is
  // sampled at every log message and not just at the end.
  log.OnMessage([&](const std::string&) { fileSeen = fileSeen || FileExists(kCheckpoint); });
  auto t = NewTransfer();
  // A Status is true when it carries an error, so ASSERT_FALSE on Transfer means the copy
  // succeeded. The tests below rely on this reading throughout.
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_TRUE(log.Has("[INFO] No previous progress found, starting fresh"));
  EXPECT_TRUE(log.Has("[TRANSFER] Starting initial data transfer..."));
  EXPECT_TRUE(log.Has("[TRANSFER] Found 4 databases to transfer"));
  // All four databases are found first and then skipped one by one, which is why they count in the
  // "Found 4" line and not among the copied tables.
  EXPECT_EQ(log.StartingWith("[TRANSFER] Skipping excluded database: ").size(), 4u);
  auto done = log.StartingWith("[TRANSFER] Transfer completed: ");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(MatchesWithNumbers(done[0], "[TRANSFER] Transfer completed: 0 tables, 0 rows in #ms")) << done[0];
  EXPECT_FALSE(fileSeen);
  EXPECT_FALSE(FileExists(kCheckpoint));
  EXPECT_EQ(t->stats.TotalTables, 0);
}

// An unreadable checkpoint costs one warning, not the run: Transfer still succeeds, both rows
// arrive, and the bad file is gone at the end as after any complete copy.
TEST_F(TransferTest, NonJsonCheckpointWarnsAndCopiesFromStart) {
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v VARCHAR(10))");
  primary_->Sql("INSERT INTO d.t VALUES (1, 'a'), (2, 'b')");
  WriteFile(kCheckpoint, "this is not json");
  CapturedLog log;
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  auto warn = log.StartingWith("[WARN] Failed to load progress: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(log.LevelOf("[WARN] Failed to load progress: "), "WARN");
  ExpectSame("d", "t");
  EXPECT_FALSE(FileExists(kCheckpoint));
}

// Keys 1..2500: the chunks, progress values and checkpoint writes each step gives.
TEST_F(TransferTest, DenseKeysCopyInChunksOfTheBatchSize) {
  // d.t has a column of several kinds, a nullable one among them, and 2500 rows, which is two and
  // a half batches. d.u stays empty to show how such a table is passed over.
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(8,2), "
       "at DATETIME(3), f FLOAT, n INT NULL); CREATE TABLE d.u (id INT PRIMARY KEY)");
  // seq_1_to_2500 is a virtual table of MariaDB's sequence engine and needs no creation. Every
  // fifth n is NULL, and seq / 3 gives FLOAT values with no short decimal form.
  primary_->Sql("INSERT INTO d.t SELECT seq, CONCAT('n', seq), seq / 7, '2024-01-02 03:04:05.678' + INTERVAL seq "
                "SECOND, seq / 3, IF(seq % 5 = 0, NULL, seq) FROM d.seq_1_to_2500");
  CapturedLog log;
  // (DatabasesProcessed, value of d.t) as the file holds them at each log line.
  std::vector<std::pair<int64_t, int64_t>> states;
  // Reads the file at every log line and records a state when it differs from the previous one, so
  // the list shows the order of saves however many messages fall between them. A value of -1
  // stands for no entry for d.t yet.
  log.OnMessage([&](const std::string&) {
    auto text = ReadFile(kCheckpoint);
    if (!text) return;
    auto p = DecodeProgress(*text);
    ASSERT_TRUE(p.ok());
    auto it = p->TablesProcessed.find("d.t");
    std::pair<int64_t, int64_t> s{p->DatabasesProcessed, it == p->TablesProcessed.end() ? -1 : it->second};
    if (states.empty() || states.back() != s) states.push_back(s);
  });
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  // The hook writes to states, which is declared after log and so is destroyed before it; the hook
  // is taken off once the run is over.
  log.OnMessage(nullptr);

  // Every column named; FLOAT read widened.
  const std::string select = "SELECT `id`, `name`, `price`, `at`, CAST(`f` AS DOUBLE), `n` FROM `d`.`t` ";
  // Ranges start at the smallest key and are one batch wide with the upper end excluded: 1 to
  // 1000, 1001 to 2000, then 2001 to 3000, of which 500 keys exist.
  EXPECT_EQ(CopyQueries("`d`.`t`"),
            (std::vector<std::string>{select + "WHERE `id` >= 1 AND `id` < 1001 ORDER BY `id`",
                                      select + "WHERE `id` >= 1001 AND `id` < 2001 ORDER BY `id`",
                                      select + "WHERE `id` >= 2001 AND `id` < 3001 ORDER BY `id`"}));
  EXPECT_EQ(log.StartingWith("[TRANSFER] Inserted "),
            (std::vector<std::string>{"[TRANSFER] Inserted 1000 rows into d.t", "[TRANSFER] Inserted 1000 rows into d.t",
                                      "[TRANSFER] Inserted 500 rows into d.t"}));
  EXPECT_TRUE(log.Has("[TRANSFER] Transferring d.t (2500 rows)"));
  EXPECT_TRUE(log.Has("[TRANSFER] Table d.u is empty, skipping data transfer"));
  EXPECT_TRUE(log.Has("[TRANSFER] Found 2 tables in d"));
  // Saved after the two full chunks, not after the 500-row one; then at the database's end.
  EXPECT_EQ(states, (std::vector<std::pair<int64_t, int64_t>>{{0, -1}, {0, 1001}, {0, 2001}, {1, 3001}}));
  // The end of the last range, 2001 + 1000, and not the highest key plus one, which would be 2501.
  EXPECT_EQ(t->progress.TablesProcessed.at("d.t"), 3001);
  // An empty table leaves no progress entry, and it is not counted in TotalTables below either.
  EXPECT_EQ(t->progress.TablesProcessed.count("d.u"), 0u);
  EXPECT_EQ(t->stats.TotalRows, 2500);
  EXPECT_EQ(t->stats.TotalTables, 1);
  ExpectSame("d", "t");
  EXPECT_FALSE(FileExists(kCheckpoint));
  auto done = log.StartingWith("[TRANSFER] Transfer completed: 1 tables, 2500 rows in ");
  EXPECT_EQ(done.size(), 1u);
}

// One shape of primary key with the statements it should lead to. The key decides how a table is
// split: by ranges of an integer first column, or otherwise by pages with LIMIT and OFFSET.
struct KeyCase {
  const char* name;
  const char* ddl;  // table d.t
  const char* fill;
  std::vector<std::string> queries;  // expected row-copy statements; empty: not checked
  int64_t rows;
};

class KeyShapes : public TransferTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyShapes, CopiesEveryRowOnce) {
  const KeyCase& c = GetParam();
  Both(std::string("CREATE DATABASE d; ") + c.ddl);
  primary_->Sql(c.fill);
  CapturedLog log;
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  // The message after << is evaluated only when the check fails, so taking element 0 never happens
  // on an empty list.
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  // The row count is checked besides the digest, since a table without a key would accept a row
  // inserted twice.
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM d.t"), c.rows);
  ExpectSame("d", "t");
  if (!c.queries.empty()) {
    // The order counts as well as the text: chunks have to be read from the lowest key upwards.
    EXPECT_EQ(CopyQueries("`d`.`t`"), c.queries);
  }
  EXPECT_EQ(t->stats.TotalTables, 1);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Sparse shows the jump over gaps: after 5 to 1004 the range from 1005 is empty, and the next one
// starts at the next existing key, 1000000. Composite ranges over `a` alone, so all 3 * 600 = 1800
// rows come in one chunk larger than the batch. Near the top of the type, start plus 1000 would
// overflow: from 9223372036854775805 the upper bound is therefore left out. Unsigned keys use the
// full 64 bits and do so only near 18446744073709551615. Keys that start with text or a date are
// paged in key order, and tables without a key by all columns.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyShapes,
    testing::Values(
        KeyCase{"Sparse", "CREATE TABLE d.t (id BIGINT PRIMARY KEY, v INT)",
                "INSERT INTO d.t VALUES (5, 1), (1000000, 2)",
                {"SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= 5 AND `id` < 1005 ORDER BY `id`",
                 "SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= 1005 AND `id` < 2005 ORDER BY `id`",
                 "SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= 1000000 AND `id` < 1001000 ORDER BY `id`"},
                2},
        KeyCase{"Negative", "CREATE TABLE d.t (id INT PRIMARY KEY, v INT)",
                "INSERT INTO d.t SELECT -seq, seq FROM d.seq_1_to_1500",
                {"SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= -1500 AND `id` < -500 ORDER BY `id`",
                 "SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= -500 AND `id` < 500 ORDER BY `id`"},
                1500},
        KeyCase{"Composite", "CREATE TABLE d.t (a INT, b INT, v VARCHAR(5), PRIMARY KEY (a, b))",
                "INSERT INTO d.t SELECT s.seq, r.seq, 'x' FROM d.seq_1_to_3 s, d.seq_1_to_600 r",
                {"SELECT `a`, `b`, `v` FROM `d`.`t` WHERE `a` >= 1 AND `a` < 1001 ORDER BY `a`"},
                1800},
        KeyCase{"NoKey", "CREATE TABLE d.t (a INT, b VARCHAR(10))",
                "INSERT INTO d.t SELECT seq % 7, CONCAT('r', seq) FROM d.seq_1_to_2500",
                {"SELECT `a`, `b` FROM `d`.`t` ORDER BY `a`, `b` LIMIT 1000 OFFSET 0",
                 "SELECT `a`, `b` FROM `d`.`t` ORDER BY `a`, `b` LIMIT 1000 OFFSET 1000",
                 "SELECT `a`, `b` FROM `d`.`t` ORDER BY `a`, `b` LIMIT 1000 OFFSET 2000"},
                2500},
        KeyCase{"TextKey", "CREATE TABLE d.t (name VARCHAR(20) PRIMARY KEY, v INT)",
                "INSERT INTO d.t SELECT CONCAT('name-', seq), seq FROM d.seq_1_to_1200",
                {"SELECT `name`, `v` FROM `d`.`t` ORDER BY `name` LIMIT 1000 OFFSET 0",
                 "SELECT `name`, `v` FROM `d`.`t` ORDER BY `name` LIMIT 1000 OFFSET 1000"},
                1200},
        KeyCase{"DateKey", "CREATE TABLE d.t (day DATE, n DECIMAL(5,2), PRIMARY KEY (day, n))",
                "INSERT INTO d.t SELECT '2020-01-01' + INTERVAL seq DAY, seq / 4 FROM d.seq_1_to_300",
                {"SELECT `day`, `n` FROM `d`.`t` ORDER BY `day`, `n` LIMIT 1000 OFFSET 0"},
                300},
        KeyCase{"Int64Extremes", "CREATE TABLE d.t (id BIGINT PRIMARY KEY, v INT)",
                "INSERT INTO d.t VALUES (-9223372036854775808, 1), (-9223372036854775807, 2), "
                "(9223372036854775805, 3), (9223372036854775806, 4), (9223372036854775807, 5)",
                {"SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= -9223372036854775808 AND `id` < -9223372036854774808 "
                 "ORDER BY `id`",
                 "SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= -9223372036854774808 AND `id` < -9223372036854773808 "
                 "ORDER BY `id`",
                 "SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= 9223372036854775805 ORDER BY `id`"},
                5},
        KeyCase{"UnsignedAboveInt64", "CREATE TABLE d.t (id BIGINT UNSIGNED PRIMARY KEY)",
                "INSERT INTO d.t VALUES (1), (9223372036854775808), (18446744073709551615)",
                {"SELECT `id` FROM `d`.`t` WHERE `id` >= 1 AND `id` < 1001 ORDER BY `id`",
                 "SELECT `id` FROM `d`.`t` WHERE `id` >= 1001 AND `id` < 2001 ORDER BY `id`",
                 "SELECT `id` FROM `d`.`t` WHERE `id` >= 9223372036854775808 AND `id` < 9223372036854776808 "
                 "ORDER BY `id`",
                 "SELECT `id` FROM `d`.`t` WHERE `id` >= 9223372036854776808 AND `id` < 9223372036854777808 "
                 "ORDER BY `id`",
                 "SELECT `id` FROM `d`.`t` WHERE `id` >= 18446744073709551615 ORDER BY `id`"},
                3},
        KeyCase{"NearTopDense", "CREATE TABLE d.t (id BIGINT PRIMARY KEY)",
                "INSERT INTO d.t SELECT 9223372036854775807 - seq + 1 FROM d.seq_1_to_1500",
                {"SELECT `id` FROM `d`.`t` WHERE `id` >= 9223372036854774308 AND `id` < 9223372036854775308 "
                 "ORDER BY `id`",
                 "SELECT `id` FROM `d`.`t` WHERE `id` >= 9223372036854775308 ORDER BY `id`"},
                1500}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Checks the two spellings of a name: SQL has its backticks doubled, for the column as well, while
// log lines show it as it is. CopyQueries therefore gets the quoted form and ExpectSame the raw
// one.
TEST_F(TransferTest, BackticksInNamesAreDoubled) {
  Both("CREATE DATABASE `we``ird`; CREATE TABLE `we``ird`.`ta``ble` (`co``l` INT PRIMARY KEY, v INT)");
  primary_->Sql("INSERT INTO `we``ird`.`ta``ble` VALUES (1, 10), (2, 20)");
  CapturedLog log;
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  EXPECT_TRUE(log.Has("[TRANSFER] Found 1 tables in we`ird"));
  EXPECT_TRUE(log.Has("[TRANSFER] Inserted 2 rows into we`ird.ta`ble"));
  ExpectSame("we`ird", "ta`ble");
  EXPECT_EQ(CopyQueries("`we``ird`.`ta``ble`"),
            std::vector<std::string>{
                "SELECT `co``l`, `v` FROM `we``ird`.`ta``ble` WHERE `co``l` >= 1 AND `co``l` < 1001 ORDER BY `co``l`"});
}

// What a test does to the servers in the middle of the first run; kNone leaves the failure to rows
// already lying on the secondary.
enum class Fault { kNone, kKillPrimarySessions, kRebuildTable };

// One way for the first run to fail and the traces it should leave. Empty strings mean that there
// is nothing to do, or for the failed table that the run ended before any table was begun.
struct FailureCase {
  const char* name;
  const char* secondaryRows;  // on the secondary before the first run
  Fault fault;
  const char* faultAt;  // the log line it strikes at; nullptr: once the snapshot is open
  const char* error;    // the start of the table's error line, or of the run's error when no table failed
  const char* failed;   // the tables the last line names
  bool othersCopied;    // the tables that did not fail are copied in the first run
  const char* repair;   // on the secondary between the runs
};

class FailingCopy : public TransferTest, public testing::WithParamInterface<FailureCase> {};

// A failure ends the transfer with an error and the checkpoint kept, no
// position kept and the failed table not finished; the next run finishes it.
TEST_P(FailingCopy, EndsWithAnErrorAndTheNextRunFinishes) {
  const FailureCase& c = GetParam();
  // d.a is the long table, three chunks of 1000, so a fault can strike in its middle. d.b and d.c
  // are short, and d.c has no key, so it accepts stray or repeated rows.
  Both("CREATE DATABASE d; CREATE TABLE d.a (id INT PRIMARY KEY, v INT); CREATE TABLE d.b (id INT PRIMARY KEY, v INT); "
       "CREATE TABLE d.c (a INT, b INT)");
  primary_->Sql("INSERT INTO d.a SELECT seq, seq FROM d.seq_1_to_3000; INSERT INTO d.b SELECT seq, seq FROM "
                "d.seq_1_to_5; INSERT INTO d.c SELECT seq, seq FROM d.seq_1_to_5");
  // Tests the first character, so an empty string sends nothing.
  if (*c.secondaryRows) secondary_->Sql(c.secondaryRows);
  auto strike = [&] {
    if (c.fault == Fault::kKillPrimarySessions) primary_->KillClientSessions();
    // ALGORITHM=COPY rebuilds the table, and a snapshot opened before that can no longer read it,
    // which the server reports as error 1412. The change goes to both servers so that the columns
    // still agree when the second run copies.
    if (c.fault == Fault::kRebuildTable) Both("ALTER TABLE d.b ADD COLUMN z INT DEFAULT 7, ALGORITHM=COPY");
  };
  bool kept = false;
  // Stands in for the caller that stores the start position; here it only notes that it was
  // called, and succeeds.
  auto keep = [&] {
    kept = true;
    return platform::Status();
  };
  {
    CapturedLog log;
    bool struck = false;
    log.OnMessage([&](const std::string& m) {
      // The same line is logged for each full chunk of d.a, so struck limits the fault to its
      // first appearance.
      if (c.faultAt && !struck && m == c.faultAt) {
        struck = true;
        strike();
      }
    });
    auto t = NewTransfer();
    t->keepStartPosition = keep;
    // Without a log line to wait for, the fault is hung on the moment the snapshot opens. For
    // Fault::kNone the call does nothing.
    if (!c.faultAt) t->snapshotOpened = strike;
    auto st = t->Transfer(kSystem);
    log.OnMessage(nullptr);
    ASSERT_TRUE(st);
    // A stored position would let streaming start although a table is incomplete, so it must not
    // be stored after a failure.
    EXPECT_FALSE(kept);
    EXPECT_TRUE(log.StartingWith("[TRANSFER] Transfer completed").empty());
    auto tableErrors = log.StartingWith("[ERROR] Failed to transfer table ");
    // A named table means the copy had begun and left a checkpoint to resume from. An empty name
    // means the run ended earlier, and then no file may exist.
    if (*c.failed) {
      ASSERT_EQ(tableErrors.size(), 1u) << testing::PrintToString(tableErrors);
      // rfind with position 0 tests for a prefix; the rest of the line comes from the server and
      // is not compared.
      EXPECT_EQ(tableErrors[0].rfind(c.error, 0), 0u) << tableErrors[0];
      EXPECT_EQ(log.Messages().back(),
                fmt::format("[ERROR] Transfer failed (tables failed: {}); the checkpoint is kept and the next start "
                            "resumes the copy",
                            c.failed));
      EXPECT_NE(st->message().find(c.failed), std::string::npos) << st->message();
      auto saved = ReadFile(kCheckpoint);
      ASSERT_TRUE(saved);
      auto p = DecodeProgress(*saved);
      ASSERT_TRUE(p.ok());
      EXPECT_FALSE(p->Finished);
      EXPECT_EQ(p->TablesCompleted.count(c.failed), 0u);
      // The first snapshot's coordinates must survive the failure, because the next run keeps the
      // tables already copied from that snapshot.
      EXPECT_TRUE(p->FirstSnapshot);
    } else {
      EXPECT_TRUE(tableErrors.empty()) << tableErrors[0];
      EXPECT_EQ(st->message().rfind(c.error, 0), 0u) << st->message();
      EXPECT_FALSE(FileExists(kCheckpoint));
    }
    for (const char* table : {"a", "b", "c"}) {
      // The failed table may hold some of its rows at this point, so its content is checked only
      // after the second run.
      if (c.failed == std::string("d.") + table) continue;
      if (c.othersCopied) {
        ExpectSame("d", table);
      } else {
        // After a broken session the tables that come later must be untouched, not partly filled.
        EXPECT_EQ(Count(secondary_, fmt::format("SELECT COUNT(*) FROM d.{}", table)), 0) << table;
      }
    }
  }
  // Takes away what would make the second run fail in the same way, where the run cannot do so by
  // itself.
  if (*c.repair) secondary_->Sql(c.repair);
  // A new capture, so the errors of the first run do not count against the second.
  CapturedLog log;
  auto t = NewTransfer();
  t->keepStartPosition = keep;
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  // The same hook that had to stay silent in the first run must be called now that the tables are
  // complete.
  EXPECT_TRUE(kept);
  for (const char* table : {"a", "b", "c"}) ExpectSame("d", table);
  EXPECT_FALSE(FileExists(kCheckpoint));
}

// The stray rows add up as 3 already there plus 5 copied, 8 against the snapshot's 5. That case
// has no repair, so the next run has to get rid of them itself. The duplicate needs one: the row
// (1, 99) is in the way of key 1 and is deleted by its value 99 between the runs. The killed
// session strikes after 1000 rows of d.a, so the second run has to go on inside that table.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingCopy,
    testing::Values(
        // The next table goes on.
        FailureCase{"DuplicateOnTheSecondary", "INSERT INTO d.a VALUES (1, 99)", Fault::kNone, nullptr,
                    "[ERROR] Failed to transfer table d.a: failed to insert chunk: failed to insert row: Error 1062 "
                    "(23000): Duplicate entry '1'",
                    "d.a", true, "DELETE FROM d.a WHERE v = 99"},
        // Every later table would read through the broken session: none is begun.
        FailureCase{"SnapshotSessionKilled", "", Fault::kKillPrimarySessions, "[TRANSFER] Inserted 1000 rows into d.a",
                    "[ERROR] Failed to transfer table d.a: failed to query chunk: ", "d.a", false, ""},
        // A copy in one run ends with exactly the snapshot's rows.
        FailureCase{"StrayRowsWithoutAKey", "INSERT INTO d.c VALUES (7, 7), (8, 8), (9, 9)", Fault::kNone, nullptr,
                    "[ERROR] Failed to transfer table d.c: the secondary holds 8 rows, the snapshot 5", "d.c", true,
                    ""},
        // Its columns and rows could disagree: the table fails.
        FailureCase{"RebuiltAfterTheSnapshot", "", Fault::kRebuildTable, "[TRANSFER] Transferring database: d",
                    "[ERROR] Failed to transfer table d.b: failed to check table data: Error 1412 ", "d.b", true, ""},
        // Not read is not "no binlog": nothing is copied.
        FailureCase{"CoordinatesUnread", "", Fault::kKillPrimarySessions, nullptr,
                    "failed to read the snapshot's binlog coordinates: ", "", false, ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Unlike a failed table, which lets later ones go on, a database whose tables cannot be listed
// ends the run at once. The names are chosen so that one database comes before the broken one and
// one after it.
TEST_F(TransferTest, FailingTableListingEndsTransfer) {
  Both("CREATE DATABASE a_ok; CREATE TABLE a_ok.t (id INT PRIMARY KEY); CREATE DATABASE b_gone; "
       "CREATE DATABASE c_after; CREATE TABLE c_after.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO a_ok.t VALUES (1); INSERT INTO c_after.t VALUES (1)");
  CapturedLog log;
  // Dropped between the database listing and its table listing.
  log.OnMessage([&](const std::string& m) {
    if (m == "[TRANSFER] Transferring database: b_gone") primary_->Sql("DROP DATABASE b_gone");
  });
  auto t = NewTransfer();
  auto st = t->Transfer(kSystem);
  log.OnMessage(nullptr);
  ASSERT_TRUE(st);
  // Each layer puts its own context in front, so the database is named first and the failed step
  // after it.
  EXPECT_EQ(st->message().rfind("failed to transfer database b_gone: failed to get tables: ", 0), 0u)
      << st->message();
  EXPECT_FALSE(log.Has("[TRANSFER] Transferring database: c_after"));
  EXPECT_TRUE(log.StartingWith("[TRANSFER] Transfer completed").empty());
  auto saved = ReadFile(kCheckpoint);
  ASSERT_TRUE(saved);
  auto p = DecodeProgress(*saved);
  ASSERT_TRUE(p.ok());
  // The checkpoint points at the database in work when the run ended, and the count of 1 is a_ok,
  // the one finished before it.
  EXPECT_EQ(p->CurrentDatabase, "b_gone");
  EXPECT_EQ(p->DatabasesProcessed, 1);
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM c_after.t"), 0);
  ExpectSame("a_ok", "t");
}

// A run stopped part way: each table goes on where it stopped, nothing twice.
TEST_F(TransferTest, ResumeContinuesWithoutLossOrDuplicates) {
  // Each table stands for a different state an earlier run can leave behind, with integer, text,
  // ENUM, unsigned and absent keys among them.
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v INT); CREATE TABLE d.done (id INT PRIMARY KEY); "
       "CREATE TABLE d.nokey (a INT, b INT); CREATE TABLE d.names (name VARCHAR(20) PRIMARY KEY, v INT); "
       "CREATE TABLE d.fresh (id INT PRIMARY KEY); "
       "CREATE TABLE d.states (s ENUM('new','done'), id INT, PRIMARY KEY (s, id)); "
       "CREATE TABLE d.huge (id BIGINT UNSIGNED PRIMARY KEY)");
  // An ENUM sorts by member number, so 'new' (1) comes before 'done' (2), although as text the
  // order is the reverse. d.states holds 20 rows of each, so a resume that compared text would
  // lose or repeat rows.
  primary_->Sql("INSERT INTO d.t SELECT seq, seq * 2 FROM d.seq_1_to_2500; INSERT INTO d.done VALUES (1), (2); "
                "INSERT INTO d.nokey SELECT seq, seq FROM d.seq_1_to_2500; "
                "INSERT INTO d.names SELECT CONCAT('n', LPAD(seq, 5, '0')), seq FROM d.seq_1_to_2500; "
                "INSERT INTO d.fresh SELECT seq FROM d.seq_1_to_1200; "
                "INSERT INTO d.states SELECT IF(seq <= 20, 'new', 'done'), seq FROM d.seq_1_to_40; "
                "INSERT INTO d.huge VALUES (1), (2), (9223372036854775808), (9223372036854775813), "
                "(18446744073709551615)");
  // The earlier run: d.t saved at 1001 but rows up to 1500 inserted (killed in
  // an unsaved chunk), d.done finished, d.nokey and d.names part way through a
  // page, d.fresh cut short in its first chunk before any save, d.states
  // part way through its first ENUM member, d.huge saved past its signed
  // range (which saves as INT64_MAX). d.nokey's first row, (0, 0), was
  // deleted on the primary since.
  secondary_->Sql("INSERT INTO d.t SELECT seq, seq * 2 FROM d.seq_1_to_1500; "
                  "INSERT INTO d.states SELECT 'new', seq FROM d.seq_1_to_10; "
                  "INSERT INTO d.huge VALUES (1), (2), (9223372036854775808); "
                  "INSERT INTO d.nokey VALUES (0, 0); INSERT INTO d.nokey SELECT seq, seq FROM d.seq_1_to_1233; "
                  "INSERT INTO d.names SELECT CONCAT('n', LPAD(seq, 5, '0')), seq FROM d.seq_1_to_1700; "
                  "INSERT INTO d.fresh SELECT seq FROM d.seq_1_to_300");
  // For d.t the number is the next key to read, for d.nokey and d.names a count of rows. With (0,
  // 0) gone from the primary, going on at row 1000 would start at (1001, 1001), while the first
  // 1000 rows on the secondary end at (999, 999), and row 1000 could be lost.
  WriteFile(kCheckpoint, R"({
  "DatabasesProcessed": 0,
  "CurrentDatabase": "d",
  "TablesProcessed": {
    "d.done": 1001,
    "d.huge": 9223372036854775807,
    "d.names": 1000,
    "d.nokey": 1000,
    "d.t": 1001
  },
  "LastCheckpoint": "2024-05-06T07:08:09.5+02:00",
  "TablesCompleted": [
    "d.done"
  ],
  "FirstSnapshot": {
    "File": "old-bin.000001",
    "Position": 4242
  }
})");
  CapturedLog log;
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  // Counts the entries of TablesProcessed, so the finished d.done is among the five, while d.fresh
  // and d.states, which have no entry, are not.
  EXPECT_TRUE(log.Has("[INFO] Resuming transfer: 0 databases, 5 tables in progress"));
  EXPECT_TRUE(log.Has("[TRANSFER] Skipping already processed table: d.done"));
  // The earlier run had already copied 9223372036854775808, which lies above the clipped saved
  // key. That row is removed first and copied again with the two above it; left in place, it would
  // collide with its own copy.
  EXPECT_TRUE(log.Has("[TRANSFER] Resuming d.huge from key 9223372036854775807 (1 rows of the earlier run removed)"));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  // The secondary never got the two rows of d.done, so a count of 0 proves that the table was
  // skipped and not copied again.
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM d.done"), 0);  // finished: nothing more copied
  for (const char* table : {"t", "nokey", "names", "fresh", "states", "huge"}) ExpectSame("d", table);
  // d.nokey has no key to refuse a second copy of a row, so doubles are looked for directly.
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM (SELECT a, b FROM d.nokey GROUP BY a, b HAVING COUNT(*) > 1) x"),
            0);
  // Reading goes on at the saved key and not at the start. Rows 1001 to 1500 were on the secondary
  // already, so they have to be cleared before this chunk is inserted.
  EXPECT_EQ(CopyQueries("`d`.`t`").front(),
            "SELECT `id`, `v` FROM `d`.`t` WHERE `id` >= 1001 AND `id` < 2001 ORDER BY `id`");
  // Streaming must begin at the first run's snapshot; this run's is newer.
  ASSERT_TRUE(t->snapshotPosition());
  // d.done was copied from the older snapshot, so a later start would miss changes made to it in
  // between.
  EXPECT_EQ(*t->snapshotPosition(), (BinlogCoordinates{"old-bin.000001", 4242}));
  ASSERT_TRUE(t->currentSnapshotPosition());
  EXPECT_NE(t->currentSnapshotPosition()->first, "old-bin.000001");
  EXPECT_FALSE(FileExists(kCheckpoint));
}

// Foreign keys on the secondary play no part in the copy: a child listed
// before its parent copies, and clearing a resumed parent's range cascades
// into no child already copied.
TEST_F(TransferTest, ForeignKeysNeitherBlockNorCascadeTheCopy) {
  // Tables are handled in name order, so a_child comes before the parent it refers to and c_child
  // after it. ON DELETE CASCADE makes any cascade visible as lost child rows.
  Both("CREATE DATABASE d; CREATE TABLE d.b_parent (id INT PRIMARY KEY) ENGINE=InnoDB;"
       "CREATE TABLE d.a_child (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES d.b_parent (id) "
       "ON DELETE CASCADE) ENGINE=InnoDB;"
       "CREATE TABLE d.c_child (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES d.b_parent (id) "
       "ON DELETE CASCADE) ENGINE=InnoDB");
  // a_child row 11 refers to parent 5, which the secondary does not have yet when the child is
  // copied; with foreign keys enforced, the insert would be refused.
  primary_->Sql("INSERT INTO d.b_parent VALUES (1), (2), (3), (4), (5);"
                "INSERT INTO d.a_child VALUES (10, 4), (11, 5), (12, 1); INSERT INTO d.c_child VALUES (20, 3)");
  // The earlier run finished d.c_child and stopped in d.b_parent at key 3.
  secondary_->Sql("INSERT INTO d.b_parent VALUES (1), (2), (3), (4); INSERT INTO d.c_child VALUES (20, 3)");
  // Resuming b_parent at 3 clears parents 3 and 4 on the secondary before copying them again. A
  // cascade from parent 3 would delete c_child row 20, and as c_child is marked complete, nothing
  // would bring it back.
  WriteFile(kCheckpoint, R"({
  "DatabasesProcessed": 0,
  "CurrentDatabase": "d",
  "TablesProcessed": {
    "d.b_parent": 3,
    "d.c_child": 1001
  },
  "LastCheckpoint": "2024-05-06T07:08:09Z",
  "TablesCompleted": [
    "d.c_child"
  ]
})");
  CapturedLog log;
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  EXPECT_TRUE(log.Has("[TRANSFER] Skipping already processed table: d.c_child"));
  for (const char* table : {"a_child", "b_parent", "c_child"}) ExpectSame("d", table);
}

TEST_F(TransferTest, MissingOrNullTablesProcessedLoadsEmpty) {
  // One text has an explicit null and the other lacks the member; both have to decode to an empty
  // map and not to an error.
  for (const char* text : {R"({"DatabasesProcessed": 0, "TablesProcessed": null})", R"({"CurrentDatabase": "x"})"}) {
    auto p = DecodeProgress(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_TRUE(p->TablesProcessed.empty());
  }
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO d.t SELECT seq FROM d.seq_1_to_1500");
  WriteFile(kCheckpoint, R"({"DatabasesProcessed": 0, "TablesProcessed": null})");
  CapturedLog log;
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  // A checkpoint that decodes counts as a resumed run even with nothing in it, hence this line and
  // not "starting fresh".
  EXPECT_TRUE(log.Has("[INFO] Resuming transfer: 0 databases, 0 tables in progress"));
  ExpectSame("d", "t");
  // 1500 keys take two ranges, 1 to 1000 and 1001 to 2000, so the next start is 2001.
  EXPECT_EQ(t->progress.TablesProcessed.at("d.t"), 2001);
}

TEST_F(TransferTest, CheckpointFileModeFollowsUmask) {
  // The expected modes are 0666 with the bits of the mask taken away: mask 022 leaves 0644 and
  // mask 077 leaves 0600.
  for (auto [mask, want] : {std::pair{022, 0644}, std::pair{077, 0600}}) {
    ::unlink(kCheckpoint);
    // The mask belongs to the whole process, so it is put back right after the one save that needs
    // it.
    mode_t old = ::umask(mask);
    // Saving does not need a running transfer; a new one writes its empty progress.
    NewTransfer()->saveProgress();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(kCheckpoint, &st), 0);
    // st_mode also holds the file type, so only the nine permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(want));
    auto text = ReadFile(kCheckpoint);
    ASSERT_TRUE(text);
    // The text ends with its closing brace and has no newline after it.
    EXPECT_EQ(text->back(), '}');
  }
}

// Whatever lies at the staging file's name is replaced, never written through:
// the files it points at keep their content and no file appears elsewhere.
TEST_F(TransferTest, NothingPlantedAtTheStagingNameIsWrittenThrough) {
  // The staging file is the checkpoint's own name with .tmp added, so the test can put something
  // there in advance.
  const std::string staging = std::string(kCheckpoint) + ".tmp";
  // One file exists and must keep its content; the other does not exist and must not come into
  // being through the dangling link.
  const std::string victim = "victim.txt", absent = "never-created.txt";
  struct Plant {
    const char* what;
    // Returns 0 on success like symlink and link do, so one assertion covers every entry.
    std::function<int()> plant;
  };
  const Plant plants[] = {
      {"link to a file", [&] { return ::symlink(victim.c_str(), staging.c_str()); }},
      {"dangling link", [&] { return ::symlink(absent.c_str(), staging.c_str()); }},
      {"hard link to a file", [&] { return ::link(victim.c_str(), staging.c_str()); }},
      {"stale file", [&] {
         WriteFile(staging, "stale");
         return 0;
       }},
  };
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO d.t VALUES (1), (2)");
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    // Empties the table so that each round copies both rows anew; rows from the round before would
    // be refused as duplicates.
    secondary_->Sql("DELETE FROM d.t");
    ::unlink(staging.c_str());
    ::unlink(absent.c_str());
    WriteFile(victim, "precious\n");
    ASSERT_EQ(p.plant(), 0) << std::strerror(errno);

    // Saved before the database is copied: the checkpoint is a regular file by then.
    CapturedLog log;
    std::optional<std::string> saved;
    // A complete copy removes its checkpoint, so the content has to be caught while the run is
    // going on. lstat does not follow links, so S_ISREG shows that the checkpoint itself is a
    // regular file and not a link moved into place.
    log.OnMessage([&](const std::string& m) {
      struct stat st {};
      if (m == "[TRANSFER] Transferring database: d" && ::lstat(kCheckpoint, &st) == 0 && S_ISREG(st.st_mode))
        saved = ReadFile(kCheckpoint);
    });
    ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
    // Writing through the symbolic or the hard link would have changed this text.
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_FALSE(FileExists(absent));
    EXPECT_FALSE(FileExists(staging));
    EXPECT_TRUE(log.StartingWith("[WARN] Failed to save progress").empty());
    ExpectSame("d", "t");
    ASSERT_TRUE(saved.has_value());
    auto decoded = DecodeProgress(*saved);
    ASSERT_TRUE(decoded.ok()) << *saved;
    // The copy taken in the hook must be a complete checkpoint of this run, already naming the
    // database that is about to be copied.
    EXPECT_EQ(decoded->CurrentDatabase, "d");
  }
}

// A link at the checkpoint's name reads as no checkpoint; what it points at is left alone.
TEST_F(TransferTest, LinkAtTheCheckpointIsNotFollowed) {
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO d.t VALUES (1), (2), (3)");
  const std::string elsewhere = "elsewhere.json";
  // The planted progress claims that d.t is complete. If the link were followed, the table would
  // be skipped and the secondary would stay empty, so the three copied rows prove that it was not.
  TransferProgress planted;
  planted.DatabasesProcessed = 99;
  planted.TablesProcessed["d.t"] = 5000;
  planted.TablesCompleted.insert("d.t");
  const std::string text = EncodeProgress(planted);
  WriteFile(elsewhere, text);
  ASSERT_EQ(::symlink(elsewhere.c_str(), kCheckpoint), 0) << std::strerror(errno);

  CapturedLog log;
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_TRUE(log.Has("[INFO] No previous progress found, starting fresh"));
  EXPECT_TRUE(log.StartingWith("[INFO] Resuming transfer").empty());
  ExpectSame("d", "t");
  EXPECT_EQ(t->stats.TotalRows, 3);
  // Neither saving nor removing the checkpoint may reach through the link to its target.
  EXPECT_EQ(ReadFile(elsewhere), text);
  ::unlink(elsewhere.c_str());
}

// The snapshot coordinates match the copy: a row written after the snapshot
// began is not copied and lies after the coordinates.
TEST_F(TransferTest, SnapshotCoordinatesMatchTheCopy) {
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v INT)");
  primary_->Sql("INSERT INTO d.t SELECT seq, seq FROM d.seq_1_to_10");
  // Taken after the last write and before the copy, so the snapshot has to report the same file
  // and position.
  std::string master = primary_->Sql("SHOW MASTER STATUS");  // idle from here until the hook
  CapturedLog log;
  log.OnMessage([&](const std::string& m) {
    // This line is logged when the snapshot is open but the table has not been read, so row 11
    // arrives in between and must stay out of the copy.
    if (m == "[TRANSFER] Transferring database: d") primary_->Sql("INSERT INTO d.t VALUES (11, 11)");
  });
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  log.OnMessage(nullptr);
  ASSERT_TRUE(t->snapshotPosition());
  auto [file, pos] = *t->snapshotPosition();
  std::stringstream fields(master);
  std::string mfile, mpos;
  // The first two columns of the status row are the file name and the position.
  fields >> mfile >> mpos;
  EXPECT_EQ(file, mfile);
  EXPECT_EQ(std::to_string(pos), mpos);
  EXPECT_TRUE(log.Has(fmt::format("[TRANSFER] Binlog position before transfer: {}:{}", file, pos)));
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM d.t"), 10);
  // Lists the events from the snapshot's position on. A table map event names its table as (d.t),
  // so finding it shows that a stream started there delivers row 11, which the copy left out.
  std::string after = primary_->Sql(fmt::format("SHOW BINLOG EVENTS IN '{}' FROM {}", file, pos));
  EXPECT_NE(after.find("(d.t)"), std::string::npos) << after;
}

TEST_F(TransferTest, ProgressLinesReportRateAndTimeLeft) {
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO d.t SELECT seq FROM d.seq_1_to_300");
  CapturedLog log;
  auto t = NewTransfer();
  // An interval of zero makes a progress line due whenever the copy looks at the clock.
  t->progressInterval = std::chrono::milliseconds(0);
  ASSERT_FALSE(t->Transfer(kSystem));
  auto lines = log.StartingWith("[TRANSFER] Copying d.t: ");
  ASSERT_FALSE(lines.empty());
  // The first line comes at 64 rows: 64 / 300 is 21.3%. Rate and remaining time depend on the
  // machine, so any whole number is accepted for them.
  EXPECT_TRUE(MatchesWithNumbers(lines[0], "[TRANSFER] Copying d.t: 64 of 300 rows (21.3%), # rows/s, about #s left"))
      << lines[0];
  // With the default interval a short copy writes none.
  Both("DROP DATABASE d; CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO d.t SELECT seq FROM d.seq_1_to_300");
  CapturedLog quiet;
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  EXPECT_TRUE(quiet.StartingWith("[TRANSFER] Copying").empty());
}

// Rows of `query` on both servers, as the command-line client prints them.
void ExpectSameRows(TestServer* primary, TestServer* secondary, const std::string& query) {
  // Compares client output as text, so the query has to fix the row order itself, or equal tables
  // could print differently.
  std::string want = primary->Sql(query);
  // Two empty results would be equal as well, so a query that returns nothing is treated as a
  // failure.
  EXPECT_FALSE(want.empty()) << query;
  EXPECT_EQ(secondary->Sql(query), want) << query;
}

// FLOAT and DOUBLE values written exactly on the primary (bound, not as
// text) arrive with every bit.
TEST_F(TransferTest, FloatAndDoubleArriveBitExact) {
  struct Case {
    float f;
    double d;
  };
  // Covers the largest and smallest values, subnormals, and numbers that need all their digits.
  // Two literals cannot be stored exactly: 16777217.0f becomes 16777216 and 9007199254740993.0
  // becomes 9007199254740992. The comparison is with the stored value, so this does no harm.
  const std::vector<Case> cases = {
      {1.4666666984558105f, 1.4666666984558105},
      {std::numeric_limits<float>::max(), std::numeric_limits<double>::max()},
      {-std::numeric_limits<float>::max(), -std::numeric_limits<double>::max()},
      {std::numeric_limits<float>::denorm_min(), std::numeric_limits<double>::denorm_min()},
      {-std::numeric_limits<float>::denorm_min(), -std::numeric_limits<double>::denorm_min()},
      {std::numeric_limits<float>::min(), std::numeric_limits<double>::min()},
      {1.17549421e-38f * 0.5f, 2.2250738585072009e-308},  // subnormals near the normal range
      {0.1f, 0.30000000000000004},
      {1.0f / 3.0f, 1.0 / 3.0},
      {16777217.0f, 9007199254740993.0},
      {-2.5e-10f, 123456789.12345678},
  };
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, f FLOAT, d DOUBLE)");
  for (size_t i = 0; i < cases.size(); ++i) {
    // The row's id is its index in cases, which is how the expected pair is found again when
    // reading.
    auto r = primaryPool_->Execute("INSERT INTO d.t VALUES (?, ?, ?)",
                                   {static_cast<int64_t>(i), cases[i].f, cases[i].d});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  // The primary is checked too, so a value already changed on the way in is not blamed on the
  // copy.
  for (TestServer* server : {primary_, secondary_}) {
    auto pool = server->OpenPool();
    // A FLOAT sent as text is rounded to about six digits; widened to DOUBLE, it keeps its full
    // value.
    auto rows = pool->Query("SELECT id, CAST(f AS DOUBLE), d FROM d.t ORDER BY id");
    ASSERT_TRUE(rows.ok());
    size_t seen = 0;
    while (rows->Next()) {
      int64_t id = 0;
      sql::Value f, d;
      ASSERT_FALSE(rows->Scan({id, f, d}));
      // Checked before the id is used as an index into cases.
      ASSERT_LT(static_cast<size_t>(id), cases.size());
      const Case& want = cases[static_cast<size_t>(id)];
      // The value came from a float, so narrowing it back loses nothing.
      float gotF = static_cast<float>(std::get<double>(f));
      double gotD = std::get<double>(d);
      EXPECT_EQ(std::memcmp(&gotF, &want.f, sizeof gotF), 0)
          << "port " << server->port() << " row " << id << ": " << gotF << " != " << want.f;
      EXPECT_EQ(std::memcmp(&gotD, &want.d, sizeof gotD), 0)
          << "port " << server->port() << " row " << id << ": " << gotD << " != " << want.d;
      ++seen;
    }
    // The loop would also pass on an empty or short result, so the number of rows is checked at
    // the end.
    EXPECT_EQ(seen, cases.size());
  }
}

// One column type with the values to send through it. The render expression has to give a text in
// which different values look different, or a change could go unseen.
struct TypeCase {
  const char* name;
  const char* type;    // of column v
  const char* values;  // rows (id, v)
  const char* render;  // an exact text of v
};

class TypesCopy : public TransferTest, public testing::WithParamInterface<TypeCase> {};

// Every value arrives unchanged, compared through a rendering that shows
// each difference (a plain digest rounds numbers).
TEST_P(TypesCopy, ValuesArriveUnchanged) {
  const TypeCase& c = GetParam();
  Both(fmt::format("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v {} NULL)", c.type));
  // Each type is also tried with NULL, in row 0, so the cases number their own rows from 1.
  primary_->Sql(fmt::format("INSERT INTO d.t VALUES {}, (0, NULL)", c.values));
  CapturedLog log;
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  ExpectSameRows(primary_, secondary_, fmt::format("SELECT id, {} FROM d.t ORDER BY id", c.render));
}

std::string AllBytesHex() {
  std::string hex;
  // Two digits for each byte from 00 to FF, 512 characters in all, ready for UNHEX.
  for (int b = 0; b < 256; ++b) hex += fmt::format("{:02X}", b);
  return hex;
}
const std::string kAllBytes = "UNHEX('" + AllBytesHex() + "')";
// In the reversed row the zero byte comes last and not first, so a loss at either end of the value
// would show. The cases keep plain pointers into this string, so it has to stay alive and
// unchanged while they are used.
const std::string kAllBytesRows = "(1, " + kAllBytes + "), (2, REVERSE(" + kAllBytes + "))";

// Enum prints label and number because its labels look like numbers: the text '1' is member 3 and
// prints as 1:3, while the number 2 picks the label '2' and prints as 2:2. A copy that confused
// the two would show at once. Set works alike, with 7 = 1 + 2 + 4 for all three members. HEX shows
// bytes that a client would change or hide when printing. The LongBlob value is 5 * 40000 = 200000
// bytes with zero bytes, quotes and backslashes in it, so it is compared by MD5 to keep the output
// short.
INSTANTIATE_TEST_SUITE_P(
    Types, TypesCopy,
    testing::Values(
        TypeCase{"FloatScaled", "FLOAT(7,3)", "(1, 1.234), (2, -9999.999), (3, 0.001)", "CAST(v AS DOUBLE)"},
        TypeCase{"DoubleScaled", "DOUBLE(20,10)", "(1, 1.0000000001), (2, -12345.6789012345)", "CAST(v AS DOUBLE)"},
        TypeCase{"Decimal", "DECIMAL(65,30)",
                 "(1, 12345678901234567890123456789012345.123456789012345678901234567891), "
                 "(2, -0.000000000000000000000000000001)",
                 "CAST(v AS CHAR)"},
        TypeCase{"DateTime", "DATETIME(6)", "(1, '2024-02-29 23:59:59.999999'), (2, '1000-01-01 00:00:00.000001')",
                 "CAST(v AS CHAR)"},
        TypeCase{"Time", "TIME(6)", "(1, '-838:59:59.000000'), (2, '12:34:56.789012')", "CAST(v AS CHAR)"},
        TypeCase{"Timestamp", "TIMESTAMP(6)", "(1, '2038-01-19 03:14:07.999999'), (2, '1970-01-01 00:00:01.000001')",
                 "UNIX_TIMESTAMP(v)"},
        TypeCase{"Bit", "BIT(64)", "(1, b'1111111111111111111111111111111111111111111111111111111111111111'), "
                                   "(2, b'0'), (3, b'101')",
                 "HEX(v)"},
        TypeCase{"Year", "YEAR", "(1, 0), (2, 1901), (3, 2155), (4, 2000)", "CAST(v AS CHAR)"},
        TypeCase{"Enum", "ENUM('a', '2', '1', '')", "(1, 'a'), (2, '1'), (3, ''), (4, 2)", "CONCAT(v, ':', v + 0)"},
        TypeCase{"Set", "SET('x', 'y', 'z')", "(1, 'x,z'), (2, ''), (3, 7)", "CONCAT(v, ':', v + 0)"},
        TypeCase{"Json", "JSON", "(1, '{\"a\": [1, 2.5e-300, \"\\\\u00e9\\u00e9\"], \"b\": null}')", "HEX(v)"},
        TypeCase{"Inet6", "INET6", "(1, '::1'), (2, '2001:db8::ff00:42:8329'), (3, '::ffff:1.2.3.4')",
                 "CAST(v AS CHAR)"},
        TypeCase{"Uuid", "UUID",
                 "(1, '123e4567-e89b-12d3-a456-426614174000'), (2, '00000000-0000-0000-0000-000000000001')",
                 "CAST(v AS CHAR)"},
        TypeCase{"Geometry", "GEOMETRY",
                 "(1, ST_GeomFromText('POINT(1.5 -2.25)')), "
                 "(2, ST_GeomFromText('POLYGON((0 0, 0 1e-300, 1 1, 0 0))', 4326))",
                 "HEX(v)"},
        TypeCase{"VarbinaryAllBytes", "VARBINARY(256)", kAllBytesRows.c_str(), "HEX(v)"},
        TypeCase{"Latin1AllBytes", "VARCHAR(256) CHARACTER SET latin1", kAllBytesRows.c_str(), "HEX(v)"},
        TypeCase{"Utf8mb4", "VARCHAR(20) CHARACTER SET utf8mb4",
                 "(1, CONVERT(UNHEX('636166C3A920F09F9880') USING utf8mb4)), (2, '')", "HEX(v)"},
        TypeCase{"LongBlob", "LONGBLOB", "(1, REPEAT(UNHEX('00FF80275C'), 40000))", "MD5(v)"}),
    [](const testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

// One table with columns that need special treatment. The compare query names the columns itself,
// because SELECT * would leave out the invisible ones.
struct ColumnsCase {
  const char* name;
  const char* ddl;      // table d.t, the same on both servers
  const char* fill;     // on the primary
  const char* compare;  // rows that must be the same on both
};

class ColumnKinds : public TransferTest, public testing::WithParamInterface<ColumnsCase> {};

// Columns the secondary computes stay out of the INSERT; columns SELECT *
// leaves out are still copied.
TEST_P(ColumnKinds, CopiedIdentical) {
  const ColumnsCase& c = GetParam();
  // The secondary gets the table definition but none of the fill, so what it shows for these
  // columns is copied or computed there.
  Both(std::string("CREATE DATABASE d; ") + c.ddl);
  primary_->Sql(c.fill);
  CapturedLog log;
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
  EXPECT_EQ(t->stats.TotalTables, 1);
  ExpectSameRows(primary_, secondary_, c.compare);
}

// Most fills go past 1000 rows, so the column list is used in more than one chunk. The versioned
// tables also hold history rows from UPDATE and DELETE; a plain SELECT shows the current rows, and
// these are what is compared. In the explicit period rs is not compared, since each server sets
// its own start time for a row, while re has the same fixed maximum in every current row.
INSTANTIATE_TEST_SUITE_P(
    Columns, ColumnKinds,
    testing::Values(
        ColumnsCase{"Generated",
                    "CREATE TABLE d.t (id INT PRIMARY KEY, a INT, v INT AS (a * 2) VIRTUAL, s INT AS (a + 1) STORED, "
                    "z INT)",
                    "INSERT INTO d.t (id, a, z) SELECT seq, seq, -seq FROM d.seq_1_to_1500",
                    "SELECT id, a, v, s, z FROM d.t ORDER BY id"},
        ColumnsCase{"GeneratedNoKey", "CREATE TABLE d.t (a INT, g VARCHAR(20) AS (CONCAT('g', a)) PERSISTENT, b INT)",
                    "INSERT INTO d.t (a, b) SELECT seq, seq % 3 FROM d.seq_1_to_1200",
                    "SELECT a, g, b FROM d.t ORDER BY a"},
        ColumnsCase{"Invisible", "CREATE TABLE d.t (id INT PRIMARY KEY, a INT, hid INT INVISIBLE DEFAULT 7)",
                    "INSERT INTO d.t (id, a, hid) SELECT seq, seq, seq * 10 FROM d.seq_1_to_1200",
                    "SELECT id, a, hid FROM d.t ORDER BY id"},
        ColumnsCase{"InvisibleNoKey", "CREATE TABLE d.t (a INT, hid VARCHAR(10) INVISIBLE)",
                    "INSERT INTO d.t (a, hid) SELECT seq, CONCAT('h', seq) FROM d.seq_1_to_1200",
                    "SELECT a, hid FROM d.t ORDER BY a"},
        ColumnsCase{"LongUniqueHash", "CREATE TABLE d.t (id INT PRIMARY KEY, b BLOB, UNIQUE (b))",
                    "INSERT INTO d.t SELECT seq, REPEAT(CONCAT('blob', seq), 300) FROM d.seq_1_to_300",
                    "SELECT id, MD5(b) FROM d.t ORDER BY id"},
        ColumnsCase{"Versioned", "CREATE TABLE d.t (id INT PRIMARY KEY, a INT) WITH SYSTEM VERSIONING",
                    "INSERT INTO d.t SELECT seq, seq FROM d.seq_1_to_1200; UPDATE d.t SET a = -a WHERE id % 2 = 0; "
                    "DELETE FROM d.t WHERE id % 7 = 0",
                    "SELECT id, a FROM d.t ORDER BY id"},
        ColumnsCase{"VersionedExplicitPeriod",
                    "CREATE TABLE d.t (id INT PRIMARY KEY, a INT, rs TIMESTAMP(6) GENERATED ALWAYS AS ROW START, "
                    "re TIMESTAMP(6) GENERATED ALWAYS AS ROW END, PERIOD FOR SYSTEM_TIME(rs, re)) "
                    "WITH SYSTEM VERSIONING",
                    "INSERT INTO d.t (id, a) SELECT seq, seq FROM d.seq_1_to_1200; UPDATE d.t SET a = 0 WHERE id < 10",
                    "SELECT id, a, re FROM d.t ORDER BY id"}),
    [](const testing::TestParamInfo<ColumnsCase>& info) { return info.param.name; });

TEST_F(TransferTest, ViewsAreNotCopied) {
  // MariaDB lists a system-versioned table under a type of its own and not as a base table, so d.s
  // checks that leaving out views does not leave out such tables too.
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v INT); CREATE VIEW d.w AS SELECT * FROM d.t; "
       "CREATE TABLE d.s (id INT PRIMARY KEY) WITH SYSTEM VERSIONING");
  primary_->Sql("INSERT INTO d.t VALUES (1, 1), (2, 2), (3, 3); INSERT INTO d.s VALUES (1)");
  CapturedLog log;
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  // Two of the three objects count: d.t and d.s, but not the view d.w.
  EXPECT_TRUE(log.Has("[TRANSFER] Found 2 tables in d"));
  EXPECT_TRUE(log.StartingWith("[TRANSFER] Transferring d.w").empty());
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM d.t"), 3);
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM d.s"), 1);
  EXPECT_EQ(t->stats.TotalTables, 2);
}

// `a.b`.`c` and `a`.`b.c` would share the key "a.b.c".
TEST_F(TransferTest, DottedNamesKeepDistinctKeys) {
  // Plain names are joined with a dot. A dot inside either name switches to the quoted form, with
  // backticks doubled, so that the two pairs that would both read a.b.c get different keys.
  EXPECT_EQ(TableKey("a", "b"), "a.b");
  EXPECT_EQ(TableKey("a.b", "c"), "`a.b`.`c`");
  EXPECT_EQ(TableKey("a", "b.c"), "`a`.`b.c`");
  EXPECT_EQ(TableKey("a`", "b.c"), "`a```.`b.c`");
  Both("CREATE DATABASE `a.b`; CREATE TABLE `a.b`.c (id INT PRIMARY KEY); CREATE DATABASE a; "
       "CREATE TABLE a.`b.c` (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO `a.b`.c VALUES (1), (2); INSERT INTO a.`b.c` VALUES (10), (20), (30)");
  auto t = NewTransfer();
  ASSERT_FALSE(t->Transfer(kSystem));
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM `a.b`.c"), 2);
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM a.`b.c`"), 3);
  EXPECT_EQ(t->progress.TablesCompleted, (std::set<std::string>{"`a.b`.`c`", "`a`.`b.c`"}));

  // A resumed run skips exactly the table its checkpoint names.
  secondary_->Sql("DELETE FROM `a.b`.c; DELETE FROM a.`b.c`");
  WriteFile(kCheckpoint, R"({"DatabasesProcessed": 0, "TablesProcessed": {"`a.b`.`c`": 1001},
                             "TablesCompleted": ["`a.b`.`c`"]})");
  CapturedLog log;
  ASSERT_FALSE(NewTransfer()->Transfer(kSystem));
  EXPECT_TRUE(log.Has("[TRANSFER] Skipping already processed table: `a.b`.`c`"));
  // Still empty, because the checkpoint calls it complete; the other table, whose unquoted key
  // would be the same, is copied in full.
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM `a.b`.c"), 0);
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM a.`b.c`"), 3);
}

// A stop asked for inside a table ends the copy after that chunk with the
// checkpoint saved; the next run finishes the copy without loss or doubles.
TEST_F(TransferTest, StopEndsAtAChunkBoundaryAndResumes) {
  // d.t is read by key ranges and d.u, without a key, by pages, so the stop is tried in both ways
  // of copying. Database e shows that nothing after the stop is begun.
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v INT); CREATE TABLE d.u (a INT, b INT); "
       "CREATE DATABASE e; CREATE TABLE e.t (id INT PRIMARY KEY)");
  primary_->Sql("INSERT INTO d.t SELECT seq, seq FROM d.seq_1_to_5000; INSERT INTO d.u SELECT seq, seq FROM "
                "d.seq_1_to_3500; INSERT INTO e.t SELECT seq FROM d.seq_1_to_10");
  for (const char* stopAfter : {"[TRANSFER] Inserted 1000 rows into d.t", "[TRANSFER] Inserted 1000 rows into d.u"}) {
    SCOPED_TRACE(stopAfter);
    // The second round starts from empty tables and without a checkpoint, like the first.
    secondary_->Sql("DELETE FROM d.t; DELETE FROM d.u; DELETE FROM e.t");
    ::unlink(kCheckpoint);
    CapturedLog log;
    auto t = NewTransfer();
    // Asks for the stop as soon as the log holds the first full chunk of the chosen table, so the
    // request falls inside that table.
    t->stopRequested = [&] { return log.Has(stopAfter); };
    bool kept = false;
    t->keepStartPosition = [&] {
      kept = true;
      return platform::Status();
    };
    // A requested stop is not an error: the status is clean, and stopped() is what tells it from a
    // finished copy. The start position is not kept, as rows are still to come.
    ASSERT_FALSE(t->Transfer(kSystem));
    EXPECT_TRUE(t->stopped());
    EXPECT_FALSE(kept);
    auto inserted = log.StartingWith("[TRANSFER] Inserted ");
    ASSERT_FALSE(inserted.empty());
    // The chunk that triggered the stop is the last one written.
    EXPECT_EQ(inserted.back(), stopAfter);
    EXPECT_TRUE(log.Has("[TRANSFER] Stopped at a chunk boundary; the next start resumes the copy"));
    EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]")[0];
    EXPECT_TRUE(log.StartingWith("[TRANSFER] Transfer completed").empty());
    EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM e.t"), 0);
    auto saved = ReadFile(kCheckpoint);
    ASSERT_TRUE(saved);
    auto p = DecodeProgress(*saved);
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->Finished);
    // The file has to match the progress in memory, or the next run would repeat or skip the last
    // chunk.
    EXPECT_EQ(p->TablesProcessed, t->progress.TablesProcessed);

    auto resumed = NewTransfer();
    resumed->keepStartPosition = [&] {
      kept = true;
      return platform::Status();
    };
    ASSERT_FALSE(resumed->Transfer(kSystem));
    EXPECT_FALSE(resumed->stopped());
    // kept was still false after the first run, so only the resumed run can have set it.
    EXPECT_TRUE(kept);
    for (const char* table : {"d.t", "d.u", "e.t"}) {
      // Database names here are one letter long: "d.t" splits into "d" and, after the dot, "t".
      std::string db(table, 1), name(table + 2);
      ExpectSame(db, name);
    }
    EXPECT_FALSE(FileExists(kCheckpoint));
  }
}

// The checkpoint outlives the copy until the caller has kept the start
// position: a failure there leaves a finished checkpoint, and the next run
// only keeps its coordinates again.
TEST_F(TransferTest, FinishedCheckpointIsRemovedOnlyAfterThePositionIsKept) {
  Both("CREATE DATABASE d; CREATE TABLE d.t (id INT PRIMARY KEY, v INT)");
  primary_->Sql("INSERT INTO d.t SELECT seq, seq FROM d.seq_1_to_1500");
  auto first = NewTransfer();
  bool checkpointWhileKeeping = false;
  // Looks for the file from inside the hook, then fails as a caller would that cannot store the
  // position. The error comes back from Transfer with its text unchanged.
  first->keepStartPosition = [&] {
    checkpointWhileKeeping = FileExists(kCheckpoint);
    return platform::Status(platform::Error("position table gone"));
  };
  auto st = first->Transfer(kSystem);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "position table gone");
  EXPECT_TRUE(checkpointWhileKeeping);
  ASSERT_TRUE(first->snapshotPosition());
  auto saved = ReadFile(kCheckpoint);
  ASSERT_TRUE(saved);
  auto p = DecodeProgress(*saved);
  ASSERT_TRUE(p.ok());
  // Finished tells the next run that the rows are complete and just the position is still to be
  // kept.
  EXPECT_TRUE(p->Finished);
  EXPECT_EQ(p->FirstSnapshot, first->snapshotPosition());
  EXPECT_EQ(p->LastSnapshot, first->currentSnapshotPosition());

  // Placed after the first run's snapshot, so a second copy would pick it up; the count of 1500
  // below shows that none was made.
  primary_->Sql("INSERT INTO d.t VALUES (5000, 5000)");  // after the snapshot: not for the copy
  CapturedLog log;
  auto second = NewTransfer();
  std::optional<BinlogCoordinates> keptAt;
  // Reads the coordinates at the moment of keeping them; they have to be those of the first run,
  // restored from the file.
  second->keepStartPosition = [&] {
    keptAt = second->snapshotPosition();
    return platform::Status();
  };
  ASSERT_FALSE(second->Transfer(kSystem));
  EXPECT_TRUE(log.Has("[TRANSFER] Copy already complete, keeping its binlog position"));
  EXPECT_TRUE(log.StartingWith("[TRANSFER] Inserted ").empty());
  EXPECT_EQ(keptAt, first->snapshotPosition());
  EXPECT_EQ(Count(secondary_, "SELECT COUNT(*) FROM d.t"), 1500);
  EXPECT_FALSE(FileExists(kCheckpoint));

  // A finished checkpoint left beside a kept position is removed; an
  // unfinished one is left for its copy.
  WriteFile(kCheckpoint, *saved);
  RemoveFinishedCheckpoint(kCheckpoint);
  EXPECT_FALSE(FileExists(kCheckpoint));
  // A checkpoint without the Finished member counts as unfinished, so it has to stay.
  WriteFile(kCheckpoint, R"({"DatabasesProcessed": 1})");
  RemoveFinishedCheckpoint(kCheckpoint);
  EXPECT_TRUE(FileExists(kCheckpoint));
}

}  // namespace
}  // namespace binlog_sync
