/*
 * Feeds hand-built binlog events to EventHandlers on a live secondary server and judges the result
 * from outside: by captured log lines, by table contents read back through the server, and by
 * counting statements in its general log. One server serves the whole suite, so tables and logged
 * statements pile up from test to test; tests that write rows therefore use tables of their own,
 * and most statement counts are compared with a count taken earlier. In these tests an empty
 * status means the caller may go on to the next event, even if rows failed on the way.
 */
#include "binlog_sync/apply/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/apply/handlers_fixture.h"
#include "binlog_sync/apply/statements.h"
#include "binlog_sync/common/logging.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using binlog::ColumnDef;
using binlog::RowValue;
using binlog::TextEncoding;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using namespace testing_support;

// The codes come from different generations of rows events, so the ordinary tests exercise V1 and
// V2 between them; CompressedRowsEventsAreApplied adds V0 and the compressed kinds.
constexpr uint8_t kWrite = binlog::kWriteRowsEventV1;
constexpr uint8_t kUpdate = binlog::kUpdateRowsEventV1;
constexpr uint8_t kDelete = binlog::kDeleteRowsEventV2;

// Gives a test its own pool, handlers and log capture on the shared server. Apply sends events
// through the handlers, while Sql reads and prepares tables by way of the server object, so a
// check does not depend on the handlers' pool.
class Handlers : public testing::Test {
 protected:
  // Runs once for the suite, since starting a server per test would be slow. The static raw
  // pointer takes ownership through release(), and TearDownTestSuite has to delete it.
  static void SetUpTestSuite() {
    // The general log shows which statements reached the server.
    server_ = testsupport::TestServer::Start("handlers", 3360, testsupport::Role::kSecondary,
                                             {"--general-log=1", "--log-output=TABLE"})
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Rebuilds the pool and handlers for the test, so a test may shrink the pool's limits or replace
  // handlers_ without undoing it afterwards.
  void SetUp() override {
    auto pool = server_->OpenPool("velmora");
    pool->SetLimits(25, 5);
    // The handlers are built on *ref_, so ref_ has to exist before handlers_ and stay until
    // handlers_ is gone.
    ref_ = std::make_unique<sql::PoolRef>(pool);
    handlers_ = std::make_unique<EventHandlers>(*ref_, server_->Settings("velmora"));
    // A row that keeps failing is tried again three times. One millisecond between tries keeps the
    // tests that fail on purpose short.
    handlers_->executor().retryDelay = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    // Order matters: the handlers go first, and the pool they worked on is closed after that.
    handlers_.reset();
    ref_->Get()->Close();
  }

  // Returns the result as text, with columns parted by tabs and a newline after every row. That is
  // why expected strings end in \n and a single value needs pop_back before it is compared with a
  // log line.
  static std::string Sql(const std::string& statements) { return server_->Sql(statements); }

  // Puts the event's own type code in the header, so the two agree. A set status stands for drift
  // or a stop in these tests; a row that fails after its retries gives an empty one and shows in
  // the log instead.
  platform::Status Apply(const binlog::RowsEvent& e) { return handlers_->HandleRows(HeaderOf(e.typeCode), e); }
  // For cases where the rows' outcome is read from the secondary and the log, not the status.
  void ApplyRows(const binlog::RowsEvent& e) { (void)Apply(e); }

  // Statements the server received whose text holds `head` + `tail`; split in
  // two so that this query's own text does not count.
  static int LoggedCount(const std::string& head, const std::string& tail) {
    // With head CHARACTER and tail _OCTET_LENGTH the server joins the pattern itself, so this
    // query's logged text lacks the joined word. Both parts go between single quotes unescaped and
    // must hold no quote of their own. An underscore or percent sign in them acts as a LIKE
    // wildcard. The count spans the whole log, earlier tests included.
    return std::stoi(Sql("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND argument LIKE "
                         "CONCAT('%', '" + head + "', '" + tail + "', '%')"));
  }

  static testsupport::TestServer* server_;
  // Declared before handlers_ so that it is also destroyed after it, should TearDown not have
  // reset the handlers.
  std::unique_ptr<sql::PoolRef> ref_;
  std::unique_ptr<EventHandlers> handlers_;
  // Holds what was logged since the test began or since the last Clear. Clearing it empties the
  // captured lines and leaves the handlers' failure counts as they were.
  CapturedLog log_;
};

testsupport::TestServer* Handlers::server_ = nullptr;

// Column names as the table map carries them with full metadata.
const std::vector<std::string> kItemNames = {"id", "name"};

// Schema names are compared with regard to case: Velmora differs from velmora in one letter and is
// still another schema.
TEST_F(Handlers, RowsOfOtherSchemasAreIgnoredSilently) {
  Sql("CREATE TABLE velmora.filtered (id INT PRIMARY KEY, name VARCHAR(20))");
  for (const char* schema : {"Velmora", "VELMORA", "other", ""}) {
    auto e = MakeRows(kWrite, MakeMap(1, schema, "filtered", kItemNames), {{Int(1), Str("a")}});
    EXPECT_FALSE(Apply(e).has_value()) << schema;
  }
  // Not even the kind line appears, so the schema check comes before any logging.
  EXPECT_THAT(log_.Messages(), ElementsAre());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.filtered"), "0\n");
}

TEST_F(Handlers, ThreeRowInsertLogsKindOnceAndEachSuccess) {
  Sql("CREATE TABLE velmora.items (id INT PRIMARY KEY, name VARCHAR(20))");
  // The apostrophe and the NULL check that values are quoted and written properly, beside the
  // counting of log lines.
  auto e = MakeRows(kWrite, MakeMap(2, "velmora", "items", kItemNames),
                    {{Int(1), Str("a")}, {Int(2), Str("b'c")}, {Int(3), RowValue::Null()}});
  EXPECT_FALSE(Apply(e).has_value());
  // The kind is logged for the event and the success for the row: three rows give one [INSERT]
  // line and three [SUCCESS] lines.
  EXPECT_THAT(log_.Messages(), ElementsAre("[INSERT] velmora.items", "[SUCCESS] 1 row(s) affected",
                                           "[SUCCESS] 1 row(s) affected", "[SUCCESS] 1 row(s) affected"));
  EXPECT_EQ(Sql("SELECT id, IFNULL(name, 'null') FROM velmora.items ORDER BY id"), "1\ta\n2\tb'c\n3\tnull\n");
}

TEST_F(Handlers, CompressedRowsEventsAreApplied) {
  Sql("CREATE TABLE velmora.packed (id INT PRIMARY KEY, name VARCHAR(20))");
  auto map = MakeMap(3, "velmora", "packed", kItemNames);
  ApplyRows(MakeRows(binlog::kWriteRowsCompressedEvent, map, {{Int(1), Str("a")}, {Int(2), Str("b")}}));
  // An update carries two images for one changed row, here (1, a) before and (1, z) after.
  ApplyRows(MakeRows(binlog::kUpdateRowsCompressedEventV1, map, {{Int(1), Str("a")}, {Int(1), Str("z")}}));
  ApplyRows(MakeRows(binlog::kDeleteRowsEventV0, map, {{Int(2), Str("b")}}));
  EXPECT_EQ(Sql("SELECT id, name FROM velmora.packed"), "1\tz\n");
  // Two inserted rows, one updated and one deleted make four.
  EXPECT_EQ(log_.StartingWith("[SUCCESS] 1 row(s) affected").size(), 4u);
}

TEST_F(Handlers, UnknownKindGoesThroughChecksAndAppliesNothing) {
  Sql("CREATE TABLE velmora.unknown_kind (id INT PRIMARY KEY, name VARCHAR(20))");
  // CHARACTER_OCTET_LENGTH marks the query that reads a table's columns from the catalogue. The
  // count is taken first because earlier tests may have caused such queries too.
  int columnQueries = LoggedCount("CHARACTER", "_OCTET_LENGTH");
  // The map has no column names, so the handlers must ask the catalogue for them before they find
  // that this kind has no statement to build.
  auto e = MakeRows(binlog::kPartialUpdateRowsEvent, MakeMap(4, "velmora", "unknown_kind"), {{Int(1), Str("a")}});
  EXPECT_FALSE(Apply(e).has_value());
  EXPECT_THAT(log_.Messages(), ElementsAre("[UNKNOWN] velmora.unknown_kind"));
  EXPECT_EQ(LoggedCount("CHARACTER", "_OCTET_LENGTH"), columnQueries + 1);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.unknown_kind"), "0\n");
}

TEST_F(Handlers, TableIsSkippedAfterFiveConsecutiveFailures) {
  Sql("CREATE TABLE velmora.dup (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO velmora.dup VALUES (1, 'x')");
  auto map = MakeMap(5, "velmora", "dup", kItemNames);
  // Id 1 is taken, so each event fails with a duplicate key after its retries and raises the
  // table's count by one, from 1/5 to 5/5.
  for (int i = 1; i <= 5; ++i) ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("again")}}));
  EXPECT_THAT(log_.StartingWith("[FAILURE]"),
              ElementsAre("[FAILURE] velmora.dup failure count: 1/5", "[FAILURE] velmora.dup failure count: 2/5",
                          "[FAILURE] velmora.dup failure count: 3/5", "[FAILURE] velmora.dup failure count: 4/5",
                          "[FAILURE] velmora.dup failure count: 5/5"));
  // 1062 is the server's duplicate entry error.
  EXPECT_THAT(log_.StartingWith("[ERROR]"), testing::Each(StartsWith("[ERROR] INSERT failed after retries: Error 1062")));
  log_.Clear();

  // A row that would succeed is not even tried now.
  ApplyRows(MakeRows(kWrite, map, {{Int(2), Str("new")}}));
  EXPECT_THAT(log_.Messages(), ElementsAre("[SKIPPED] Skipping event for velmora.dup (too many failures)"));
  // Just the row put in at the start: id 2 has no conflict, yet the skip comes before any
  // statement.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.dup"), "1\n");
}

// A stop leaves the statement under way and the rows after it for the
// restart: none of them counts as failed or as applied.
TEST_F(Handlers, StopEndsTheEventWithoutCountingAFailure) {
  Sql("CREATE TABLE velmora.stopped (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO velmora.stopped VALUES (1, 'x')");
  // The fixture's handlers have no stop flag, so this test builds its own and keeps a share of the
  // flag to set it later.
  auto stop = std::make_shared<StopFlag>();
  EventHandlers handlers(*ref_, server_->Settings("velmora"), stop);
  auto map = MakeMap(40, "velmora", "stopped", kItemNames);
  EXPECT_FALSE(
      handlers.HandleRows(HeaderOf(kWrite), MakeRows(kWrite, map, {{Int(2), Str("a")}, {Int(3), Str("b")}})).has_value());
  // The baseline for the check after the stop: rowsApplied adds up over events and does not start
  // again with a new one.
  EXPECT_EQ(handlers.rowsApplied(), 2u);

  // Set before the event arrives. Work that needs no wait still goes through, because the flag
  // takes effect where the handlers would otherwise wait.
  stop->Request();
  log_.Clear();
  // The first row needs no wait; the duplicate is stopped before its first retry.
  platform::Status st = handlers.HandleRows(
      HeaderOf(kWrite), MakeRows(kWrite, map, {{Int(4), Str("c")}, {Int(1), Str("dup")}, {Int(5), Str("d")}}));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsStopped()) << st->message();
  // Row 4 was written at its first try. Row 1 met the duplicate and was stopped, so row 5 was not
  // tried.
  EXPECT_EQ(Sql("SELECT GROUP_CONCAT(id ORDER BY id) FROM velmora.stopped"), "1,2,3,4\n");
  // Two rows from the first event and row 4 from the second.
  EXPECT_EQ(handlers.rowsApplied(), 3u);
  // No [RETRY], [ERROR] or [FAILURE] line: the stopped duplicate leaves no trace that would count
  // against the table.
  EXPECT_THAT(log_.Messages(), ElementsAre("[INSERT] velmora.stopped", "[SUCCESS] 1 row(s) affected"));
}

TEST_F(Handlers, AlternatingFailuresNeverReachTheThreshold) {
  Sql("CREATE TABLE velmora.alternate (id INT PRIMARY KEY, name VARCHAR(20)); "
      "INSERT INTO velmora.alternate VALUES (1, 'x')");
  auto map = MakeMap(6, "velmora", "alternate", kItemNames);
  // Six failures would pass the limit of five if they added up, but each is followed by a success
  // that sets the count back, so the log shows 1/5 six times.
  for (int i = 0; i < 6; ++i) {
    ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("dup")}}));
    ApplyRows(MakeRows(kWrite, map, {{Int(100 + i), Str("fresh")}}));
  }
  EXPECT_THAT(log_.StartingWith("[SKIPPED]"), ElementsAre());
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), testing::Each("[FAILURE] velmora.alternate failure count: 1/5"));
  EXPECT_EQ(log_.StartingWith("[FAILURE]").size(), 6u);
  // The seeded row and ids 100 to 105.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.alternate"), "7\n");
}

TEST_F(Handlers, SuccessAfterFailureInOneEventResetsTheCount) {
  Sql("CREATE TABLE velmora.reset_t (id INT PRIMARY KEY, name VARCHAR(20)); "
      "INSERT INTO velmora.reset_t VALUES (1, 'x')");
  auto map = MakeMap(7, "velmora", "reset_t", kItemNames);
  // The failing row comes first, which also shows that a failed statement does not end the event:
  // row 2 is still applied.
  ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("dup")}, {Int(2), Str("ok")}}));
  ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("dup")}}));
  // The second failure starts again at 1: the success between reset the count.
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), ElementsAre("[FAILURE] velmora.reset_t failure count: 1/5",
                                                          "[FAILURE] velmora.reset_t failure count: 1/5"));
}

// Altered by hand on the secondary: no statement event explains the change.
TEST_F(Handlers, DriftAfterAHandMadeAlterDropsEventsUntilSkipped) {
  Sql("CREATE TABLE velmora.drift (id INT PRIMARY KEY, name VARCHAR(20))");
  // Computes the hash the handlers are expected to log, so the drift line can be compared in full.
  // It covers name, type and nullability in column order, joined with commas, as in
  // id:int:NO,name:varchar:YES; keys and lengths are not part of it.
  const std::string hashQuery =
      "SELECT MD5(GROUP_CONCAT(CONCAT(COLUMN_NAME, ':', DATA_TYPE, ':', IS_NULLABLE) ORDER BY ORDINAL_POSITION)) "
      "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = 'drift'";
  std::string before = Sql(hashQuery);
  // Drops the newline that Sql puts after the value.
  before.pop_back();
  auto map = MakeMap(8, "velmora", "drift", kItemNames);
  // The first event applies cleanly and leaves the handlers with the hash that later events are
  // measured against.
  EXPECT_FALSE(Apply(MakeRows(kWrite, map, {{Int(1), Str("a")}})).has_value());

  Sql("ALTER TABLE velmora.drift ADD COLUMN extra INT");
  std::string after = Sql(hashQuery);
  after.pop_back();
  ASSERT_NE(before, after);
  log_.Clear();

  for (int i = 1; i <= 5; ++i) {
    // Unlike a failing statement, drift is handed back as a status. It comes back for all five
    // events, so the handlers do not adopt the new hash after reporting it.
    platform::Status st = Apply(MakeRows(kWrite, map, {{Int(10 + i), Str("b")}}));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->message(), "schema drift detected");
  }
  Messages expectedFirst = {
      "[INSERT] velmora.drift",
      "[DRIFT] Schema changed for velmora.drift: " + before + " -> " + after,
      "[WARN] Schema drift detected for velmora.drift, pausing replication",
      "[FAILURE] velmora.drift failure count: 1/5",
  };
  Messages got = log_.Messages();
  // Five events of four lines each. The assertion also guards the index 19 used below.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(Messages(got.begin(), got.begin() + 4), expectedFirst);
  EXPECT_EQ(got[19], "[FAILURE] velmora.drift failure count: 5/5");
  log_.Clear();

  ApplyRows(MakeRows(kWrite, map, {{Int(20), Str("c")}}));
  EXPECT_THAT(log_.Messages(), ElementsAre("[SKIPPED] Skipping event for velmora.drift (too many failures)"));
  // Only the row written before the ALTER is there; none of the drifted events reached the table.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.drift"), "1\n");
}

// A table that does not exist is an ordinary failure: the unread hash gives a warning, the INSERT
// is still tried, and the status stays empty.
TEST_F(Handlers, MissingTableWarnsAndFailsWithPlaceholderNames) {
  auto e = MakeRows(kWrite, MakeMap(9, "velmora", "nope"), {{Int(1), Str("a")}});
  EXPECT_FALSE(Apply(e).has_value());
  Messages got = log_.Messages();
  // Guards the indexing of got[0] and got[1] and the call to back() below.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "[INSERT] velmora.nope");
  EXPECT_THAT(got[1], StartsWith("[WARN] Could not get schema hash for velmora.nope: "));
  EXPECT_THAT(log_.StartingWith("[ERROR]"), ElementsAre(StartsWith("[ERROR] INSERT failed after retries: ")));
  EXPECT_EQ(got.back(), "[FAILURE] velmora.nope failure count: 1/5");
  // Neither the map nor the catalogue gives names, so the columns are called col_0 and col_1 by
  // position. Four statements are the first try and three retries.
  EXPECT_EQ(LoggedCount("INSERT INTO `velmora`.`nope` (`col_0`, ", "`col_1`) VALUES ("), 4);
}

TEST_F(Handlers, ColumnNamesComeFromTheMapOrTheCatalogue) {
  Sql("CREATE TABLE velmora.named (id INT PRIMARY KEY, name VARCHAR(20))");
  int before = LoggedCount("CHARACTER", "_OCTET_LENGTH");
  ApplyRows(MakeRows(kWrite, MakeMap(10, "velmora", "named", kItemNames), {{Int(1), Str("a")}}));
  // Names in the map make the column query needless, so the count has not moved.
  EXPECT_EQ(LoggedCount("CHARACTER", "_OCTET_LENGTH"), before);

  // Without names in the map, every event asks the catalogue again.
  auto bare = MakeMap(11, "velmora", "named");
  ApplyRows(MakeRows(kWrite, bare, {{Int(2), Str("b")}}));
  ApplyRows(MakeRows(kWrite, bare, {{Int(3), Str("c")}}));
  EXPECT_EQ(LoggedCount("CHARACTER", "_OCTET_LENGTH"), before + 2);
  EXPECT_EQ(Sql("SELECT id, name FROM velmora.named ORDER BY id"), "1\ta\n2\tb\n3\tc\n");
}

TEST_F(Handlers, CachedTableMapIsPreferredToTheEventsOwn) {
  Sql("CREATE TABLE velmora.cached (id INT PRIMARY KEY, name VARCHAR(20))");
  auto named = MakeMap(12, "velmora", "cached", kItemNames);
  // This map has names; the event below brings one with the same id 12 and none. If the event's
  // own map were used, the column query would run and the count checked after it would rise.
  handlers_->HandleTableMap(named);
  EXPECT_EQ(handlers_->GetTableMap(12), named);
  EXPECT_EQ(handlers_->GetTableMap(99), nullptr);
  int before = LoggedCount("CHARACTER", "_OCTET_LENGTH");
  ApplyRows(MakeRows(kWrite, MakeMap(12, "velmora", "cached"), {{Int(1), Str("a")}}));
  EXPECT_EQ(LoggedCount("CHARACTER", "_OCTET_LENGTH"), before);
  EXPECT_EQ(Sql("SELECT name FROM velmora.cached"), "a\n");
}

// Table maps as a long run sends them: every flush or DDL gives a table a new
// id, and tables come and go.
TEST_F(Handlers, TableMapCacheKeepsOnlyTheLatestIdOfEachTableAndStaysBounded) {
  // Each case sends idsPerTable rounds of maps for its tables and watches the highest number held.
  // The limit is the cache's bound, and expectedAtMost is the smaller of that bound and the number
  // of tables.
  struct Case {
    const char* name;
    int tables;
    int idsPerTable;
    size_t limit;
    size_t expectedAtMost;
  };
  const Case cases[] = {
      {"one table, many ids", 1, 500, 1024, 1},
      {"three tables, many ids", 3, 200, 1024, 3},
      {"more tables than the limit", 50, 2, 8, 8},
  };
  uint64_t nextId = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New handlers start with an empty cache, so one case's maps do not count in the next.
    handlers_ = std::make_unique<EventHandlers>(*ref_, server_->Settings("velmora"));
    handlers_->maxTableMaps = c.limit;
    size_t most = 0;
    std::vector<std::shared_ptr<const binlog::TableMap>> latest(c.tables);
    for (int round = 0; round < c.idsPerTable; ++round) {
      for (int t = 0; t < c.tables; ++t) {
        latest[t] = MakeMap(nextId++, "velmora", "churn_" + std::to_string(t));
        handlers_->HandleTableMap(latest[t]);
        // The id just mapped is always found, and an older one never.
        ASSERT_EQ(handlers_->GetTableMap(latest[t]->tableId), latest[t]);
        if (round > 0 && c.tables <= static_cast<int>(c.limit)) {
          // Ids are given out in turn, so a table's previous id lies exactly c.tables below its
          // present one: with three tables, the first gets 1000 and then 1003, and 1000 must be
          // gone. This is checked where all tables fit, so that replacement by a newer id, not the
          // bound, explains the loss.
          ASSERT_EQ(handlers_->GetTableMap(latest[t]->tableId - c.tables), nullptr);
        }
        // Measured after each map, so a moment above the bound would show even if the cache shrank
        // again later.
        most = std::max(most, handlers_->tableMapCount());
      }
    }
    EXPECT_LE(most, c.expectedAtMost);
    // Keeps the upper bound from passing on a cache that holds too little: with 50 tables and a
    // limit of 8 the peak must be exactly 8.
    EXPECT_GE(most, std::min<size_t>(c.tables, c.limit));
  }
}

// Schema and table names that join to the same dotted text are still two tables.
TEST_F(Handlers, TableMapCacheTellsApartNamesWithDots) {
  // Both names join to a.b.c. A cache keyed by that text would take the second map for a newer id
  // of the first table and drop id 1. The maps are also kept although neither schema is the
  // replicated one.
  auto first = MakeMap(1, "a.b", "c");
  auto second = MakeMap(2, "a", "b.c");
  handlers_->HandleTableMap(first);
  handlers_->HandleTableMap(second);
  EXPECT_EQ(handlers_->GetTableMap(1), first);
  EXPECT_EQ(handlers_->GetTableMap(2), second);
}

TEST_F(Handlers, UpdateImagesArePairedInOrder) {
  Sql("CREATE TABLE velmora.pairs (id INT PRIMARY KEY, name VARCHAR(20)); "
      "INSERT INTO velmora.pairs VALUES (1, 'a'), (2, 'b')");
  // Images alternate before and after: (1, a) becomes (1, A), and (2, b) becomes (20, B). The
  // second pair changes the key, so the row must be looked up by its old image.
  auto e = MakeRows(kUpdate, MakeMap(13, "velmora", "pairs", kItemNames),
                    {{Int(1), Str("a")}, {Int(1), Str("A")}, {Int(2), Str("b")}, {Int(20), Str("B")}});
  ApplyRows(e);
  EXPECT_THAT(log_.Messages(), ElementsAre("[UPDATE] velmora.pairs", "[SUCCESS] 1 row(s) affected",
                                           "[SUCCESS] 1 row(s) affected"));
  EXPECT_EQ(Sql("SELECT id, name FROM velmora.pairs ORDER BY id"), "1\tA\n20\tB\n");

  ApplyRows(MakeRows(kDelete, MakeMap(13, "velmora", "pairs", kItemNames), {{Int(20), Str("B")}}));
  EXPECT_EQ(Sql("SELECT id FROM velmora.pairs"), "1\n");
}

TEST_F(Handlers, FailingQueryEventIsLoggedOnceAndNeverRetried) {
  const std::string statement = "ALTER TABLE no_such_table_q ADD COLUMN x INT";
  // The status stays empty although the statement failed, so a failing statement does not hold up
  // the events behind it.
  EXPECT_FALSE(handlers_->HandleQuery(Query("velmora", statement)).has_value());
  EXPECT_THAT(log_.Messages(), ElementsAre(StartsWith("[ERROR] Query failed: Error 1146")));
  // Rows get up to four tries on such an error; a statement event gets one.
  EXPECT_EQ(LoggedCount("ALTER TABLE no_such", "_table_q ADD COLUMN x INT"), 1);
}

TEST_F(Handlers, QueryEventWithoutAReadableContextIsNotRun) {
  // Three ways to lack a usable context, each with its own message: nothing set at all, a context
  // marked malformed, and one that breaks off at a status variable the client does not know.
  binlog::QueryEvent bare;
  bare.database = "velmora";
  bare.statement = "CREATE TABLE never_bare (id INT)";
  binlog::QueryEvent malformed = Query("velmora", "CREATE TABLE never_malformed (id INT)");
  malformed.context = binlog::QueryContext{};
  malformed.context.statusMalformed = true;
  binlog::QueryEvent unknown = Query("velmora", "CREATE TABLE never_unknown (id INT)");
  // Flags and SQL mode are still set here. The absent collation together with the unknown code
  // makes the context unreadable, and the message names the code.
  unknown.context.clientCollation.reset();
  unknown.context.unknownStatusCode = 200;
  for (const auto* event : {&bare, &malformed, &unknown}) EXPECT_FALSE(handlers_->HandleQuery(*event).has_value());
  EXPECT_THAT(log_.Messages(),
              ElementsAre("[ERROR] Query failed: the event does not carry the primary's session context",
                          "[ERROR] Query failed: the event's session context is malformed",
                          "[ERROR] Query failed: the event's session context is unreadable (status variable 200)"));
  // Searches every schema, so a table created in the wrong database would be found as well.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME LIKE 'never_%'"), "0\n");
}

TEST_F(Handlers, FaultsAreRecoveredAndTheNextEventWorks) {
  Sql("CREATE TABLE velmora.after_fault (id INT PRIMARY KEY, name VARCHAR(20))");
  // Without a map the event gets table id 0, for which nothing is cached, so the handlers have no
  // table to work on.
  binlog::RowsEvent odd = MakeRows(kWrite, nullptr, {{Int(1), Str("a")}});
  EXPECT_FALSE(Apply(odd).has_value());
  handlers_->HandleTableMap(nullptr);
  EXPECT_THAT(log_.Messages(), ElementsAre("[PANIC RECOVERED] HandleRows panic: rows event without a table map",
                                           "[PANIC RECOVERED] HandleTableMap panic: table map event without a body"));
  // From here on the log shows that the same handlers object still applies rows after both faults.
  log_.Clear();
  ApplyRows(MakeRows(kWrite, MakeMap(14, "velmora", "after_fault", kItemNames), {{Int(1), Str("a")}}));
  EXPECT_THAT(log_.Messages(), ElementsAre("[INSERT] velmora.after_fault", "[SUCCESS] 1 row(s) affected"));
}

TEST_F(Handlers, QueryOfAnotherDatabaseRunsThereAndTheSessionReturnsHome) {
  Sql("CREATE DATABASE elsewhere; CREATE TABLE elsewhere.notes (id INT)");
  // If one call left the session in another database, the next would inherit it. With a larger
  // pool a different connection could hide that.
  ref_->Get()->SetLimits(1, 1);  // one connection: the same one serves every call
  EXPECT_FALSE(handlers_->HandleQuery(Query("elsewhere", "INSERT INTO notes VALUES (1)")).has_value());
  EXPECT_FALSE(handlers_->HandleQuery(Query("velmora", "CREATE TABLE home_t (id INT)")).has_value());
  EXPECT_FALSE(handlers_->HandleQuery(Query("", "INSERT INTO elsewhere.notes VALUES (2)")).has_value());
  EXPECT_FALSE(handlers_->HandleQuery(Query("elsewhere", "INSERT INTO notes VALUES (3)")).has_value());
  // Unqualified names of a statement without a database resolve at home again.
  EXPECT_FALSE(handlers_->HandleQuery(Query("", "CREATE TABLE home_t2 (id INT)")).has_value());
  EXPECT_THAT(log_.Messages(), ElementsAre());
  EXPECT_EQ(Sql("SELECT id FROM elsewhere.notes ORDER BY id"), "1\n2\n3\n");
  EXPECT_EQ(Sql("SELECT table_name FROM information_schema.tables WHERE table_schema = 'velmora' AND "
                "table_name LIKE 'home_t%' ORDER BY 1"),
            "home_t\nhome_t2\n");
  std::string current;
  // Uses the pool's sole connection, so this is the very session the statements above ran on.
  ASSERT_FALSE(ref_->Get()->QueryRow("SELECT DATABASE()", {}, {current}).has_value());
  EXPECT_EQ(current, "velmora");

  // A database the secondary lacks fails like any statement.
  EXPECT_FALSE(handlers_->HandleQuery(Query("missing_db", "INSERT INTO notes VALUES (4)")).has_value());
  // 1049 is the server's unknown database error: choosing the database fails and the INSERT is not
  // run elsewhere.
  EXPECT_THAT(log_.Messages(), ElementsAre(StartsWith("[ERROR] Query failed: Error 1049")));
}

TEST_F(Handlers, TransactionControlStatementsAreRecognised) {
  struct Case {
    std::string_view text;
    bool control;
  };
  const Case cases[] = {
      {"BEGIN", true},
      {"begin", true},
      {"  \n\tBEGIN WORK", true},
      {"/* from the primary */ BEGIN", true},
      {"-- note\nCOMMIT", true},
      {"# note\ncommit", true},
      {"COMMIT AND NO CHAIN", true},
      {"ROLLBACK", true},
      {"ROLLBACK TO SAVEPOINT sp1", true},
      {"rollback to sp1", true},
      {"SAVEPOINT sp1", true},
      {"RELEASE SAVEPOINT sp1", true},
      {"START TRANSACTION", true},
      {"XA START 'x'", true},
      {"xa commit 'x'", true},
      {"BEGIN NOT ATOMIC SELECT 1; END", false},
      {"COMMITTED_T", false},
      {"BEGINNING", false},
      {"INSERT INTO t VALUES ('BEGIN')", false},
      {"CREATE TABLE commit_log (id INT)", false},
      {"RELEASE_LOCK('x')", false},
      {"START SLAVE", false},
      {"/*!40000 ALTER TABLE t DISABLE KEYS */", false},
      {"", false},
      {"/* unterminated BEGIN", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTransactionControl(c.text), c.control) << c.text;
}

TEST_F(Handlers, TransactionControlFromTheBinlogIsNotExecuted) {
  Sql("CREATE TABLE velmora.tx (id INT PRIMARY KEY, name VARCHAR(20))");
  // With a single connection, a BEGIN that was really sent would still be open when the row is
  // written, and the check from outside would not see the row.
  ref_->Get()->SetLimits(1, 1);
  auto map = MakeMap(15, "velmora", "tx", kItemNames);
  EXPECT_FALSE(handlers_->HandleQuery(Query("velmora", "BEGIN")).has_value());
  ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("a")}}));
  // Another connection sees the row: it was not left inside an open transaction.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.tx"), "1\n");
  // Had the row been written in an open transaction, this would take it away again; the count
  // below stays at 1.
  EXPECT_FALSE(handlers_->HandleQuery(Query("velmora", "ROLLBACK")).has_value());
  EXPECT_FALSE(handlers_->HandleQuery(Query("velmora", "COMMIT")).has_value());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.tx"), "1\n");
  // Compared with zero over the whole log, not with an earlier count. A test that runs before this
  // one and sends a statement with BEGIN in its text would break it.
  EXPECT_EQ(LoggedCount("BEG", "IN"), 0);
  EXPECT_THAT(log_.StartingWith("[ERROR]"), ElementsAre());
}

// Values as a table map without metadata delivers them: signed integers,
// text of unknown character set, BINARY with its trailing zero bytes cut.
TEST_F(Handlers, ValuesAreStoredRightWithOrWithoutColumnMetadata) {
  Sql("CREATE TABLE velmora.facts (k BINARY(16) PRIMARY KEY, big BIGINT UNSIGNED, small TINYINT UNSIGNED, "
      "name VARCHAR(10) CHARACTER SET latin1, u VARCHAR(10) CHARACTER SET utf8mb4)");
  // Describes column k, BINARY(16). The meta value keeps the type in the high byte and the length
  // in the low one: (254 << 8) | 16 is 65040.
  ColumnDef binaryKey;
  binaryKey.type = 254;
  binaryKey.meta = (254 << 8) | 16;
  binaryKey.encoding = TextEncoding::kBinary;
  ColumnDef unsignedInt;
  unsignedInt.type = 8;
  unsignedInt.isUnsigned = true;
  ColumnDef unsignedTiny;
  unsignedTiny.type = 1;
  unsignedTiny.isUnsigned = true;
  ColumnDef latin1;
  latin1.type = 15;
  latin1.encoding = TextEncoding::kOther;
  ColumnDef utf8;
  utf8.type = 15;
  utf8.encoding = TextEncoding::kUtf8;

  struct Case {
    std::string label;
    std::shared_ptr<const binlog::TableMap> map;
  };
  const Case cases[] = {
      {"no metadata", MakeMap(16, "velmora", "facts")},
      {"full metadata",
       MakeMap(17, "velmora", "facts", {"k", "big", "small", "name", "u"},
               {binaryKey, unsignedInt, unsignedTiny, latin1, utf8})},
  };
  const std::string key("\x01\x02\x03", 3);  // stored as 01 02 03 and thirteen zero bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both cases use the same table and key, so the second must not meet a row left by the first.
    Sql("DELETE FROM velmora.facts");
    int columnQueries = LoggedCount("CHARACTER", "_OCTET_LENGTH");
    // Integers arrive signed and must be stored as the unsigned column means them: -1 in eight
    // bytes is 18446744073709551615, and -56 in one byte is 256 - 56 = 200. The last two values
    // are the same letter in latin1 and in utf8mb4, and each must keep its own bytes.
    ApplyRows(MakeRows(kWrite, c.map,
                   {{RowValue::Text(key), RowValue::Signed(-1, 8), RowValue::Signed(-56, 1), RowValue::Text("\xE9"),
                     RowValue::Text("\xC3\xA9")}}));
    EXPECT_EQ(Sql("SELECT HEX(k), big, small, HEX(name), HEX(u) FROM velmora.facts"),
              "01020300000000000000000000000000\t18446744073709551615\t200\tE9\tC3A9\n");

    log_.Clear();
    // The old image has the key as three bytes while the table holds sixteen, so the row is found
    // only if the key is padded. In the new image -2 becomes 18446744073709551614 and -1 in one
    // byte becomes 255.
    ApplyRows(MakeRows(kUpdate, c.map,
                   {{RowValue::Text(key), RowValue::Signed(-1, 8), RowValue::Signed(-56, 1), RowValue::Text("\xE9"),
                     RowValue::Text("\xC3\xA9")},
                    {RowValue::Text(key), RowValue::Signed(-2, 8), RowValue::Signed(-1, 1), RowValue::Text("\xE8"),
                     RowValue::Text("\xC3\xA8")}}));
    EXPECT_THAT(log_.StartingWith("[SUCCESS]"), ElementsAre("[SUCCESS] 1 row(s) affected"));
    EXPECT_EQ(Sql("SELECT big, small, HEX(name), HEX(u) FROM velmora.facts"),
              "18446744073709551614\t255\tE8\tC3A8\n");

    log_.Clear();
    // The image has two values for five columns, and its NULL for big does not match the stored
    // number. The row can be found only by its key.
    ApplyRows(MakeRows(kDelete, c.map, {{RowValue::Text(key), RowValue::Null()}}));
    EXPECT_THAT(log_.StartingWith("[SUCCESS]"), ElementsAre("[SUCCESS] 1 row(s) affected"));
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM velmora.facts"), "0\n");
    // One column query for each of the three events when the map has no names, and none when it
    // has them.
    int expectedQueries = c.map->columnNames.empty() ? 3 : 0;
    EXPECT_EQ(LoggedCount("CHARACTER", "_OCTET_LENGTH"), columnQueries + expectedQueries);
  }
}

TEST_F(Handlers, RowsAlreadyOnTheSecondaryCountAsAppliedOnlyInTheReplayWindow) {
  Sql("CREATE TABLE velmora.replay (id INT PRIMARY KEY, name VARCHAR(20), UNIQUE KEY (name)); "
      "INSERT INTO velmora.replay VALUES (1, 'a')");
  // With column definitions, so that rows are found by their key.
  auto map = MakeMap(18, "velmora", "replay", kItemNames, {Column(false), Column(true)});
  auto contents = [&] { return Sql("SELECT id, name FROM velmora.replay ORDER BY id"); };
  handlers_->OpenReplayWindow();
  // Six duplicates are one more than the skip limit, so the run would end in a skip if they
  // counted as failures.
  for (int i = 0; i < 6; ++i) ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("a")}}));
  EXPECT_THAT(log_.StartingWith("[RETRY]"), ElementsAre());
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), ElementsAre());
  EXPECT_EQ(log_.StartingWith("[SUCCESS] Row already applied before the restart: Error 1062").size(), 6u);
  // A copy taken after the row moved holds it at its new key, and the one
  // before still at its old one: the UPDATE leaves it at the new key only.
  Sql("INSERT INTO velmora.replay VALUES (2, 'b'), (3, 'c')");
  // Moves (2, b) to key 1, which is taken. In the window the old row 2 is removed and the row at
  // key 1 stays as it is: it keeps name a and is not overwritten with b.
  ApplyRows(MakeRows(kUpdate, map, {{Int(2), Str("b")}, {Int(1), Str("b")}}));
  EXPECT_EQ(contents(), "1\ta\n3\tc\n");
  EXPECT_THAT(log_.StartingWith("[SUCCESS] Row already at its new key before the restart: "),
              ElementsAre(HasSubstr("Error 1062")));
  // A row already gone was deleted before.
  ApplyRows(MakeRows(kDelete, map, {{Int(2), Str("b")}}));
  // The DELETE above found no row with id 2 and still adds nothing to the failure count.
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), ElementsAre());
  // A move onto a free key that meets another unique key is a conflict.
  ApplyRows(MakeRows(kUpdate, map, {{Int(3), Str("c")}, {Int(4), Str("a")}}));
  // Key 4 is free, but name a belongs to row 1. The row is therefore not already at its new key,
  // and the replay window does not excuse the error.
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), ElementsAre("[FAILURE] velmora.replay failure count: 1/5"));
  EXPECT_EQ(contents(), "1\ta\n3\tc\n");
  log_.Clear();

  handlers_->CloseReplayWindow();
  ApplyRows(MakeRows(kWrite, map, {{Int(1), Str("a")}}));
  // Outside the window the same duplicate goes through the usual three retries and then counts as
  // a failure.
  EXPECT_EQ(log_.StartingWith("[RETRY]").size(), 3u);
  ApplyRows(MakeRows(kUpdate, map, {{Int(3), Str("c")}, {Int(1), Str("c")}}));
  // The count goes on from the 1/5 reached inside the window, since neither closing the window nor
  // clearing the log resets it.
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), ElementsAre("[FAILURE] velmora.replay failure count: 2/5",
                                                          "[FAILURE] velmora.replay failure count: 3/5"));
  EXPECT_EQ(contents(), "1\ta\n3\tc\n");
}

TEST_F(Handlers, RowsChangedWithForeignKeyChecksOffApplyUnderTheSameChecksOnly) {
  Sql("CREATE TABLE velmora.fk_parent (id INT PRIMARY KEY) ENGINE=InnoDB;"
      "CREATE TABLE velmora.fk_child (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES velmora.fk_parent (id)) "
      "ENGINE=InnoDB");
  auto map = MakeMap(41, "velmora", "fk_child", {"id", "pid"});
  // Neither 99 nor 98 exists in fk_parent, so both rows break the foreign key and differ only in
  // the event flags sent with them.
  const std::vector<RowValue> orphan{Int(1), Int(99)}, relaxedOrphan{Int(2), Int(98)};
  auto plain = MakeRows(kWrite, map, {orphan});
  plain.flags = binlog::kRowsStatementEndFlag;
  auto relaxed = MakeRows(kWrite, map, {relaxedOrphan});
  relaxed.flags = binlog::kRowsStatementEndFlag | binlog::kRowsNoForeignKeyChecksFlag;
  ApplyRows(plain);
  ApplyRows(relaxed);

  // The secondary still checks rows the primary checked; the others pass as they did there.
  EXPECT_EQ(Sql("SELECT id, pid FROM velmora.fk_child"), "2\t98\n");
  // 1452 is the foreign key error for a child row without its parent.
  EXPECT_THAT(log_.StartingWith("[ERROR] INSERT failed after retries: "),
              ElementsAre(HasSubstr("Error 1452 (23000)")));
  // Only the flagged event's statement carries the clause; the other stays exactly as built.
  SQLBuilder builder;
  // DISTINCT folds the four tries of the refused INSERT into one line. Ordering by time puts the
  // plain statement before the relaxed one, and the text must equal the builder's output to the
  // letter.
  EXPECT_EQ(Sql("SELECT DISTINCT argument FROM mysql.general_log WHERE command_type = 'Query' AND "
                "(argument LIKE 'INSERT INTO `velmora`.`fk_child`%' OR argument LIKE 'SET STATEMENT%fk_child%') "
                "ORDER BY event_time"),
            builder.BuildInsert("velmora", "fk_child", map.get(), orphan) + "\n" +
                "SET STATEMENT foreign_key_checks=0 FOR " +
                builder.BuildInsert("velmora", "fk_child", map.get(), relaxedOrphan) + "\n");
}

TEST_F(Handlers, TableFactsAreReadOncePerTableUntilAStatementRuns) {
  // Not null throughout, so that the new key leaves the columns' hash as it was.
  Sql("CREATE TABLE velmora.keyed_late (grp INT NOT NULL, id INT NOT NULL, v INT NOT NULL, UNIQUE KEY (id))");
  auto map = MakeMap(19, "velmora", "keyed_late", {"grp", "id", "v"}, {Column(false), Column(false), Column(false)});
  // This text marks the query that reads a table's unique keys.
  auto facts = [] { return LoggedCount("NON_UNIQUE", " = 0"); };
  int before = facts();
  ApplyRows(MakeRows(kWrite, map, {{Int(1), Int(1), Int(1)}, {Int(1), Int(2), Int(2)}}));
  ApplyRows(MakeRows(kUpdate, map, {{Int(1), Int(2), Int(2)}, {Int(1), Int(2), Int(20)}}));
  // Two events with three statements between them cause one read, as the key facts are kept from
  // one event to the next.
  EXPECT_EQ(facts(), before + 1);
  EXPECT_EQ(Sql("SELECT id, v FROM velmora.keyed_late ORDER BY id"), "1\t1\n2\t20\n");

  // A statement event may change keys without changing the columns' hash.
  EXPECT_FALSE(handlers_->HandleQuery(Query("velmora", "ALTER TABLE keyed_late DROP KEY id, ADD PRIMARY KEY (grp, v)")).has_value());
  ApplyRows(MakeRows(kDelete, map, {{Int(1), Int(1), Int(1)}}));
  // The ALTER through HandleQuery made the handlers forget the facts, so the DELETE reads them
  // once more.
  EXPECT_EQ(facts(), before + 2);
  // The DELETE looks up its row by the new primary key (grp, v), whose first column is grp. Facts
  // kept from before the ALTER would still name id as the key.
  EXPECT_EQ(LoggedCount("DELETE FROM `velmora`.`keyed_late` WHERE `g", "rp` = "), 1);
  EXPECT_EQ(Sql("SELECT id, v FROM velmora.keyed_late ORDER BY id"), "2\t20\n");
  EXPECT_THAT(log_.StartingWith("[ERROR]"), ElementsAre());
}

// Handlers on a secondary that is away for good: nothing listens on its port.
class AbsentSecondary {
 public:
  // Opening the pool succeeds although nobody answers, so the connection errors arise later, when
  // the handlers first use it.
  explicit AbsentSecondary(sql::ConnectionSettings settings) : settings_(std::move(settings)) {
    settings_.port = 3520;
    ref_ = std::make_unique<sql::PoolRef>(sql::Pool::Open(settings_).value());
    handlers_ = std::make_unique<EventHandlers>(*ref_, settings_, stop_);
    // Both waits are cut short because a lost connection goes through them many times over: a
    // retry wait between tries and the steps of every reconnect.
    handlers_->executor().retryDelay = std::chrono::milliseconds(1);
    handlers_->executor().reconnectStep = std::chrono::milliseconds(1);
  }
  EventHandlers& handlers() { return *handlers_; }
  StopFlag& stop() { return *stop_; }

 private:
  sql::ConnectionSettings settings_;
  // Shared with the handlers, so a test can request a stop through stop(). It is declared before
  // handlers_, whose construction needs it.
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::unique_ptr<sql::PoolRef> ref_;
  std::unique_ptr<EventHandlers> handlers_;
};

// Without names in the table map the rows need the catalogue: when every
// read loses the connection, the event's rows count as a failure of the
// table, up to the skip threshold, never dropped without a word.
TEST_F(Handlers, CatalogueReadsLostThroughEveryRetryCountAsFailures) {
  AbsentSecondary away(server_->Settings("velmora"));
  auto map = MakeMap(41, "velmora", "absent");
  for (int i = 0; i < 5; ++i) {
    // The status stays empty, so the run would go on to the next event; the loss shows in the log
    // and in the table's failure count.
    EXPECT_FALSE(away.handlers().HandleRows(HeaderOf(kWrite), MakeRows(kWrite, map, {{Int(i), Str("a")}})).has_value());
  }
  EXPECT_THAT(log_.StartingWith("[FAILURE]"),
              ElementsAre("[FAILURE] velmora.absent failure count: 1/5", "[FAILURE] velmora.absent failure count: 2/5",
                          "[FAILURE] velmora.absent failure count: 3/5", "[FAILURE] velmora.absent failure count: 4/5",
                          "[FAILURE] velmora.absent failure count: 5/5"));
  auto lost = log_.StartingWith("[ERROR] Catalogue read failed after retries, the event's rows are not applied: ");
  ASSERT_EQ(lost.size(), 5u);
  EXPECT_THAT(lost.front(), HasSubstr("connection refused"));
  // Each read went the statements' way: four attempts, a reconnect after each.
  EXPECT_EQ(log_.StartingWith("[RETRY] Retrying in ").size(), 5u * 3u);
  // Five events of four tries make twenty reconnects, and each of those gives up after five
  // attempts of its own.
  EXPECT_EQ(log_.StartingWith("[RECONNECT] Failed to reconnect after 5 attempts").size(), 5u * 4u);
  // A lost connection ends the event before any statement is built, unlike a table the server does
  // not know, which gives this warning and still has its INSERT tried.
  EXPECT_THAT(log_.StartingWith("[WARN] Could not get schema hash"), ElementsAre());
  // Counts reconnects begun, whether or not they succeeded: none did here.
  EXPECT_EQ(away.handlers().executor().reconnects(), 5u * 4u);
  log_.Clear();

  EXPECT_FALSE(away.handlers().HandleRows(HeaderOf(kWrite), MakeRows(kWrite, map, {{Int(9), Str("b")}})).has_value());
  // The skip comes before the catalogue read, so no retry or reconnect line appears.
  EXPECT_THAT(log_.Messages(), ElementsAre("[SKIPPED] Skipping event for velmora.absent (too many failures)"));
}

// A stop during a catalogue read's waits ends the event as a stop during a
// statement's would: returned, nothing counted, for the restart to apply. A
// statement event's waits end the same way.
TEST_F(Handlers, StopDuringACatalogueReadOrAStatementEventIsReturnedAndCountsNothing) {
  AbsentSecondary away(server_->Settings("velmora"));
  // Requested before the event, so the first wait after the lost connection ends the work at once.
  away.stop().Request();
  platform::Status st =
      away.handlers().HandleRows(HeaderOf(kWrite), MakeRows(kWrite, MakeMap(42, "velmora", "absent"), {{Int(1), Str("a")}}));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsStopped()) << st->message();
  EXPECT_THAT(log_.StartingWith("[FAILURE]"), ElementsAre());
  EXPECT_THAT(log_.StartingWith("[ERROR] Catalogue read failed"), ElementsAre());
  // The stop must not pass for a failed read either: that would log an error or let the rows go on
  // without column names.
  EXPECT_THAT(log_.StartingWith("[ERROR] Failed to fetch columns"), ElementsAre());
  EXPECT_EQ(away.handlers().rowsApplied(), 0u);

  platform::Status query = away.handlers().HandleQuery(Query("velmora", "CREATE TABLE never_run (id INT)"));
  // A failing statement event gives an empty status; a stopped one gives a set status, so the
  // caller can tell that the statement still has to be run after the restart.
  ASSERT_TRUE(query.has_value());
  EXPECT_TRUE(query->IsStopped()) << query->message();
  EXPECT_THAT(log_.StartingWith("[ERROR] Query failed"), ElementsAre());
}

TEST_F(Handlers, PingSecondaryAnswers) { EXPECT_FALSE(handlers_->PingSecondary().has_value()); }

}  // namespace
}  // namespace binlog_sync
