// The binary with accounts that hold exactly the privileges the README lists
// (not root): copy, streaming and DDL from the binlog; and each listed grant
// taken away in turn stops the start with a line naming it and the account.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/digest.h"
#include "support/process.h"
#include "support/server_pair.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceProcess;
using testsupport::TestServer;

// The tests in this file share one pair of servers, so whatever one leaves behind would reach the
// next; Prepare therefore drops the account, the role and both databases before it builds
// anything.
auto& pair = testsupport::AddServerPair("accounts", 3490, 3491, testsupport::GeneralLog::kOff);

// Goes both into CREATE USER and into the environment of the service, so the two cannot drift
// apart. It is pasted between single quotes unescaped and so must hold no quote or backslash.
constexpr const char* kPassword = "Narrow-pw-4k";

enum class Side { kPrimary, kSecondary };

// `privilege` and `scope` are pasted as they stand into "GRANT ... ON ... TO", so one entry may
// hold a comma-separated list or a column list, and the scope brings its own backticks.
struct Grant {
  Side side;
  std::string privilege;
  std::string scope;
};

// What the README's "Privileges" lists, for the databases of this test.
std::vector<Grant> ListedGrants() {
  // One privilege per entry: EachMissingGrantStopsTheStart removes a single entry and expects its
  // exact text in the message. REPLICATION SLAVE and SHOW DATABASES are global privileges, which
  // the server grants only on *.*.
  std::vector<Grant> grants{{Side::kPrimary, "REPLICATION SLAVE", "*.*"},
                            {Side::kPrimary, "SHOW DATABASES", "*.*"},
                            {Side::kPrimary, "SELECT", "`velmora`.*"},
                            {Side::kPrimary, "SELECT", "`shop`.*"}};
  for (const char* p : {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "INDEX"})
    grants.push_back({Side::kSecondary, p, "`velmora`.*"});
  // UPDATE is missing here on purpose: a start without a schema list does not ask for it on shop,
  // while one with BINLOG_SYNC_SCHEMAS=shop does, as the last case below shows. In all 4 + 8 + 7 =
  // 19 grants.
  for (const char* p : {"SELECT", "INSERT", "DELETE", "CREATE", "DROP", "ALTER", "INDEX"})
    grants.push_back({Side::kSecondary, p, "`shop`.*"});
  return grants;
}

// The last statement has no semicolon because Prepare appends one. nokey and log have no primary
// key, so their rows can only be told apart by their values.
const char* kTables =
    "CREATE TABLE velmora.items (id INT PRIMARY KEY, name VARCHAR(20));"
    "CREATE TABLE velmora.nokey (a INT, b VARCHAR(10));"
    "CREATE TABLE velmora.gone (id INT PRIMARY KEY);"
    "CREATE TABLE shop.orders (id INT PRIMARY KEY, total DECIMAL(8,2));"
    "CREATE TABLE shop.log (line VARCHAR(20))";

TestServer& Server(Side side) { return side == Side::kPrimary ? *pair.primary : *pair.secondary; }
const char* Name(Side side) { return side == Side::kPrimary ? "primary" : "secondary"; }

class NarrowAccounts : public ::testing::Test {
 protected:
  // Fresh tables (rows on the primary only, so the start copies) and the
  // account `sync` on both servers with `grants` alone; `setup` runs after.
  static void Prepare(const std::vector<Grant>& grants, const std::map<Side, std::string>& setup = {}) {
    for (Side side : {Side::kPrimary, Side::kSecondary}) {
      // With sql_log_bin off the rebuild stays out of the binlog, so the service cannot stream
      // these drops and creates. Dropping the user also drops its earlier grants; the IF EXISTS
      // forms let the first run start on an empty server.
      std::string sql =
          "SET sql_log_bin = 0; DROP USER IF EXISTS sync@'%'; DROP ROLE IF EXISTS sync_role;"
          "DROP DATABASE IF EXISTS velmora; DROP DATABASE IF EXISTS shop; CREATE DATABASE velmora; "
          "CREATE DATABASE shop; " +
          std::string(kTables) + "; CREATE USER sync@'%' IDENTIFIED BY '" + kPassword + "';";
      for (const auto& g : grants) {
        if (g.side == side) sql += "GRANT " + g.privilege + " ON " + g.scope + " TO sync@'%';";
      }
      // Comes after CREATE USER because the role cases grant the role to sync. Each setup text
      // must end with a semicolon, since more SQL is appended behind it.
      if (auto s = setup.find(side); s != setup.end()) sql += s->second;
      if (side == Side::kPrimary) {
        sql += "INSERT INTO velmora.items VALUES (1, 'one'), (2, 'two'), (3, 'three');"
               "INSERT INTO velmora.nokey VALUES (1, 'x'), (1, 'x');"
               "INSERT INTO shop.orders VALUES (1, 9.5), (2, 12.25); INSERT INTO shop.log VALUES ('a'), ('a');";
      }
      Server(side).Sql(sql + "SET sql_log_bin = 1;");
    }
  }

  std::unique_ptr<ServiceProcess> Launch(std::map<std::string, std::optional<std::string>> env = {}) {
    for (auto& [name, value] : std::map<std::string, std::optional<std::string>>{
             {"BINLOG_SYNC_PRIMARY_PASSWORD", kPassword},
             {"BINLOG_SYNC_SECONDARY_PASSWORD", kPassword},
             {"BINLOG_SYNC_PRIMARY_PORT", std::to_string(pair.primary->port())},
             {"BINLOG_SYNC_SECONDARY_PORT", std::to_string(pair.secondary->port())},
             {"BINLOG_SYNC_PRIMARY_USER", "sync"},
             {"BINLOG_SYNC_SECONDARY_USER", "sync"}}) {
      // emplace leaves a name alone that is already there, so what the caller passes in `env` wins
      // over these defaults.
      env.emplace(name, value);
    }
    return std::make_unique<ServiceProcess>(BINLOG_SYNC_BINARY, pair.workDir, env);
  }

  // The start must stop (exit 1) before any copy, `line` last.
  void ExpectStartStops(const std::string& line, std::map<std::string, std::optional<std::string>> env = {}) {
    auto proc = Launch(std::move(env));
    auto status = proc->WaitExit(30s);
    // A fatal failure returns from this helper only. The callers do not check for it, so their
    // loops go on with the next grant or case.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto msgs = proc->Messages();
    ASSERT_FALSE(msgs.empty());
    // The whole message is compared, so the order in which the missing privileges are listed
    // counts as well.
    EXPECT_EQ(msgs.back(), line);
    for (const auto& m : msgs) EXPECT_EQ(m.find("[TRANSFER]"), std::string::npos) << m;
  }

  // A clean stop is exit code 0 within 20 seconds of SIGTERM. The ASSERT leaves only this
  // function, hence the ASSERT_NO_FATAL_FAILURE around the calls.
  static void Stop(ServiceProcess& proc) {
    proc.Signal(SIGTERM);
    auto status = proc.WaitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }

  // The tables of both databases, their rows and their definitions.
  static std::string Contents(const TestServer& server) {
    auto pool = server.OpenPool();
    std::string out;
    for (const char* db : {"velmora", "shop"}) {
      for (const auto& t : testsupport::TableNames(*pool, db)) {
        if (t.rfind("binlog_", 0) == 0) continue;  // the position tables are the secondary's own
        // The digest covers the rows and SHOW CREATE TABLE the columns and indexes, so a lost
        // ALTER or CREATE INDEX shows even where the rows agree. The name in front makes a missing
        // or extra table show too.
        out += std::string(db) + "." + t + " " + testsupport::TableDigest(*pool, db, t) + "\n" +
               server.Sql("SHOW CREATE TABLE " + std::string(db) + "." + t);
      }
    }
    return out;
  }
};

// Both copy modes and both apply modes: the grants suffice for all of them.
TEST_F(NarrowAccounts, CopyStreamAndDdlWithTheListedGrants) {
  const std::vector<std::map<std::string, std::optional<std::string>>> modes = {
      {}, {{"BINLOG_SYNC_COPY", "bulk"}, {"BINLOG_SYNC_APPLY", "transaction"}}};
  // Each mode starts from rebuilt servers, so the second one copies everything again instead of
  // resuming.
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.empty() ? "row copy, row apply" : "bulk copy, transaction apply");
    Prepare(ListedGrants());
    auto proc = Launch(mode);
    // The changes below must wait for this line: made earlier, they could arrive with the initial
    // copy and would not test streaming.
    ASSERT_TRUE(proc->WaitForLine("Started streaming from", 60s))
        << fmt::format("{}", fmt::join(proc->Messages(), "\n"));
    // The order matters: row 5 has three values and fits only after the ALTER has added `extra`.
    // In the end items holds the ids 1, 3, 4 and 5, and nokey one of its two equal rows.
    pair.primary->Sql(
        "INSERT INTO velmora.items VALUES (4, 'four'); UPDATE velmora.items SET name = 'uno' WHERE id = 1;"
        "DELETE FROM velmora.items WHERE id = 2; DELETE FROM velmora.nokey LIMIT 1;"
        "CREATE TABLE velmora.added (id INT PRIMARY KEY, v INT); INSERT INTO velmora.added VALUES (1, 10);"
        "ALTER TABLE velmora.items ADD COLUMN extra INT; CREATE INDEX by_name ON velmora.items (name);"
        "INSERT INTO velmora.items VALUES (5, 'five', 5); DROP TABLE velmora.gone;"
        "ALTER TABLE shop.orders ADD COLUMN note VARCHAR(10); CREATE INDEX by_total ON shop.orders (total)");
    const std::string expected = Contents(*pair.primary);
    // The result is kept and judged after the stop, so the service is shut down even when the
    // contents never match.
    const bool same = testsupport::WaitUntil([&] { return Contents(*pair.secondary) == expected; }, 30s);
    ASSERT_NO_FATAL_FAILURE(Stop(*proc));
    EXPECT_TRUE(same) << "primary:\n" << expected << "secondary:\n" << Contents(*pair.secondary);
    // Equal contents are not enough: a privilege error that was logged and then got over would
    // still fail here. Read after the exit, the lines include the shutdown.
    for (const auto& line : proc->Lines()) EXPECT_NE(testsupport::LevelOf(line), "ERROR") << line;
  }
}

TEST_F(NarrowAccounts, EachMissingGrantStopsTheStart) {
  const auto listed = ListedGrants();
  for (size_t left = 0; left < listed.size(); ++left) {
    const Grant& g = listed[left];
    SCOPED_TRACE(std::string(Name(g.side)) + " without " + g.privilege + " on " + g.scope);
    auto grants = listed;
    // Erases from a fresh copy, so exactly one grant is missing per round. With left = 3 the line
    // must read "Account sync@% on primary MariaDB lacks SELECT on `shop`.*".
    grants.erase(grants.begin() + static_cast<std::ptrdiff_t>(left));
    Prepare(grants);
    ExpectStartStops("Account sync@% on " + std::string(Name(g.side)) + " MariaDB lacks " + g.privilege + " on " +
                     g.scope);
  }
}

// How the grants are written does not matter, only what the server gives.
TEST_F(NarrowAccounts, GrantsAsTheServerResolvesThem) {
  struct Case {
    const char* name;
    std::vector<Grant> grants;
    std::map<Side, std::string> setup;
    std::string line;  // the last line when the start stops; empty: it streams
    std::map<std::string, std::optional<std::string>> env = {};
  };
  // The primary's global privileges in a single GRANT, without any SELECT; each case adds the
  // table privileges in its own way.
  const std::vector<Grant> stream = {{Side::kPrimary, "REPLICATION SLAVE, SHOW DATABASES", "*.*"}};
  // In a database pattern % stands for any run of characters and _ for exactly one, so `sho_`
  // covers shop. Escaped, the _ is literal and shop stays uncovered, so all seven privileges
  // needed there are listed as missing.
  const Case cases[] = {
      {"wildcard databases, ALL PRIVILEGES",
       {stream[0], {Side::kPrimary, "SELECT", "`%`.*"}, {Side::kSecondary, "ALL PRIVILEGES", "`velm%`.*"},
        {Side::kSecondary, "ALL PRIVILEGES", "`sho_`.*"}},
       {},
       ""},
      {"a default role",
       stream,
       {{Side::kPrimary, "CREATE ROLE sync_role; GRANT SELECT ON velmora.* TO sync_role; GRANT SELECT ON shop.* TO "
                         "sync_role; GRANT sync_role TO sync@'%'; SET DEFAULT ROLE sync_role FOR sync@'%';"},
        {Side::kSecondary, "CREATE ROLE sync_role; GRANT ALL ON *.* TO sync_role; GRANT sync_role TO sync@'%'; "
                           "SET DEFAULT ROLE sync_role FOR sync@'%';"}},
       ""},
      {"a role that is not the default",
       {stream[0], {Side::kSecondary, "ALL", "*.*"}},
       {{Side::kPrimary, "CREATE ROLE sync_role; GRANT SELECT ON *.* TO sync_role; GRANT sync_role TO sync@'%';"}},
       "Account sync@% on primary MariaDB lacks SELECT on `shop`.*, SELECT on `velmora`.*"},
      // The server takes the grant that names the database, not the pattern.
      {"a named database before a pattern",
       {stream[0], {Side::kPrimary, "SELECT", "*.*"}, {Side::kSecondary, "ALL", "`velm%`.*"},
        {Side::kSecondary, "SELECT", "`velmora`.*"}, {Side::kSecondary, "ALL", "`shop`.*"}},
       {},
       "Account sync@% on secondary MariaDB lacks INSERT on `velmora`.*, DELETE on `velmora`.*, CREATE on "
       "`velmora`.*, DROP on `velmora`.*, ALTER on `velmora`.*, INDEX on `velmora`.*, UPDATE on `velmora`.*"},
      // A table the account holds nothing on is missing from the listing.
      {"grants on tables and columns",
       {stream[0], {Side::kPrimary, "SELECT", "`velmora`.*"}, {Side::kPrimary, "SELECT", "shop.orders"},
        {Side::kPrimary, "SELECT (line)", "shop.log"}, {Side::kSecondary, "ALL", "*.*"}},
       {},
       "Account sync@% on primary MariaDB lacks SELECT on `shop`.*"},
      {"an escaped _ in a pattern",
       {stream[0], {Side::kPrimary, "SELECT", "*.*"}, {Side::kSecondary, "ALL", "`velmora`.*"},
        {Side::kSecondary, "ALL", "`sho\\_`.*"}},
       {},
       "Account sync@% on secondary MariaDB lacks SELECT on `shop`.*, INSERT on `shop`.*, DELETE on `shop`.*, CREATE "
       "on `shop`.*, DROP on `shop`.*, ALTER on `shop`.*, INDEX on `shop`.*"},
      // Only the listed databases are copied and streamed; velmora keeps the position alone.
      {"a schema list",
       {stream[0], {Side::kPrimary, "SELECT", "`shop`.*"}, {Side::kSecondary, "ALL", "`shop`.*"},
        {Side::kSecondary, "SELECT, INSERT, UPDATE, DELETE, CREATE", "`velmora`.*"}},
       {},
       "",
       {{"BINLOG_SYNC_SCHEMAS", "shop"}}},
      {"a schema list whose rows cannot be updated",
       {stream[0], {Side::kPrimary, "SELECT", "`shop`.*"},
        {Side::kSecondary, "SELECT, INSERT, DELETE, CREATE, DROP, ALTER, INDEX", "`shop`.*"},
        {Side::kSecondary, "SELECT, INSERT, UPDATE, DELETE, CREATE", "`velmora`.*"}},
       {},
       "Account sync@% on secondary MariaDB lacks UPDATE on `shop`.*",
       {{"BINLOG_SYNC_SCHEMAS", "shop"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.grants, c.setup);
    if (!c.line.empty()) {
      ExpectStartStops(c.line, c.env);
      continue;
    }
    auto proc = Launch(c.env);
    // Only an EXPECT, so that a service that did not reach streaming is still stopped before the
    // next case rebuilds the databases.
    EXPECT_TRUE(proc->WaitForLine("Started streaming from", 60s))
        << fmt::format("{}", fmt::join(proc->Messages(), "\n"));
    ASSERT_NO_FATAL_FAILURE(Stop(*proc));
  }
}

}  // namespace
