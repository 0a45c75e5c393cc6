// Copy and streaming against servers whose global settings would change what
// the service's statements mean: the secondary must still end identical.

#include "binlog_sync/common/session_settings.h"

#include <gtest/gtest.h>

#include <string>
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

// The copy writes its checkpoint file in the pair's working directory.
testsupport::ServerPairEnvironment& kServers =
    testsupport::AddServerPair("sessions", 3410, 3411, testsupport::GeneralLog::kOff);

// Holds the SQL of one case, which the fixture and the test send at fixed points. SetUp runs
// schema on both servers and beforeCopy on the primary while the globals are still ordinary. The
// test body then sets the globals, opens the service's pools, compares the tables after the copy,
// sends whileStreaming and compares again; TearDown sends the restores. Empty globals and restores
// are skipped, but schema, beforeCopy and whileStreaming are sent unconditionally.
struct HostileCase {
  // Also the gtest parameter name, so it must be unique, not empty and made of letters and digits.
  std::string name;
  // Global settings changed before the service opens its sessions, and how to undo them.
  std::string secondaryGlobals;
  // The servers outlive a case, so a global left without its restore would carry over into the
  // cases that follow.
  std::string secondaryRestore;
  std::string primaryGlobals;
  std::string primaryRestore;
  std::string schema;          // run on both servers
  std::string beforeCopy;      // on the primary; reaches the secondary through the copy
  std::string whileStreaming;  // on the primary; reaches it through the binlog
  // Names without the schema, because Digest looks them up in velmora. A table left out of this
  // list is not compared at all.
  std::vector<std::string> tables;
};

// gtest prints a failing parameter through this operator instead of dumping its bytes. It is found
// by argument-dependent lookup, so it must stay in HostileCase's own namespace.
std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }

// The strings are matched to the fields by position, so a string left out or added shifts the
// later ones without a type error. Each case has data that ends up different if the hostile
// setting gets through. With key zero, a session lacking NO_AUTO_VALUE_ON_ZERO would turn id 0
// into a generated 1, which then collides with the row (1, 'one'). With the cascade, deleting cp 1
// must also remove cc 10 and 11 on the secondary, because InnoDB does not log cascaded deletes as
// row events; cc ends with 20 and 21.
const std::vector<HostileCase> kCases = {
    {"BackslashesUnderNoBackslashEscapes",
     "SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES'", "SET GLOBAL sql_mode = DEFAULT", "", "",
     // utf8mb4 text goes as quoted literals, where backslashes are escapes.
     "CREATE TABLE velmora.bs (k VARCHAR(20) PRIMARY KEY, v VARCHAR(40)) CHARACTER SET utf8mb4",
     R"(INSERT INTO velmora.bs VALUES ('a\\b', 'x\\y'), ('c\\\\d', 'it''s\\'), ('plain', 'q'))",
     R"(INSERT INTO velmora.bs VALUES ('e\\f', 'g\\h');
        UPDATE velmora.bs SET v = 'new\\value' WHERE k = 'a\\b';
        UPDATE velmora.bs SET k = 'moved\\key' WHERE k = 'plain';
        DELETE FROM velmora.bs WHERE k = 'c\\\\d')",
     {"bs"}},
    {"ZeroDatesAndEnumErrorValueUnderStrictMode",
     "SET GLOBAL sql_mode = 'STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO'",
     "SET GLOBAL sql_mode = DEFAULT",
     // Strict on the primary too: its sessions' own settings must pass there.
     "SET GLOBAL sql_mode = 'STRICT_ALL_TABLES,NO_ZERO_DATE,NO_ZERO_IN_DATE'", "SET GLOBAL sql_mode = DEFAULT",
     "CREATE TABLE velmora.zd (id INT PRIMARY KEY, d DATE, dt DATETIME, e ENUM('a', 'b'))",
     "SET SESSION sql_mode = ''; INSERT INTO velmora.zd VALUES (1, '0000-00-00', '0000-00-00 00:00:00', 'zz'), "
     "(2, '2024-00-15', '2024-03-00 10:00:00', 'a')",
     "SET SESSION sql_mode = ''; INSERT INTO velmora.zd VALUES (3, '0000-00-00', '2023-00-00 00:00:00', 'nope');"
     "UPDATE velmora.zd SET d = '2020-00-00', e = 'bogus' WHERE id = 2; DELETE FROM velmora.zd WHERE id = 1",
     {"zd"}},
    {"AutocommitOffOnTheSecondary", "SET GLOBAL autocommit = 0", "SET GLOBAL autocommit = 1", "", "",
     "CREATE TABLE velmora.ac (id INT PRIMARY KEY, v INT)",
     "INSERT INTO velmora.ac VALUES (1, 10), (2, 20), (3, 30)",
     "INSERT INTO velmora.ac VALUES (4, 40); UPDATE velmora.ac SET v = 11 WHERE id = 1; "
     "DELETE FROM velmora.ac WHERE id = 2",
     {"ac"}},
    {"KeyZeroOnAnAutoIncrementColumn", "", "", "", "",
     "CREATE TABLE velmora.az (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10));"
     "CREATE TABLE velmora.az_streamed (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10))",
     "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
     "INSERT INTO velmora.az VALUES (0, 'zero'), (1, 'one'), (2, 'two')",
     "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
     "INSERT INTO velmora.az_streamed VALUES (0, 'zero'), (1, 'one'); UPDATE velmora.az SET v = 'nil' WHERE id = 0",
     {"az", "az_streamed"}},
    // Table names list each child before its parent, so the copy meets the child first.
    {"ForeignKeyChecksOffOnThePrimary", "", "", "", "",
     "CREATE TABLE velmora.fp (id INT PRIMARY KEY) ENGINE=InnoDB;"
     "CREATE TABLE velmora.fc (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES velmora.fp (id)) "
     "ENGINE=InnoDB",
     "INSERT INTO velmora.fp VALUES (1); INSERT INTO velmora.fc VALUES (10, 1);"
     "SET SESSION foreign_key_checks = 0; INSERT INTO velmora.fc VALUES (11, 999)",
     "SET SESSION foreign_key_checks = 0; INSERT INTO velmora.fc VALUES (12, 777);"
     "UPDATE velmora.fc SET pid = 555 WHERE id = 10; DELETE FROM velmora.fp WHERE id = 1;"
     "SET SESSION foreign_key_checks = 1; INSERT INTO velmora.fp VALUES (2); INSERT INTO velmora.fc VALUES (13, 2)",
     {"fp", "fc"}},
    {"CascadeOnTheSecondaryWithItsGlobalChecksOff", "SET GLOBAL foreign_key_checks = 0",
     "SET GLOBAL foreign_key_checks = 1", "", "",
     "CREATE TABLE velmora.cp (id INT PRIMARY KEY) ENGINE=InnoDB;"
     "CREATE TABLE velmora.cc (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES velmora.cp (id) "
     "ON DELETE CASCADE) ENGINE=InnoDB",
     "INSERT INTO velmora.cp VALUES (1), (2); INSERT INTO velmora.cc VALUES (10, 1), (11, 1), (20, 2)",
     "DELETE FROM velmora.cp WHERE id = 1; INSERT INTO velmora.cc VALUES (21, 2)",
     {"cp", "cc"}},
    {"RowLimitsOnBothServers", "SET GLOBAL sql_select_limit = 1", "SET GLOBAL sql_select_limit = DEFAULT",
     "SET GLOBAL sql_select_limit = 1", "SET GLOBAL sql_select_limit = DEFAULT",
     "CREATE TABLE velmora.rl (a INT, b INT, v VARCHAR(10), PRIMARY KEY (a, b))",
     "INSERT INTO velmora.rl VALUES (1, 1, 'x'), (1, 2, 'y'), (1, 3, 'z'), (2, 1, 'w')",
     "INSERT INTO velmora.rl VALUES (3, 1, 'p'); UPDATE velmora.rl SET v = 'q' WHERE a = 2",
     {"rl"}},
};

class HostileGlobals : public testsupport::ServiceFixture<testing::TestWithParam<HostileCase>> {
 protected:
  // The data is set up before the test body changes any global, so the schema and first rows mean
  // the same in every case. A case that needs a special session mode for its rows sets it inside
  // its own string.
  void SetUp() override {
    for (TestServer* s : {kServers.primary.get(), kServers.secondary.get()}) {
      // IF EXISTS is for the first case, which may find no such database; later cases drop the
      // tables of the one before.
      s->Sql("DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora");
    }
    kServers.primary->Sql(GetParam().schema);
    kServers.secondary->Sql(GetParam().schema);
    // Sent to the primary alone: if the secondary had these rows too, the comparison after the
    // copy would pass even when nothing was copied.
    kServers.primary->Sql(GetParam().beforeCopy);
  }
  // gtest calls this even when an ASSERT has ended the test body early, so the globals are put
  // back after a failed case as well.
  void TearDown() override {
    if (!GetParam().secondaryRestore.empty()) kServers.secondary->Sql(GetParam().secondaryRestore);
    if (!GetParam().primaryRestore.empty()) kServers.primary->Sql(GetParam().primaryRestore);
  }

  // A reader that sees what other sessions committed, whatever the globals.
  static std::string Digest(const TestServer& s, const std::string& table) {
    sql::ConnectionSettings settings = s.Settings();
    // 18446744073709551615 is 2^64 - 1, which means no limit. With the global limit of 1, a SELECT
    // could return one of the four rows of rl, and tables that differ further on would look equal.
    // Autocommit keeps a read from staying in an open transaction with an old snapshot.
    settings.sessionStatements = {"SET SESSION autocommit = 1, sql_select_limit = 18446744073709551615"};
    auto pool = sql::Pool::Open(settings);
    // The text begins with "missing" so that Differing reports the table even if both servers fail
    // to open with the same message.
    if (!pool.ok()) return "missing: " + pool.error().message();
    std::string digest = testsupport::TableDigest(*pool.value(), "velmora", table);
    pool.value()->Close();
    return digest;
  }

  // Tables whose digest differs between the servers ("" when none).
  static std::string Differing(const std::vector<std::string>& tables) {
    std::string out;
    for (const auto& t : tables) {
      std::string want = Digest(*kServers.primary, t);
      std::string got = Digest(*kServers.secondary, t);
      // Two absent tables could give equal "missing" digests, so equality alone is not enough.
      // Checking want covers this: if only got is missing, the two strings already differ.
      if (want != got || want.find("missing") != std::string::npos) out += t + " (" + want + " vs " + got + ") ";
    }
    return out;
  }
};

TEST_P(HostileGlobals, CopyAndStreamEndIdenticalToThePrimary) {
  const HostileCase& c = GetParam();
  // SET GLOBAL reaches only sessions opened afterwards, so both globals must be set before
  // OpenPools; otherwise the service would run under ordinary settings and the case would prove
  // nothing.
  if (!c.secondaryGlobals.empty()) kServers.secondary->Sql(c.secondaryGlobals);
  if (!c.primaryGlobals.empty()) kServers.primary->Sql(c.primaryGlobals);

  // The sessions as the service's entry opens them.
  sql::ConnectionSettings primarySettings = kServers.primary->Settings();
  // These statements, with RowSessionStatements on the secondary, are what must override the
  // hostile globals in the service's sessions.
  primarySettings.sessionStatements = PrimarySessionStatements();
  sql::ConnectionSettings secondarySettings = kServers.secondary->Settings("velmora");
  secondarySettings.sessionStatements = RowSessionStatements();
  // An ASSERT inside a helper returns only from that helper; the macro makes a failure there end
  // the test too.
  ASSERT_NO_FATAL_FAILURE(OpenPools(*kServers.primary, primarySettings, secondarySettings));

  // Created before the run starts, so that the line announcing streaming cannot be missed. Being
  // declared before service and run, it is also destroyed after them.
  CapturedLog log;
  auto service = MakeService();
  testsupport::ServiceRun run(signals_, [&] {
    return service->StartWithResync(1000, {"information_schema", "performance_schema", "mysql", "sys"});
  });
  // Kept in a variable rather than asserted here, so that a timeout still reaches run.Stop below
  // before the test ends.
  bool streaming = log.WaitFor(testsupport::kStreamingStarted, 60s);
  if (streaming) {
    // whileStreaming has not been sent yet, so a difference here belongs to the copy and not to
    // the binlog.
    EXPECT_EQ(Differing(c.tables), "") << "after the copy";
    EXPECT_TRUE(log.StartingWith("[ERROR] Failed to transfer table").empty());

    // Must follow the first comparison: rows written earlier could arrive through the copy and
    // leave streaming untested.
    kServers.primary->Sql(c.whileStreaming);
    std::string differing;
    // Streaming lags behind the primary, so the tables are compared every 100 ms for up to 20 s.
    // The assignment keeps the last result for the message below.
    testsupport::WaitUntil([&] { return (differing = Differing(c.tables)).empty(); }, 20s, 100ms);
    EXPECT_EQ(differing, "") << "after streaming";
    // Calling front() on the list is fine when it is empty, because gtest evaluates the streamed
    // message only when the check fails.
    EXPECT_TRUE(log.StartingWith("[ERROR]").empty()) << log.StartingWith("[ERROR]").front();
  }
  // The service has to end before the pools it uses are closed below.
  ASSERT_NO_FATAL_FAILURE(run.Stop(30s));
  ASSERT_TRUE(streaming);
  pool_->Get()->Close();
  primaryPool_->Close();
}

// The case name becomes the last part of the test's name, so a single case can be picked with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(Servers, HostileGlobals, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace binlog_sync
