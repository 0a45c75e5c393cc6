// The binary itself against the local pair on the built-in ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "binlog_sync/apply/apply_mode.h"
#include "support/process.h"
#include "support/test_servers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceProcess;

// Runs the built service binary as a child process and judges it from outside, by its exit status
// and its log lines. The process cases start from testsupport::LocalPairEnvironment(), change
// variables where needed and pass the map to Launch; FailedStartMessages adds the checks shared by
// starts that must fail. The cases use one pair of local servers, so one that stops a server
// starts it again before it asserts on the outcome. The apply mode parser is called directly,
// without a process.
std::string Instance() { return testsupport::SourceDir() + "/scripts/mariadb-instance.sh"; }

// Asks the instance script about each server by name and takes exit status 0 as yes. The tests
// that stop a server skip when this is false, so that they do not try to stop a server the script
// did not start.
bool OwnLocalPair() {
  return testsupport::Shell(Instance() + " running local-primary") == 0 &&
         testsupport::Shell(Instance() + " running local-secondary") == 0;
}

// ASSERT_EQ needs a void function and leaves only this helper: a failed start is recorded, but the
// calling test goes on.
void StartLocal(const char* name, int port, const char* role) {
  ASSERT_EQ(testsupport::Shell(Instance() + " start " + name + " " + std::to_string(port) + " " + role + " >/dev/null"),
            0);
}

// Gives each test a work directory and the means to start the binary in it. Processes are locals
// of the test body, so they are destroyed before TearDown removes the directory.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs side by side apart, and the test name keeps the tests of one run
    // apart.
    workDir_ = std::filesystem::temp_directory_path() /
               ("binlog-sync-main-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(workDir_);
  }
  void TearDown() override { std::filesystem::remove_all(workDir_); }

  // Values are optional so that a case can hand over nullopt for a variable, as the missing
  // password case does, and not just a text.
  std::unique_ptr<ServiceProcess> Launch(std::map<std::string, std::optional<std::string>> env) {
    return std::make_unique<ServiceProcess>(BINLOG_SYNC_BINARY, workDir_.string(), env);
  }

  // Runs the binary with `env` and expects a start-up failure: exit 1 with
  // an ERROR line last. Gives the messages logged.
  std::vector<std::string> FailedStartMessages(std::map<std::string, std::optional<std::string>> env) {
    auto proc = Launch(std::move(env));
    auto status = proc->WaitExit(20s);
    EXPECT_TRUE(status.has_value());
    // A process that has not ended within 20 s gives nullopt; -1 stands in for it, so this line
    // reports a mismatch and does not throw.
    EXPECT_EQ(status.value_or(-1), 1);
    auto lines = proc->Lines();
    EXPECT_FALSE(lines.empty());
    // EXPECT_FALSE above does not leave the function, and ASSERT cannot be used in one that
    // returns a value, so back() needs its own guard against an empty log.
    if (!lines.empty()) {
      EXPECT_EQ(testsupport::LevelOf(lines.back()), "ERROR");
    }
    return proc->Messages();
  }

  // Opens a pool for one call. An ASSERT that fails here ends the helper only, so the caller goes
  // on with a failure already recorded.
  static void Exec(const sql::ConnectionSettings& settings, const std::string& statement) {
    auto pool = sql::Pool::Open(settings);
    ASSERT_TRUE(pool.ok());
    auto r = pool.value()->Execute(statement);
    ASSERT_TRUE(r.ok()) << r.error().message();
    pool.value()->Close();
  }

  std::filesystem::path workDir_;
};

TEST_F(BinaryTest, MissingPasswordVariableIsFatal) {
  for (const char* variable : {"BINLOG_SYNC_PRIMARY_PASSWORD", "BINLOG_SYNC_SECONDARY_PASSWORD"}) {
    // A new environment for each pass leaves the other password set, so the last message can only
    // be about the variable taken out.
    auto env = testsupport::LocalPairEnvironment();
    env[variable] = std::nullopt;
    auto messages = FailedStartMessages(env);
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find(variable), std::string::npos);
  }
}

// A mode or connection variable with a bad value stops the start before either server is touched.
TEST_F(BinaryTest, BadSettingIsFatalBeforeConnecting) {
  struct Case {
    const char* variable;
    const char* allowed;  // as the message names them
    std::vector<const char*> values;
  };
  // The values sit just outside what is allowed: 65536 is one past the top port, "bulk " has a
  // trailing space, "1.5" is not whole, "shop,shop" repeats a name. Each value costs one start of
  // the binary.
  const Case cases[] = {
      {"BINLOG_SYNC_COPY", "\"row\" or \"bulk\"", {"", "Bulk", "rows", "bulk ", "fast"}},
      {"BINLOG_SYNC_APPLY", "\"row\" or \"transaction\"", {"", "Transaction", "rows", "grouped"}},
      {"BINLOG_SYNC_PRIMARY_PORT", "a number from 1 to 65535", {"0", "65536", "port"}},
      {"BINLOG_SYNC_SECONDARY_HOST", "a host name, an IP address or a socket path beginning with \"/\"", {""}},
      {"BINLOG_SYNC_SERVER_ID", "a number from 1 to 4294967295", {"0"}},
      {"BINLOG_SYNC_NAME", "1 to 64 of the characters A-Z a-z 0-9 _ . -, without \"..\" and not beginning with \".\"",
       {"../x", "a/b"}},
      {"BINLOG_SYNC_SECONDARY_TLS", "\"off\", \"required\", \"verify-ca\" or \"verify-identity\"", {"yes"}},
      {"BINLOG_SYNC_SCHEMAS",
       "a comma list of database names of 1 to 64 characters, none repeated and none a system schema",
       {"", "velmora,,shop", "velmora,sys", "shop,shop"}},
      {"BINLOG_SYNC_METRICS_ADDR",
       "HOST:PORT with an IP address or host name and a port from 1 to 65535 (0.0.0.0 for every interface)",
       {"", ":9560", "127.0.0.1", "127.0.0.1:http"}},
      {"BINLOG_SYNC_MAX_LAG_S", "a number from 1 to 4294967295", {"0", "1.5"}},
  };
  for (const Case& c : cases) {
    for (const char* value : c.values) {
      SCOPED_TRACE(std::string(c.variable) + "=" + value);
      auto env = testsupport::LocalPairEnvironment();
      env[c.variable] = value;
      auto messages = FailedStartMessages(env);
      ASSERT_FALSE(messages.empty());
      // The whole text is compared. For port 65536 it reads: Environment variable
      // BINLOG_SYNC_PRIMARY_PORT must be a number from 1 to 65535, not "65536".
      EXPECT_EQ(messages.back(), std::string("Environment variable ") + c.variable + " must be " + c.allowed +
                                     ", not \"" + value + "\"");
      // The service logs "Connected to primary MariaDB" once the primary has answered, so no such
      // line may come before a refusal of the settings.
      for (const auto& m : messages) EXPECT_EQ(m.find("Connected to"), std::string::npos) << m;
    }
  }
}

// An address the endpoint cannot listen on stops the start too, before either server is touched.
TEST_F(BinaryTest, MetricsAddressNotListenableIsFatal) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname below reads back which it
  // was. The socket stays open through the loop, so the port is in use for every start.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  // Two different reasons to fail: a port already taken on an address the host has, and an address
  // from the block reserved for documentation, which a host does not normally have.
  for (const std::string& address : {inUse, std::string("192.0.2.1:9560")}) {
    SCOPED_TRACE(address);
    auto env = testsupport::LocalPairEnvironment();
    env["BINLOG_SYNC_METRICS_ADDR"] = address;
    auto messages = FailedStartMessages(env);
    ASSERT_FALSE(messages.empty());
    // Compares the beginning only, because the text after the last colon is the reason and differs
    // between the two addresses.
    EXPECT_EQ(messages.back().rfind("Environment variable BINLOG_SYNC_METRICS_ADDR: cannot listen on " + address + ": ", 0),
              0u)
        << messages.back();
    for (const auto& m : messages) EXPECT_EQ(m.find("Connected to"), std::string::npos) << m;
  }
  ::close(taken);
}

// A nullopt input is the unset variable and gives kRow; a nullopt result marks a value that must
// be refused. Matching is exact, so a capital, a leading space or a plural is refused.
TEST(ApplyMode, ParsedFromTheVariable) {
  using binlog_sync::ApplyMode;
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<ApplyMode>>> cases = {
      {std::nullopt, ApplyMode::kRow}, {"row", ApplyMode::kRow},  {"transaction", ApplyMode::kTransaction},
      {"", std::nullopt},              {"Row", std::nullopt},     {"transactions", std::nullopt},
      {" row", std::nullopt},          {"grouped", std::nullopt},
  };
  for (const auto& [value, mode] : cases) {
    auto parsed = binlog_sync::ParseApplyMode(value);
    // "(unset)" can show up in failure output only: the unset row expects a mode and so does not
    // reach the error text compared below.
    const std::string shown = value ? std::string(*value) : "(unset)";
    // ASSERT, because the lines below take value() or error() and need the result to be in the
    // matching state.
    ASSERT_EQ(parsed.ok(), mode.has_value()) << shown;
    if (mode) {
      EXPECT_EQ(parsed.value(), *mode) << shown;
    } else {
      EXPECT_EQ(parsed.error().message(),
                "Environment variable BINLOG_SYNC_APPLY must be \"row\" or \"transaction\", not \"" + shown + "\"");
    }
  }
}

// Sockets for both servers, another position database, server id and name:
// each setting reaches what it names.
TEST_F(BinaryTest, ConnectionSettingsAreUsed) {
  const std::string root = testsupport::DataRoot() + "/instances/";
  auto primary = sql::Pool::Open(testsupport::LocalPrimarySettings());
  ASSERT_TRUE(primary.ok());
  // Begins a new binlog file, so the position read next lies in a file just opened.
  ASSERT_TRUE((*primary)->Execute("FLUSH BINARY LOGS").ok());
  std::string file, offset, doDb, ignoreDb;
  // QueryRow gives an error or nothing, so false means success. The row has four columns, of which
  // only the file and the offset are used.
  ASSERT_FALSE((*primary)->QueryRow("SHOW MASTER STATUS", {}, {file, offset, doDb, ignoreDb}));
  auto secondary = testsupport::LocalSecondarySettings();
  // velmora keeps a table, so that the start sees a secondary that needs no copy.
  const std::string table = "binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT)";
  Exec(secondary, "CREATE TABLE IF NOT EXISTS velmora." + table);
  Exec(secondary, "CREATE DATABASE IF NOT EXISTS sync_meta");
  Exec(secondary, "CREATE TABLE sync_meta." + table);
  // Saves the primary's current end as row 1 of the other database. The start line checked below
  // must repeat this very file and offset, which shows that the position was read from sync_meta.
  Exec(secondary, "REPLACE INTO sync_meta.binlog_position (id, log_file, log_pos) VALUES (1, '" + file + "', " +
                      offset + ")");
  auto env = testsupport::LocalPairEnvironment();
  // A host beginning with "/" is taken as a socket path.
  env["BINLOG_SYNC_PRIMARY_HOST"] = root + "local-primary/mariadbd.sock";
  env["BINLOG_SYNC_SECONDARY_HOST"] = root + "local-secondary/mariadbd.sock";
  env["BINLOG_SYNC_SECONDARY_DATABASE"] = "sync_meta";
  env["BINLOG_SYNC_SERVER_ID"] = "4242";
  env["BINLOG_SYNC_NAME"] = "east-1";
  auto proc = Launch(env);
  // Kept in a variable and asserted only after the clean-up, so that a start that fails still gets
  // its process stopped and sync_meta dropped.
  const bool streaming = proc->WaitForLine("Started streaming from", 60s);
  std::string dumpHost;
  // Asked while the service runs, since the primary lists a dump connection only as long as it is
  // open.
  auto dump = (*primary)->QueryRow("SELECT HOST FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'",
                                   {}, {dumpHost});
  int64_t registered = 0;
  if (!dump) {
    auto hosts = (*primary)->Query("SHOW SLAVE HOSTS");
    ASSERT_TRUE(hosts.ok());
    while (hosts->Next()) {
      std::string id, host, port, master;
      ASSERT_FALSE(hosts->Scan({id, host, port, master}));
      // Counts the replicas registered under the id given in the environment; exactly one is
      // expected below.
      registered += id == "4242";
    }
  }
  proc->Signal(SIGTERM);
  ASSERT_TRUE(proc->WaitExit(15s).has_value());
  Exec(secondary, "DROP DATABASE sync_meta");
  ASSERT_TRUE(streaming);
  ASSERT_FALSE(dump) << dump->message();
  EXPECT_EQ(dumpHost, "localhost");  // a TCP client shows as address:port
  EXPECT_EQ(registered, 1);
  auto msgs = proc->Messages();
  auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  EXPECT_TRUE(has("Settings: primary root@" + root + "local-primary/mariadbd.sock (TLS off), secondary root@" + root +
                  "local-secondary/mariadbd.sock (TLS off) database sync_meta, server id 4242, name east-1"));
  // The primary tells the GTID state of a position saved without one; a
  // fresh primary has none.
  const std::string started = "[east-1] Started streaming from " + file + ":" + offset;
  // A bare prefix test would be too weak: with offset 342, a line ending in 3421 would pass. So
  // the line must either end at the offset or go on with the GTID text.
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) {
    return m == started || m.rfind(started + " (GTID 0-", 0) == 0;
  })) << started;
  EXPECT_TRUE(has("[east-1] Shutting down..."));
}

TEST_F(BinaryTest, PasswordNeverLogged) {
  auto env = testsupport::LocalPairEnvironment();
  // Only the primary's password is wrong, so the start ends at the first server it pings.
  env["BINLOG_SYNC_PRIMARY_PASSWORD"] = "wrong-secret-Zq9";
  auto proc = Launch(env);
  ASSERT_TRUE(proc->WaitExit(20s).has_value());
  auto lines = proc->Lines();
  ASSERT_FALSE(lines.empty());
  // Shows that the password was really used and refused; without this the search below could pass
  // on a run that never got so far.
  EXPECT_NE(testsupport::MessageOf(lines.back()).find("Failed to ping primary MariaDB: "), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("wrong-secret-Zq9"), std::string::npos) << l;
}

TEST_F(BinaryTest, PrimaryDownFailsBeforeTheSecondary) {
  if (!OwnLocalPair()) GTEST_SKIP() << "the local pair is not this project's own";
  ASSERT_EQ(testsupport::Shell(Instance() + " stop local-primary"), 0);
  auto proc = Launch(testsupport::LocalPairEnvironment());
  auto status = proc->WaitExit(30s);
  // Started again before the first check on the outcome, because an ASSERT that fails would leave
  // the primary down for the tests that follow.
  StartLocal("local-primary", 3306, "primary");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = proc->Lines();
  // Exactly two lines, the settings and the error: a word about the secondary would make a third.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(testsupport::MessageOf(lines[0]).rfind("Settings: ", 0), 0u);
  EXPECT_EQ(testsupport::LevelOf(lines[1]), "ERROR");
  EXPECT_EQ(testsupport::MessageOf(lines[1]).rfind("Failed to ping primary MariaDB: ", 0), 0u);
}

TEST_F(BinaryTest, SecondaryDown) {
  if (!OwnLocalPair()) GTEST_SKIP() << "the local pair is not this project's own";
  ASSERT_EQ(testsupport::Shell(Instance() + " stop local-secondary"), 0);
  auto proc = Launch(testsupport::LocalPairEnvironment());
  auto status = proc->WaitExit(30s);
  // As with the primary, the restart comes before any check that could end the test.
  StartLocal("local-secondary", 3307, "secondary");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto msgs = proc->Messages();
  // The three lines give the order of the start: settings, then the primary answering, then the
  // secondary failing.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].rfind("Settings: ", 0), 0u);
  EXPECT_EQ(msgs[1], "Connected to primary MariaDB");
  EXPECT_EQ(msgs[2].rfind("Failed to ping secondary MariaDB: ", 0), 0u);
}

TEST_F(BinaryTest, SigtermWhileStreamingStopsInOrder) {
  auto proc = Launch(testsupport::LocalPairEnvironment());
  // Without this wait the signal could arrive during the start, and the test would not exercise a
  // stop from streaming.
  ASSERT_TRUE(proc->WaitForLine("Started streaming from", 60s));
  proc->Signal(SIGTERM);
  auto status = proc->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  auto msgs = proc->Messages();
  auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
  EXPECT_TRUE(has("Received terminated, shutting down..."));
  EXPECT_TRUE(has("[mariadb-primary] Shutting down..."));
  ASSERT_FALSE(msgs.empty());
  // Being last, this line shows that nothing is logged after the service reports itself stopped.
  EXPECT_EQ(msgs.back(), "Service stopped.");
}

TEST_F(BinaryTest, SecondSigintWhileStoppingDoesNotEndTheProcess) {
  auto proc = Launch(testsupport::LocalPairEnvironment());
  ASSERT_TRUE(proc->WaitForLine("Started streaming from", 60s));
  proc->Signal(SIGINT);
  // The line proves that the first signal was taken, so the next one is a second signal and not
  // one merged with the first while both were pending.
  ASSERT_TRUE(proc->WaitForLine("Received interrupt, shutting down...", 10s));
  proc->Signal(SIGINT);
  auto status = proc->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(proc->Messages().back(), "Service stopped.");
}

TEST_F(BinaryTest, ServiceErrorLeavesTheProcessIdleUntilASignal) {
  auto secondary = testsupport::LocalSecondarySettings();
  // A position table whose columns cannot be read makes the start fail.
  Exec(secondary,
       "DROP TABLE IF EXISTS binlog_position_saved; CREATE TABLE IF NOT EXISTS binlog_position (id INT PRIMARY KEY, "
       "log_file VARCHAR(255), log_pos BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE "
       "CURRENT_TIMESTAMP); RENAME TABLE binlog_position TO binlog_position_saved");
  Exec(secondary, "CREATE TABLE binlog_position (id INT PRIMARY KEY, other INT)");
  auto proc = Launch(testsupport::LocalPairEnvironment());
  // The result is held until the real table is back under its name on the next line; asserting
  // here could leave the secondary with the broken one.
  bool failed = proc->WaitForLine("Service error: ", 30s);
  Exec(secondary, "DROP TABLE binlog_position; RENAME TABLE binlog_position_saved TO binlog_position");
  ASSERT_TRUE(failed);
  // Gives the process time to end if the error were going to end it, so that finding it running
  // means something.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(proc->running());
  proc->Signal(SIGTERM);
  auto status = proc->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  // The exit status is 0 although the service failed, since the signal ended the process; the
  // failed starts above exit with 1.
  EXPECT_EQ(*status, 0);
  auto msgs = proc->Messages();
  EXPECT_EQ(msgs.back(), "Service stopped.");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Received terminated, shutting down..."), msgs.end());
}

}  // namespace
