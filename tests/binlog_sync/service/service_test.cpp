// The service end to end: the binary streams the local primary into the
// local secondary, and the secondary ends identical.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "binlog_sync/service/service.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/test_servers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

// The column mix gives each conversion in the stream something to get wrong. In pick, label and
// index disagree: index 1 is '3' and index 3 is '1', so sending the index as a quoted string would
// store a different member. The string columns use two character sets, and big is unsigned so that
// it can hold values past the signed 64-bit range.
const char* kTables =
    "CREATE TABLE velmora.accounts (id INT PRIMARY KEY, name VARCHAR(40) CHARACTER SET latin1, "
    "title VARCHAR(40) CHARACTER SET utf8mb4, amount DECIMAL(12,2), big BIGINT UNSIGNED, small TINYINT, "
    "flags BIT(5), seen TIMESTAMP(3) NULL, day DATE, note TEXT, blobby VARBINARY(8), "
    "ltext TEXT CHARACTER SET latin1, yr YEAR, pick ENUM('3','2','1'), opts SET('1','2','4'));"
    "CREATE TABLE velmora.tokens (k BINARY(16) PRIMARY KEY, v INT);"
    "CREATE TABLE velmora.bulk (id INT PRIMARY KEY, v INT)";

class ServiceEndToEnd : public ::testing::Test {
 protected:
  // The pools are opened once per test suite and held in statics, so derived fixtures and structs
  // local to a test body reach the same two servers. Both must have opened before value() is read.
  static void SetUpTestSuite() {
    auto p = sql::Pool::Open(testsupport::LocalPrimarySettings());
    auto s = sql::Pool::Open(testsupport::LocalSecondarySettings());
    ASSERT_TRUE(p.ok() && s.ok());
    primary_ = p.value();
    secondary_ = s.value();
  }
  static void TearDownTestSuite() {
    primary_.reset();
    secondary_.reset();
  }

  void SetUp() override {
    // The process id keeps two test binaries running at once out of each other's directory. Tests
    // within one process reuse the path, which works because TearDown removes it.
    workDir_ = std::filesystem::temp_directory_path() / ("binlog-sync-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
    // Same tables on both sides, then a saved position just past them, so
    // the service starts streaming without a copy.
    Primary("DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora");
    // The tables have to exist before the primary's position is read. Otherwise their CREATE
    // statements would lie in the stretch that the service streams.
    Primary(kTables);
    Secondary("DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora");
    Secondary(kTables);
    std::string file, pos, doDb, ignoreDb;
    // QueryRow yields an error value, so false means the row was read. The position arrives as
    // text and is turned into a number for the insert below.
    ASSERT_FALSE(primary_->QueryRow("SHOW MASTER STATUS", {}, {file, pos, doDb, ignoreDb}));
    // This table exists on the secondary alone. The comparison takes its table names from the
    // primary, so the extra table doesn't count as a difference.
    Secondary(
        "CREATE TABLE velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT, "
        "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)");
    ASSERT_TRUE(secondary_->Execute("INSERT INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, ?, ?)",
                                    {file, static_cast<int64_t>(std::stoll(pos))})
                    .ok());
  }
  void TearDown() override { std::filesystem::remove_all(workDir_); }

  // A failed ASSERT leaves this helper, not the test that called it: the failure is recorded and
  // the test goes on with its next statement. The same holds for Secondary and StopCleanly.
  static void Primary(const std::string& sql) {
    auto r = primary_->Execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  static void Secondary(const std::string& sql) {
    auto r = secondary_->Execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  // `applyMode` empty: BINLOG_SYNC_APPLY unset.
  std::unique_ptr<ServiceProcess> Launch(const std::string& applyMode = "") {
    auto env = testsupport::LocalPairEnvironment();
    // For an empty mode the key is left out altogether instead of being set to an empty string, so
    // the service's own default is what gets tested.
    if (!applyMode.empty()) env["BINLOG_SYNC_APPLY"] = applyMode;
    auto proc = std::make_unique<ServiceProcess>(BINLOG_SYNC_BINARY, workDir_.string(), env);
    // EXPECT, because ASSERT can't be used in a function that returns a value. The process is
    // handed back even when the line didn't come, and the caller's later checks then run against
    // it.
    EXPECT_TRUE(proc->WaitForLine("Started streaming from", 60s));
    return proc;
  }

  // Waits until every velmora table of the primary has the same digest on
  // the secondary; gives the tables that still differ.
  std::vector<std::string> WaitForSameData(std::chrono::seconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> differing;
    // The body runs before the clock is looked at, so there is at least one comparison whatever
    // the timeout. A round under way is finished even if it passes the deadline.
    do {
      differing.clear();
      // The names are read anew in each round, so a table created during the test is compared as
      // well. A table found on the secondary alone goes unnoticed here.
      for (const auto& t : testsupport::TableNames(*primary_, "velmora")) {
        // The two digests are taken one after the other, so a write arriving between them can show
        // up as a difference. A later round clears it once the primary is quiet, which is why
        // callers stop their writers first.
        auto a = testsupport::TableDigest(*primary_, "velmora", t);
        auto b = testsupport::TableDigest(*secondary_, "velmora", t);
        if (a != b) differing.push_back(t + " " + a + " vs " + b);
      }
      if (differing.empty()) return differing;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < end);
    // On timeout the result describes the last round alone, with both digests for each table that
    // still differs.
    return differing;
  }

  // The wait result is checked before it is dereferenced, since it is empty when the process
  // hasn't ended in time. Exit code 0 tells an orderly end from death by the signal.
  static void StopCleanly(ServiceProcess& proc) {
    proc.Signal(SIGTERM);
    auto status = proc.WaitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }

  static inline std::shared_ptr<sql::Pool> primary_;
  static inline std::shared_ptr<sql::Pool> secondary_;
  std::filesystem::path workDir_;
};

// Under every row-metadata setting of the primary (without metadata the
// column facts come from the secondary's catalogue), in each apply mode.
class MixedWorkload : public ServiceEndToEnd,
                      public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
 protected:
  // The metadata setting goes first, so that it is in force for the row events of the workload.
  // The base SetUp then saves the position, and nokey is created on both sides after that, so its
  // CREATE lies in the stretch the service reads and meets a table already there.
  void SetUp() override {
    Primary(fmt::format("SET GLOBAL binlog_row_metadata = {}", std::get<0>(GetParam())));
    ServiceEndToEnd::SetUp();
    Primary("CREATE TABLE velmora.nokey (a INT, b VARCHAR(10))");
    Secondary("CREATE TABLE velmora.nokey (a INT, b VARCHAR(10))");
  }
  std::string applyMode() const { return std::get<1>(GetParam()); }
  void TearDown() override {
    // The setting is global on the server and would outlive the test, so it is put back to NO_LOG
    // for the suites that follow.
    Primary("SET GLOBAL binlog_row_metadata = NO_LOG");
    ServiceEndToEnd::TearDown();
  }
};

// Three metadata settings times two apply modes give six runs of the test.
INSTANTIATE_TEST_SUITE_P(RowMetadata, MixedWorkload,
                         ::testing::Combine(::testing::Values("NO_LOG", "MINIMAL", "FULL"),
                                            ::testing::Values("", "transaction")),
                         [](const auto& info) {
                           // An empty mode can't stand in the name by itself, so it is shown as
                           // "row": NO_LOG with "" becomes NO_LOG_row, and FULL with "transaction"
                           // becomes FULL_transaction.
                           return std::string(std::get<0>(info.param)) + "_" +
                                  (*std::get<1>(info.param) ? std::get<1>(info.param) : "row");
                         });

// The statements build on one another, so their order matters. The service is already streaming
// when the first one runs, and the comparison at the end covers what the whole sequence left
// behind.
TEST_P(MixedWorkload, EndsIdentical) {
  auto proc = Launch(applyMode());
  for (int i = 1; i <= 150; ++i) {
    // Values sit at the edges of their types. For i = 3, big is 18446744073709551612, small is -3,
    // yr is 1904, pick gets index 1 (label '3') and opts gets 3 ('1,2'). Even rows store year 0,
    // and i = 8 stores an empty set. X'E9' is é in latin1 but invalid as UTF-8, while X'C3A9' in
    // ltext is two latin1 characters that would pass for one UTF-8 é. The doubled backslashes
    // leave a quote, a backslash and a newline in the data.
    Primary(fmt::format(
        "INSERT INTO velmora.accounts VALUES ({0}, CONCAT('caf', X'E9', ' {0}'), 'na\u00efve \\'q\\' \\\\ {0}', {0}.25, "
        "18446744073709551615 - {0}, -{1}, b'10101', '2024-03-10 02:30:00.125', '2024-02-29', 'line\\nbreak', "
        "X'00FF{2:02X}', CONCAT(X'C3A9', ' {0}'), {3}, {4}, {5})",
        i, i % 128, i % 256, i % 2 == 0 ? 0 : 1901 + i, 1 + i % 3, i % 8));
  }
  // Some rows are changed twice in this transaction: id 21 is divisible by both 3 and 7, so it is
  // updated and then deleted. The delete has to be applied after the update, since its row image
  // holds the doubled amount.
  Primary("START TRANSACTION; UPDATE velmora.accounts SET amount = amount * 2, flags = b'00011' WHERE id % 3 = 0; "
          "DELETE FROM velmora.accounts WHERE id % 7 = 0; COMMIT");
  // Shorter keys are padded with zero bytes to 16. X'AABBCC00' ends in a zero byte of its own, so
  // a key trimmed on its way through the stream must still find its row.
  Primary("INSERT INTO velmora.tokens VALUES (X'0102', 1), (X'AABBCC00', 2), (UNHEX(REPEAT('FF', 16)), 3)");
  Primary("UPDATE velmora.tokens SET v = v + 10");
  // After the update the values are 11, 12 and 13, so this removes the row whose key is
  // X'AABBCC00' and tests finding that key once more.
  Primary("DELETE FROM velmora.tokens WHERE v = 12");
  // seq_1_to_500 is a virtual table of MariaDB's Sequence engine that yields the numbers 1 to 500.
  // It needs no creation, and one statement fills many rows.
  Primary("INSERT INTO velmora.bulk SELECT seq, seq * 2 FROM velmora.seq_1_to_500");
  // Made on the primary alone, so the secondary can get it through the stream and nowhere else.
  // The rows that follow depend on that statement having been applied first.
  Primary("CREATE TABLE velmora.created_later (id INT PRIMARY KEY, v VARCHAR(10))");
  Primary("INSERT INTO velmora.created_later VALUES (1, 'a'), (2, 'b')");
  // A rolled-back insert must leave no trace: id 1000 on the secondary would change the digest of
  // bulk.
  Primary("BEGIN; INSERT INTO velmora.bulk VALUES (1000, 1); ROLLBACK");
  // Rows without a key, twice the same included, in transactions of several statements.
  Primary("START TRANSACTION; INSERT INTO velmora.nokey VALUES (1, 'a'), (1, 'a'), (2, NULL); "
          "UPDATE velmora.nokey SET b = 'c' WHERE a = 2; INSERT INTO velmora.nokey VALUES (3, 'd'); COMMIT");
  // Two equal rows (1, 'a') exist at this point and one must stay. Deleting by column values
  // without a limit would remove both on the secondary.
  Primary("DELETE FROM velmora.nokey WHERE a = 1 LIMIT 1");
  // Twenty separate transactions of one row each, with a from 10 to 29, follow the larger ones, so
  // small commits in a row are covered too.
  for (int i = 0; i < 20; ++i) Primary(fmt::format("INSERT INTO velmora.nokey VALUES ({}, 'n')", 10 + i));
  auto differing = WaitForSameData(90s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  // Grouped, every statement (merged INSERTs and DELETEs included) passed
  // the first time: none went row by row.
  for (const auto& m : proc->Messages()) EXPECT_NE(m.rfind("[GROUP]", 0), 0u) << m;
  StopCleanly(*proc);
}

class KillInEachApplyMode : public ServiceEndToEnd, public ::testing::WithParamInterface<const char*> {};
// The empty mode is again named "row", since a test name can't be empty.
INSTANTIATE_TEST_SUITE_P(ApplyModes, KillInEachApplyMode, ::testing::Values("", "transaction"),
                         [](const auto& info) { return *info.param ? std::string(info.param) : std::string("row"); });

TEST_P(KillInEachApplyMode, KillInsideAMultiRowTransactionThenRestart) {
  // The first character of the parameter is enough: it is the terminating zero for "" and a letter
  // for "transaction".
  const bool grouped = *GetParam() != 0;
  auto proc = Launch(GetParam());
  // Grouped, a transaction this large commits in several parts: the kill
  // comes after the first part and likely before the last.
  const int rows = grouped ? 150000 : 3000;
  Primary(fmt::format("INSERT INTO velmora.bulk SELECT seq, seq FROM velmora.seq_1_to_{}", rows));
  // Kill while the rows of that one transaction are being applied.
  auto end = std::chrono::steady_clock::now() + 60s;
  int64_t applied = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (grouped) {
      // Another session sees rows only once they are committed, so a count above zero means that
      // the first part of the transaction has been committed on the secondary.
      ASSERT_FALSE(secondary_->QueryRow("SELECT COUNT(*) FROM velmora.bulk", {}, {applied}));
      if (applied > 0) break;
    } else {
      // The count starts from zero in each round because the messages are gone through from the
      // beginning again. rfind with position 0 can match at the start of the line only, so it
      // works as a prefix test.
      applied = 0;
      for (const auto& m : proc->Messages()) applied += m.rfind("[SUCCESS]", 0) == 0;
      if (applied >= 200) break;
    }
    // In grouped mode the time between the first and last commit may be short, so the poll is much
    // tighter there.
    std::this_thread::sleep_for(grouped ? 1ms : 10ms);
  }
  // The loop also ends when its 60 seconds are over. Without this check the kill could come before
  // anything was applied, and the test would pass without testing a restart inside the
  // transaction.
  ASSERT_GE(applied, grouped ? 1 : 200);
  // SIGKILL can't be caught, so the service gets no chance to save its position or finish its
  // work. The restart has to manage with what was already stored.
  proc->Signal(SIGKILL);
  proc->WaitExit(10s);
  // Written while the service is down. The id lies above the largest generated one, 150000, so it
  // can't collide, and it shows that the stream goes on past the interrupted transaction.
  Primary("INSERT INTO velmora.bulk VALUES (500000, 5)");
  auto restarted = Launch(GetParam());
  auto differing = WaitForSameData(120s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  // With position 0, rfind returns 0 or npos, so comparing with npos means that the line doesn't
  // start with the tag.
  for (const auto& m : restarted->Messages()) EXPECT_EQ(m.rfind("[SKIPPED]", 0), std::string::npos) << m;
  StopCleanly(*restarted);
}

TEST_F(ServiceEndToEnd, StopRightAfterATableMapResumesItsRows) {
  // A big row makes the stop likely to land between the table map and the
  // rows; either way the saved position must let the rows arrive.
  auto proc = Launch();
  Primary("INSERT INTO velmora.bulk SELECT seq, seq FROM velmora.seq_1_to_50");
  // The stop is tied to the first sign of the insert in the output, not to a fixed delay, so that
  // it falls close to the work on these rows.
  ASSERT_TRUE(proc->WaitForLine("[INSERT] velmora.bulk", 30s));
  proc->Signal(SIGTERM);
  ASSERT_TRUE(proc->WaitExit(20s).has_value());
  // These rows are written between the two runs and their ids don't overlap the first fifty. The
  // secondary must end with all 100, which fails if either the interrupted rows or the later ones
  // are lost.
  Primary("INSERT INTO velmora.bulk SELECT seq, seq FROM velmora.seq_51_to_100");
  auto restarted = Launch();
  auto differing = WaitForSameData(60s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  StopCleanly(*restarted);
}

}  // namespace

// The binary's own sessions: a secondary whose global sql_mode would double
// every backslash and reject zero dates still ends identical.
TEST_F(ServiceEndToEnd, SecondaryGlobalSqlModeDoesNotReachItsSessions) {
  const char* table =
      "CREATE TABLE velmora.pinned (k VARCHAR(20) CHARACTER SET utf8mb4 PRIMARY KEY, d DATE, e ENUM('a', 'b'))";
  Primary(table);  // reaches the secondary through the binlog
  // A global sql_mode applies to sessions opened afterwards, so it has to be set before the
  // service is launched. Sessions that are already open keep the mode they have.
  Secondary("SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES,STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE'");
  // A destructor resets the mode, so that it also happens when an ASSERT leaves the test early. It
  // is declared before the process and therefore runs after the process object is gone.
  struct Restore {
    ~Restore() { (void)secondary_->Execute("SET GLOBAL sql_mode = DEFAULT"); }
  } restore;
  auto proc = Launch();
  // The empty mode lets the primary take what strict mode rejects: 'x' is no member of the ENUM
  // and is stored as the empty value with index 0, and the dates have zero parts. After C++ and
  // SQL escaping the first key is a, one backslash, b. The UPDATE and DELETE look rows up by such
  // keys, so a doubled backslash would make them miss.
  Primary("SET SESSION sql_mode = ''; INSERT INTO velmora.pinned VALUES ('a\\\\b', '0000-00-00', 'x'), "
          "('c\\\\d', '2024-00-01', 'a'); UPDATE velmora.pinned SET d = '2020-05-00' WHERE k = 'a\\\\b'; "
          "DELETE FROM velmora.pinned WHERE k = 'c\\\\d'");
  auto differing = WaitForSameData(60s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  for (const auto& m : proc->Messages()) EXPECT_NE(m.rfind("[ERROR]", 0), 0u) << m;
  StopCleanly(*proc);
}

TEST_F(ServiceEndToEnd, WarnsAboutAPrimaryNotSetUpForIt) {
  Primary("SET GLOBAL binlog_row_image = 'MINIMAL'");
  auto proc = Launch();
  // The result is kept instead of asserted at once, so that the global setting is put back to FULL
  // before a failure can be reported.
  bool warned = proc->WaitForLine("[WARN] Primary binlog_row_image is MINIMAL", 10s);
  Primary("SET GLOBAL binlog_row_image = 'FULL'");
  EXPECT_TRUE(warned);
  // The warnings must be specific: the row image is the one setting changed here, so a message
  // about the binlog format would be a false alarm.
  for (const auto& m : proc->Messages()) EXPECT_EQ(m.find("binlog_format is"), std::string::npos) << m;
  StopCleanly(*proc);
}

// First start against a secondary without a saved position: the copy runs
// while the primary takes writes, then streaming begins exactly where the
// copied data ends.
class ResyncEndToEnd : public ServiceEndToEnd {
 protected:
  // This replaces the base SetUp and doesn't call it. Above all no binlog_position table is made,
  // and its absence is what sends the service into the first copy. The secondary gets the same
  // tables but leaves them empty.
  void SetUp() override {
    workDir_ = std::filesystem::temp_directory_path() / ("binlog-sync-resync-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
    const char* schema =
        "CREATE TABLE velmora.big (id BIGINT PRIMARY KEY, v VARCHAR(40), n INT);"
        "CREATE TABLE velmora.nokey (a INT, b VARCHAR(10));"
        "CREATE TABLE velmora.live (id INT PRIMARY KEY, v INT);"
        "CREATE TABLE shopcopy.items (sku VARCHAR(20) PRIMARY KEY, price DECIMAL(8,2))";
    for (auto* pool : {primary_.get(), secondary_.get()}) {
      auto r = pool->Execute(
          "DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora; DROP DATABASE IF EXISTS shopcopy; "
          "CREATE DATABASE shopcopy");
      ASSERT_TRUE(r.ok()) << r.error().message();
      r = pool->Execute(schema);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // 30000 rows take many chunks, so a test can catch the copy part way through this table. The
    // row counts in the progress lines below refer to it.
    Primary("INSERT INTO velmora.big SELECT seq, CONCAT('row ', seq), seq % 97 FROM velmora.seq_1_to_30000");
    // 2500 rows over 50 values of a make each row occur 50 times. With no key and with duplicates,
    // a lost or repeated row shows only in the number of copies.
    Primary("INSERT INTO velmora.nokey SELECT seq % 50, 'x' FROM velmora.seq_1_to_2500");
    Primary("INSERT INTO shopcopy.items SELECT CONCAT('sku-', seq), seq / 4 FROM velmora.seq_1_to_300");
  }

  // Writes to the primary until stopped: inserts, updates and deletes of
  // velmora, of its table without a key too when `keyless`.
  class Workload {
   public:
    // The thread starts inside the initializer list. Members are initialized in the order of their
    // declaration, so thread_ has to stay the last one: run() reads the others straight away.
    explicit Workload(std::shared_ptr<sql::Pool> primary, bool keyless = false)
        : primary_(std::move(primary)), keyless_(keyless), thread_([this] { run(); }) {}
    // Destroying a std::thread that is still joinable ends the program. Stopping here covers a
    // test that an ASSERT leaves early.
    ~Workload() { Stop(); }
    void Stop() {
      stop_ = true;
      // A test calls Stop and the destructor calls it again; the check makes the second call do
      // nothing.
      if (thread_.joinable()) thread_.join();
    }
    int done() const { return next_; }
    // Waits until `n` more operations have run, so that they fall after what came before.
    bool DoesMore(int n, std::chrono::seconds timeout = 30s) const {
      // next_ moves on when an operation takes its number, before its statements run. From 41 with
      // n = 30 the target is 71: operation 70 has then started, and those up to 69 are complete.
      const int until = next_ + n;
      for (auto end = std::chrono::steady_clock::now() + timeout; next_ < until;) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
      }
      return true;
    }

   private:
    void run() {
      while (!stop_) {
        // This thread alone advances the counter, and the test thread just reads it. Each number
        // serves as the key of a new row, so inserts don't collide.
        int i = next_++;
        (void)primary_->Execute(fmt::format("INSERT INTO velmora.live VALUES ({}, {})", i, i));
        // Updates and deletes aim at rows of earlier rounds: 3 updates row 2, 5 deletes row 3, and
        // 15 updates row 14 and deletes row 13. The result therefore depends on the changes being
        // applied in order and once, since v + 1 applied twice would show.
        if (i % 3 == 0) (void)primary_->Execute(fmt::format("UPDATE velmora.live SET v = v + 1 WHERE id = {}", i - 1));
        if (i % 5 == 0) (void)primary_->Execute(fmt::format("DELETE FROM velmora.live WHERE id = {}", i - 2));
        // The ids move slowly up through the table being copied: 7 changes row 21, 14 changes row
        // 42. Such a change may come before or after the copy has read that row.
        if (i % 7 == 0) (void)primary_->Execute(fmt::format("UPDATE velmora.big SET n = n + 1 WHERE id = {}", i * 3));
        if (keyless_) {
          (void)primary_->Execute(fmt::format("INSERT INTO velmora.nokey VALUES ({}, 'w')", 1000 + i));
          // The row inserted one round before is changed: 3 updates a = 1002, which round 2
          // inserted. These values lie far above the 0 to 49 of the initial rows, so the update
          // touches none of the duplicates.
          if (i % 3 == 0) (void)primary_->Execute(fmt::format("UPDATE velmora.nokey SET b = 'v' WHERE a = {}", 999 + i));
        }
        std::this_thread::sleep_for(2ms);
      }
    }
    std::shared_ptr<sql::Pool> primary_;
    const bool keyless_;
    // Both atomics are shared between the test's thread and the writer.
    std::atomic<bool> stop_{false};
    std::atomic<int> next_{1};
    std::thread thread_;
  };

  std::vector<std::string> WaitForSameAsPrimary(std::chrono::seconds timeout) {
    auto differing = WaitForSameData(timeout);
    for (const auto& t : {"items"}) {
      // Compared once, without waiting. That suffices when rows of shopcopy come from the copy, or
      // when a change of velmora follows them in the binlog, because the wait above then ends
      // after they were applied.
      if (testsupport::TableDigest(*primary_, "shopcopy", t) != testsupport::TableDigest(*secondary_, "shopcopy", t)) {
        differing.push_back(std::string("shopcopy.") + t);
      }
    }
    return differing;
  }
};

struct CopyModeCase {
  const char* name;
  const char* mode;  // BINLOG_SYNC_COPY, "" for unset
  // The table without a key is written too, and the bulk copy's readers,
  // opened among commits, keep their differing snapshots.
  bool keylessWrites = false;
};

// GoogleTest finds this function through the argument's namespace and uses it in failure output in
// place of the raw bytes of the struct.
void PrintTo(const CopyModeCase& c, std::ostream* os) { *os << c.name; }

// Each copy mode, the default included: the copy and then the stream leave
// the secondary identical while the primary is written all along.
class ResyncInEachCopyMode : public ResyncEndToEnd, public ::testing::WithParamInterface<CopyModeCase> {
 protected:
  std::map<std::string, std::optional<std::string>> Environment() const {
    auto env = testsupport::LocalPairEnvironment();
    // As in Launch, an empty mode leaves the variable unset.
    if (*GetParam().mode) env["BINLOG_SYNC_COPY"] = GetParam().mode;
    return env;
  }
};
INSTANTIATE_TEST_SUITE_P(CopyModes, ResyncInEachCopyMode,
                         ::testing::Values(CopyModeCase{"unset", ""}, CopyModeCase{"row", "row"},
                                           CopyModeCase{"bulk", "bulk"},
                                           CopyModeCase{"BulkReadersAtDifferingSnapshots", "bulk", true}),
                         [](const ::testing::TestParamInfo<CopyModeCase>& info) { return info.param.name; });

TEST_P(ResyncInEachCopyMode, CopyUnderWritesThenStreamExactlyOnce) {
  const CopyModeCase& c = GetParam();
  // The writer starts before the service, so commits are already under way when the copy takes its
  // snapshot. It goes on through the copy and into the stream.
  Workload workload(primary_, c.keylessWrites);
  testsupport::ServiceProcess proc(BINLOG_SYNC_BINARY, workDir_.string(), Environment());
  ASSERT_TRUE(proc.WaitForLine("No saved position found, resync needed", 30s));
  ASSERT_TRUE(proc.WaitForLine("Initial transfer completed successfully", 240s));
  ASSERT_TRUE(proc.WaitForLine("Started streaming from", 30s));
  // Writes while streaming, not only during the copy.
  ASSERT_TRUE(workload.DoesMore(100));
  // The writer has to stop before the comparison; otherwise the primary would keep moving ahead of
  // the secondary and the digests might not meet.
  workload.Stop();
  auto differing = WaitForSameAsPrimary(120s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  for (const auto& m : proc.Messages()) {
    EXPECT_EQ(m.rfind("[SKIPPED]", 0), std::string::npos) << m;
    EXPECT_EQ(m.rfind("[FAILURE]", 0), std::string::npos) << m;
  }
  // The progress file belongs to an unfinished copy. If it were still there, the next start could
  // take the copy for incomplete.
  EXPECT_FALSE(std::filesystem::exists(workDir_ / "transfer_progress_mariadb-primary.json"));
  // Bulk pages are wider than the per-row copy's key ranges.
  auto messages = proc.Messages();
  const bool bulkPages = std::find(messages.begin(), messages.end(), "[TRANSFER] Inserted 2000 rows into velmora.big") !=
                         messages.end();
  // The comparison works in both directions: "bulk" must show a page of 2000 rows, and "row" must
  // not. The unset case must not either, which pins the default to the per-row copy.
  EXPECT_EQ(bulkPages, std::string(c.mode) == "bulk");
  if (c.keylessWrites) {
    // This string hides the vector of the same name outside the block. The line has to match from
    // its start up to the colon; what follows varies from run to run.
    const std::string differing = "[TRANSFER] The primary committed while its 12 snapshot readers opened: ";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.rfind(differing, 0) == 0;
    })) << differing;
  }
  // Unset, one line at start names what is copied but not streamed.
  const std::string unset = "[WARN] BINLOG_SYNC_SCHEMAS is not set: a first copy copies ";
  std::vector<std::string> warned;
  for (const auto& m : messages) {
    if (m.rfind(unset, 0) == 0) warned.push_back(m);
  }
  // Exactly one: none would leave the user unwarned, and more would mean that the line is
  // repeated.
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(messages);
  const std::string suffix = " too, but only the rows of velmora stream";
  ASSERT_TRUE(warned[0].ends_with(suffix)) << warned[0];
  // What remains between the fixed start and end is the list of schemas. The checks below look for
  // names in it instead of comparing it whole, since the primary may hold other schemas too.
  // velmora belongs in the suffix alone.
  const std::string copiedOnly = warned[0].substr(unset.size(), warned[0].size() - unset.size() - suffix.size());
  EXPECT_NE(copiedOnly.find("shopcopy"), std::string::npos) << warned[0];
  EXPECT_EQ(copiedOnly.find("velmora"), std::string::npos) << warned[0];
  StopCleanly(proc);
}

TEST_F(ResyncEndToEnd, KilledInsideTheCopyResumesWithoutLossOrDoubles) {
  Workload workload(primary_);
  {
    // The block ends the life of the first process object before the next one is made, so two
    // services never work on the same secondary and directory.
    testsupport::ServiceProcess first(BINLOG_SYNC_BINARY, workDir_.string(), testsupport::LocalPairEnvironment());
    ASSERT_TRUE(first.WaitForLine("[TRANSFER] Inserted 1000 rows into velmora.big", 120s));
    // Further into the copy, with writes since its snapshot.
    ASSERT_TRUE(workload.DoesMore(30));
    first.Signal(SIGKILL);
    first.WaitExit(10s);
  }
  {
    // Killed again while the stream replays the stretch that the resumed
    // copy already holds: the restart must still count those rows as applied.
    testsupport::ServiceProcess second(BINLOG_SYNC_BINARY, workDir_.string(), testsupport::LocalPairEnvironment());
    ASSERT_TRUE(second.WaitForLine("Initial transfer completed successfully", 240s));
    ASSERT_TRUE(second.WaitForLine("Started streaming from", 30s));
    // This line is the proof that the second kill falls within the replayed stretch. Killing on a
    // timer could miss it, and the third start would then have nothing special to get right.
    ASSERT_TRUE(second.WaitForLine("[SUCCESS] Row already applied before the restart", 60s))
        << ::testing::PrintToString(second.Messages());
    second.Signal(SIGKILL);
    second.WaitExit(10s);
  }
  testsupport::ServiceProcess third(BINLOG_SYNC_BINARY, workDir_.string(), testsupport::LocalPairEnvironment());
  // No wait for the copy here, because the second run had already completed it. The third goes
  // from its saved position to streaming.
  ASSERT_TRUE(third.WaitForLine("Started streaming from", 60s));
  // Writes while streaming, not only during the copy.
  ASSERT_TRUE(workload.DoesMore(100));
  workload.Stop();
  auto differing = WaitForSameAsPrimary(120s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  // Just the last run is checked for skipped or failed rows. The runs before it were killed on
  // purpose.
  for (const auto& m : third.Messages()) {
    EXPECT_EQ(m.rfind("[SKIPPED]", 0), std::string::npos) << m;
    EXPECT_EQ(m.rfind("[FAILURE]", 0), std::string::npos) << m;
  }
  StopCleanly(third);
}

// SIGTERM inside the copy: the process ends within seconds, in order, with
// the checkpoint kept; the next start finishes the copy and streams.
TEST_F(ResyncEndToEnd, SigtermInsideTheCopyStopsAtAChunkAndTheNextStartFinishes) {
  Workload workload(primary_);
  const auto checkpoint = workDir_ / "transfer_progress_mariadb-primary.json";
  {
    testsupport::ServiceProcess first(BINLOG_SYNC_BINARY, workDir_.string(), testsupport::LocalPairEnvironment());
    ASSERT_TRUE(first.WaitForLine("[TRANSFER] Inserted 1000 rows into velmora.big", 120s));
    // Taken before the signal is sent, so the measured time covers the whole shutdown. The wait
    // allows 30 seconds but the limit is 5, which lets a slow end be told apart from none.
    auto asked = std::chrono::steady_clock::now();
    first.Signal(SIGTERM);
    auto status = first.WaitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    auto msgs = first.Messages();
    // Compares whole lines, not prefixes, so the expected text has to be complete, including the
    // name in brackets.
    auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
    EXPECT_TRUE(has("Received terminated, shutting down..."));
    EXPECT_TRUE(has("[TRANSFER] Stopped at a chunk boundary; the next start resumes the copy"));
    EXPECT_TRUE(has("[mariadb-primary] Shutting down..."));
    EXPECT_FALSE(has("[mariadb-primary] Initial transfer completed successfully"));
    // back() on an empty vector is undefined, so this has to be an ASSERT that ends the test.
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Service stopped.");
    for (const auto& m : msgs) EXPECT_EQ(m.rfind("[mariadb-primary] Started streaming", 0), std::string::npos) << m;
    // Checked while no service is running: the file must have outlived the first process for the
    // second to resume from it.
    EXPECT_TRUE(std::filesystem::exists(checkpoint));
  }
  testsupport::ServiceProcess second(BINLOG_SYNC_BINARY, workDir_.string(), testsupport::LocalPairEnvironment());
  // Shows that the second run picks up the checkpoint. Without this check a copy begun from
  // scratch would also end identical and pass.
  ASSERT_TRUE(second.WaitForLine("[INFO] Resuming transfer: ", 30s));
  ASSERT_TRUE(second.WaitForLine("Initial transfer completed successfully", 240s));
  ASSERT_TRUE(second.WaitForLine("Started streaming from", 30s));
  // Writes while streaming, not only during the copy.
  ASSERT_TRUE(workload.DoesMore(100));
  workload.Stop();
  auto differing = WaitForSameAsPrimary(120s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
  for (const auto& m : second.Messages()) {
    EXPECT_EQ(m.rfind("[SKIPPED]", 0), std::string::npos) << m;
    EXPECT_EQ(m.rfind("[FAILURE]", 0), std::string::npos) << m;
    EXPECT_EQ(m.rfind("[ERROR]", 0), std::string::npos) << m;
  }
  EXPECT_FALSE(std::filesystem::exists(checkpoint));
  StopCleanly(second);
}

// Two schemas listed (and one the primary lacks), one not: the listed ones are copied and their rows and
// statements stream, from any default database; the other is never created
// on the secondary, whether its statements name it or run in it.
TEST_F(ResyncEndToEnd, OnlyTheListedSchemasAreKeptInStep) {
  // Declared first, so it is destroyed last, after the service and the extra pool are gone. The
  // unlisted schema is dropped from the primary however the test ends.
  struct DropAttic {
    ~DropAttic() { (void)primary_->Execute("DROP DATABASE IF EXISTS attic"); }
  } dropAttic;
  Primary("DROP DATABASE IF EXISTS attic; CREATE DATABASE attic; CREATE TABLE attic.old (id INT PRIMARY KEY); "
          "INSERT INTO attic.old VALUES (1), (2)");
  // The secondary must start without attic. The count at the end can then be above zero only if
  // the service created it.
  Secondary("DROP DATABASE IF EXISTS attic");
  auto env = testsupport::LocalPairEnvironment();
  env["BINLOG_SYNC_SCHEMAS"] = "velmora,nowhere,shopcopy";
  ServiceProcess proc(BINLOG_SYNC_BINARY, workDir_.string(), env);
  ASSERT_TRUE(proc.WaitForLine("Initial transfer completed successfully", 240s))
      << ::testing::PrintToString(proc.Messages());
  ASSERT_TRUE(proc.WaitForLine("Started streaming from", 30s));
  EXPECT_TRUE(proc.WaitForLine("[WARN] BINLOG_SYNC_SCHEMAS names nowhere, which the primary does not have", 1s));

  // One statement of each kind that names the unlisted schema, sent from outside it. The series
  // ends with attic existing again and holding the table later, which the statements below need.
  Primary("INSERT INTO attic.old VALUES (3); ALTER TABLE attic.old ADD COLUMN v INT; "
          "RENAME TABLE attic.old TO attic.older; TRUNCATE TABLE attic.older; DROP TABLE attic.older; "
          "DROP DATABASE attic; CREATE DATABASE attic; CREATE TABLE attic.later (id INT PRIMARY KEY)");
  // Statements whose default database is the unlisted one.
  sql::ConnectionSettings inAttic = testsupport::LocalPrimarySettings();
  // With attic as the default database, a statement can touch it without naming it, so a filter
  // that looks at names in the text alone would miss these.
  inAttic.database = "attic";
  auto attic = sql::Pool::Open(inAttic);
  ASSERT_TRUE(attic.ok()) << attic.error().message();
  // The first two name no schema and act on attic, so they must not reach the secondary. The last
  // two name listed schemas and must be applied, although their default database is the unlisted
  // one.
  for (const char* statement : {"CREATE TABLE made_here (id INT)", "INSERT INTO later VALUES (1)",
                                "ALTER TABLE shopcopy.items ADD COLUMN note VARCHAR(10)",
                                "CREATE TABLE velmora.made_there (id INT PRIMARY KEY)"}) {
    auto r = attic.value()->Execute(statement);
    ASSERT_TRUE(r.ok()) << statement << ": " << r.error().message();
  }
  attic.value()->Close();
  // The listed ones' rows, after all of the above in the binlog.
  Primary("INSERT INTO shopcopy.items VALUES ('sku-new', 1.50, 'noted'); INSERT INTO velmora.made_there VALUES (7); "
          "UPDATE velmora.big SET n = -1 WHERE id = 5");
  auto differing = WaitForSameAsPrimary(120s);
  EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);

  // Starts at -1 so that the 0 expected below can only have come from the query.
  int64_t schemas = -1;
  ASSERT_FALSE(secondary_->QueryRow("SELECT COUNT(*) FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = 'attic'",
                                    {}, {schemas}));
  EXPECT_EQ(schemas, 0);
  for (const auto& m : proc.Messages()) {
    EXPECT_EQ(m.rfind("[ERROR]", 0), std::string::npos) << m;
    EXPECT_EQ(m.rfind("[FAILURE]", 0), std::string::npos) << m;
    EXPECT_EQ(m.find("BINLOG_SYNC_SCHEMAS is not set"), std::string::npos) << m;
  }
  StopCleanly(proc);
}

namespace binlog_sync_position {

using binlog::Event;

// logPos is the position at which the event ends in the binlog. The tests pass 0 for events that
// have no place of their own in the file. Header fields not set here keep their defaults.
Event Make(uint8_t type, uint32_t logPos, binlog::EventBody body = {}) {
  Event e;
  e.header.type = type;
  e.header.logPos = logPos;
  e.body = std::move(body);
  return e;
}

// Bit 1 of the flags marks the last rows event of a statement. A statement may spread its rows
// over several events, and stopping is possible only after the marked one.
binlog::RowsEvent Rows(bool statementEnd) {
  binlog::RowsEvent r;
  r.typeCode = binlog::kWriteRowsEventV1;
  r.flags = statementEnd ? 1 : 0;
  return r;
}

TEST(PositionTracker, ResumablePositionsAndSaves) {
  // Each step holds an event and what the tracker must report right after it. One file name serves
  // both the current and the resumable position, since the two share it in each of these steps.
  struct Step {
    Event event;
    std::string file;
    uint32_t offset;
    // Stays behind offset while a statement is open: the table map at 1000 and the rows at 1500
    // leave it at 400, and the last rows event moves it to 1600. Resuming between a table map and
    // its rows would leave the rows without their table's description.
    uint32_t resumableOffset;
    // Expected for the Xid event and for a query that is just a commit, whatever its case, spaces
    // or semicolon. A longer word that begins with COMMIT doesn't count.
    bool commit;
    // Expected for the rotate, format description, table map and heartbeat events, and false for
    // the other events in the list.
    bool periodic;
  };
  auto map = std::make_shared<const binlog::TableMap>();
  const std::string f1 = "mysql-bin.000001", f2 = "mysql-bin.000002";
  std::vector<Step> steps = {
      {Make(binlog::kRotateEvent, 0, binlog::RotateEvent{f1, 4}), f1, 4, 4, false, true},
      {Make(binlog::kFormatDescriptionEvent, 0), f1, 4, 4, false, true},
      {Make(binlog::kGtidEvent, 400), f1, 400, 400, false, false},
      {Make(binlog::kTableMapEvent, 1000, map), f1, 1000, 400, false, true},
      {Make(binlog::kWriteRowsEventV1, 1500, Rows(false)), f1, 1500, 400, false, false},
      // A reconnect inside the statement: its rotate and format event resume nothing.
      {Make(binlog::kRotateEvent, 0, binlog::RotateEvent{f1, 1500}), f1, 1500, 400, false, true},
      {Make(binlog::kFormatDescriptionEvent, 0), f1, 1500, 400, false, true},
      {Make(binlog::kWriteRowsEventV1, 1600, Rows(true)), f1, 1600, 1600, false, false},
      {Make(binlog::kXidEvent, 1700, binlog::XidEvent{7}), f1, 1700, 1700, true, false},
      {Make(binlog::kQueryEvent, 1800, binlog::QueryEvent{"velmora", " commit ;", 0, {}}), f1, 1800, 1800, true, false},
      {Make(binlog::kQueryEvent, 1900, binlog::QueryEvent{"velmora", "COMMIT_LOG_TABLE_X", 0, {}}), f1, 1900, 1900, false,
       false},
      // The rotate's own position lies in the old file and is never paired with the new name.
      {Make(binlog::kRotateEvent, 2000, binlog::RotateEvent{f2, 4}), f2, 4, 4, false, true},
      {Make(binlog::kHeartbeatEvent, 0), f2, 4, 4, false, true},
  };
  // One tracker goes through all the steps, so each expectation rests on the events before it.
  // Moving or removing a step changes what the later ones should give.
  binlog_sync::PositionTracker tracker;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto got = tracker.Observe(steps[i].event);
    EXPECT_EQ(tracker.current().file, steps[i].file) << "step " << i;
    EXPECT_EQ(tracker.current().offset, steps[i].offset) << "step " << i;
    EXPECT_EQ(tracker.resumable().offset, steps[i].resumableOffset) << "step " << i;
    EXPECT_EQ(tracker.resumable().file, steps[i].file) << "step " << i;
    EXPECT_EQ(got.commit, steps[i].commit) << "step " << i;
    EXPECT_EQ(got.periodic, steps[i].periodic) << "step " << i;
  }
}

}  // namespace binlog_sync_position
