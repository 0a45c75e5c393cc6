// Tables whose columns or keys need more than "write every column, find the
// row by the first" streamed from a real primary, with and without column
// metadata in the binlog; each must end as the primary has it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "binlog_sync/service/service.h"
#include "support/captured_log.h"
#include "support/digest.h"
#include "support/server_pair.h"
#include "support/streaming_service.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::TestServer;

testsupport::ServerPairEnvironment& kServers =
    testsupport::AddServerPair("shapes", 3430, 3431, testsupport::GeneralLog::kOff);

struct ShapeCase {
  const char* table;  // the metadata setting is appended to the name
  const char* create;  // {t}: the table's name
  std::vector<const char*> changes;  // run in order on the primary, {t} as above
  // Compared instead of the whole rows where the secondary rightly differs
  // (a versioned table's own period columns); empty: every column.
  const char* compared = "";
};

// Every case has rows that share their first column, or columns the
// secondary refuses to be given, so the plain statement shapes fail on it.
const ShapeCase kCases[] = {
    {"generated",
     "CREATE TABLE {t} (id INT PRIMARY KEY, a INT, v INT AS (a * 2) VIRTUAL, s INT AS (a + 1) STORED)",
     {"INSERT INTO {t} (id, a) VALUES (1, 10), (2, 20), (3, 30)", "UPDATE {t} SET a = 11 WHERE id = 1",
      "DELETE FROM {t} WHERE id = 2"}},
    {"generated_no_key", "CREATE TABLE {t} (g INT, a INT, v INT AS (a * 2) VIRTUAL)",
     {"INSERT INTO {t} (g, a) VALUES (1, 1), (1, 1), (1, 2)", "UPDATE {t} SET a = 5 WHERE a = 2",
      "DELETE FROM {t} WHERE a = 1 LIMIT 1"}},
    {"hidden_hash", "CREATE TABLE {t} (id INT PRIMARY KEY, b BLOB, c INT, UNIQUE (b))",
     {"INSERT INTO {t} VALUES (1, 'one', 1), (2, 'two', 2)", "UPDATE {t} SET b = 'uno' WHERE id = 1",
      "DELETE FROM {t} WHERE id = 2"}},
    {"hash_only_key", "CREATE TABLE {t} (g INT, b BLOB NOT NULL, UNIQUE (b))",
     {"INSERT INTO {t} VALUES (1, 'one'), (1, 'two'), (1, 'three')", "UPDATE {t} SET g = 2 WHERE b = 'two'",
      "DELETE FROM {t} WHERE b = 'three'"}},
    {"stamped",
     "CREATE TABLE {t} (id INT PRIMARY KEY, n INT, ts TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
     "CURRENT_TIMESTAMP)",
     // The primary keeps its stamp (ts = ts); a secondary left to itself would stamp its own time.
     {"SET timestamp = 1000000000", "INSERT INTO {t} (id, n) VALUES (1, 1), (2, 2)",
      "UPDATE {t} SET n = 10, ts = ts WHERE id = 1", "SET timestamp = 1000000100",
      "UPDATE {t} SET n = 20 WHERE id = 2", "SET timestamp = DEFAULT"}},
    {"invisible", "CREATE TABLE {t} (id INT PRIMARY KEY, n INT, inv INT INVISIBLE DEFAULT 5)",
     {"INSERT INTO {t} (id, n, inv) VALUES (1, 1, 7), (2, 2, 8)", "INSERT INTO {t} (id, n) VALUES (3, 3)",
      "UPDATE {t} SET inv = 9 WHERE id = 1", "DELETE FROM {t} WHERE id = 2"}},
    {"versioned", "CREATE TABLE {t} (id INT PRIMARY KEY, x INT) WITH SYSTEM VERSIONING",
     {"INSERT INTO {t} VALUES (1, 1), (2, 2), (3, 3)", "UPDATE {t} SET x = 10 WHERE id = 1",
      "DELETE FROM {t} WHERE id = 2"}},
    {"versioned_hashed", "CREATE TABLE {t} (g INT, b BLOB, UNIQUE (b)) WITH SYSTEM VERSIONING",
     {"INSERT INTO {t} VALUES (1, 'a'), (1, 'b'), (1, 'c')", "UPDATE {t} SET b = 'z' WHERE b = 'a'",
      "DELETE FROM {t} WHERE b = 'b'"}},
    {"versioned_columns",
     "CREATE TABLE {t} (id INT PRIMARY KEY, x INT, rs TIMESTAMP(6) AS ROW START, re TIMESTAMP(6) AS ROW END, "
     "PERIOD FOR SYSTEM_TIME (rs, re)) WITH SYSTEM VERSIONING",
     {"INSERT INTO {t} (id, x) VALUES (1, 1), (2, 2), (3, 3)", "UPDATE {t} SET x = 10 WHERE id = 1",
      "DELETE FROM {t} WHERE id = 2"},
     "id, x"},
    {"second_column_key", "CREATE TABLE {t} (grp INT, id INT PRIMARY KEY, v INT)",
     {"INSERT INTO {t} VALUES (1, 1, 1), (1, 2, 2), (1, 3, 3)", "UPDATE {t} SET v = 20 WHERE id = 2",
      "UPDATE {t} SET grp = 2 WHERE id = 1", "DELETE FROM {t} WHERE id = 3"}},
    {"composite_key", "CREATE TABLE {t} (a INT, b INT, v INT, PRIMARY KEY (a, b))",
     {"INSERT INTO {t} VALUES (1, 1, 1), (1, 2, 2), (2, 1, 3)", "UPDATE {t} SET v = 9 WHERE a = 1 AND b = 2",
      "UPDATE {t} SET b = 5 WHERE a = 2 AND b = 1", "DELETE FROM {t} WHERE a = 1 AND b = 1"}},
    {"unique_only", "CREATE TABLE {t} (grp INT, code VARCHAR(10) NOT NULL, v INT, UNIQUE KEY (code))",
     {"INSERT INTO {t} VALUES (1, 'a', 1), (1, 'b', 2), (1, 'c', 3)", "UPDATE {t} SET v = 20 WHERE code = 'b'",
      "UPDATE {t} SET code = 'd' WHERE code = 'a'", "DELETE FROM {t} WHERE code = 'c'"}},
    {"nullable_unique", "CREATE TABLE {t} (code VARCHAR(10) NULL, v INT, UNIQUE KEY (code))",
     {"INSERT INTO {t} VALUES (NULL, 1), (NULL, 1), ('a', 2)", "UPDATE {t} SET v = 5 WHERE code IS NULL LIMIT 1",
      "DELETE FROM {t} WHERE code IS NULL AND v = 1"}},
    {"no_key",
     "CREATE TABLE {t} (a INT, b VARCHAR(10), f FLOAT, d DOUBLE, n INT NULL)",
     {"INSERT INTO {t} VALUES (1, 'x', 1.1, 0.1, NULL), (1, 'x', 1.1, 0.1, NULL), (1, 'x', 1.1, 0.1, NULL), "
      "(1, 'y', 2.5, 0.3, 3)",
      "DELETE FROM {t} WHERE b = 'x' LIMIT 1", "UPDATE {t} SET n = 4 WHERE b = 'x' LIMIT 1",
      "UPDATE {t} SET f = 7.7 WHERE b = 'y'", "DELETE FROM {t} WHERE n IS NULL"}},
};

std::string Fill(const char* text, const std::string& table) {
  return fmt::format(fmt::runtime(text), fmt::arg("t", "velmora.`" + table + "`"));
}

class RowShapesStream : public testsupport::ServiceFixture<::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    kServers.primary->Sql(std::string("SET GLOBAL binlog_row_metadata = ") + GetParam());
    sql::ConnectionSettings secondarySettings = kServers.secondary->Settings("velmora");
    secondarySettings.multiStatements = true;
    secondarySettings.sessionStatements = {"SET time_zone = '+00:00'"};
    ASSERT_NO_FATAL_FAILURE(OpenPools(*kServers.primary, kServers.primary->Settings(), secondarySettings));
    testsupport::SavePositionAtPrimaryEnd(*kServers.primary, *kServers.secondary);
  }

  std::string TableName(const ShapeCase& c) const { return std::string(c.table) + "_" + GetParam(); }

  // What must agree between the two servers for one case.
  static std::string Compared(const TestServer& server, sql::Pool& pool, const ShapeCase& c, const std::string& t) {
    if (*c.compared == '\0') return testsupport::TableDigest(pool, "velmora", t);
    return server.Sql(fmt::format("SELECT {} FROM velmora.`{}` ORDER BY {}", c.compared, t, c.compared));
  }

  bool AllAgree() {
    for (const ShapeCase& c : kCases) {
      std::string t = TableName(c);
      if (Compared(*kServers.primary, *primaryPool_, c, t) != Compared(*kServers.secondary, *pool_->Get(), c, t))
        return false;
    }
    return true;
  }
};

TEST_P(RowShapesStream, EveryTableEndsAsOnThePrimary) {
  CapturedLog log;
  auto service = MakeService();
  testsupport::ServiceRun run(*service, signals_);
  ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 30s));

  for (const ShapeCase& c : kCases) {
    std::string t = TableName(c);
    std::string script = Fill(c.create, t) + ";";
    for (const char* change : c.changes) script += Fill(change, t) + ";";
    kServers.primary->Sql(script);
  }
  // The last table's rows arrive last; then every table is compared.
  const bool agreed = testsupport::WaitUntil([&] { return AllAgree(); }, 60s, 100ms);

  ASSERT_NO_FATAL_FAILURE(run.Stop(20s));

  for (const ShapeCase& c : kCases) {
    std::string t = TableName(c);
    EXPECT_EQ(Compared(*kServers.secondary, *pool_->Get(), c, t), Compared(*kServers.primary, *primaryPool_, c, t))
        << t;
  }
  EXPECT_TRUE(agreed);
  // A versioned table's history is the secondary's own, as long as the primary's.
  for (const ShapeCase& c : kCases) {
    if (std::string_view(c.create).find("SYSTEM VERSIONING") == std::string_view::npos) continue;
    std::string count = fmt::format("SELECT COUNT(*) FROM velmora.`{}` FOR SYSTEM_TIME ALL", TableName(c));
    EXPECT_EQ(kServers.secondary->Sql(count), kServers.primary->Sql(count)) << c.table;
  }
  for (const auto& line : log.Lines()) {
    EXPECT_NE(line.level, "ERROR") << line.msg;
    EXPECT_EQ(line.msg.rfind("[FAILURE]", 0), std::string::npos) << line.msg;
  }
}

INSTANTIATE_TEST_SUITE_P(Metadata, RowShapesStream, ::testing::Values("FULL", "NO_LOG"));

}  // namespace
}  // namespace binlog_sync
