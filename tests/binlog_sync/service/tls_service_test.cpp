// The binary between hosts that are really apart: a primary on 127.0.0.2 and
// a secondary on 127.0.0.3, on the ports the local pair holds on 127.0.0.1
// (where the service's account does not exist), with accounts that need TLS
// (the primary's a client certificate); both links and the binlog stream in
// verify-identity mode.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/process.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Role;
using testsupport::ServiceProcess;
using testsupport::TestServer;

constexpr const char* kPassword = "tls-Secret-7q";

// The process id keeps the certificates of concurrent runs apart.
std::string CertDir() { return "/tmp/binlog-sync-tls-service-" + std::to_string(getpid()); }
std::string Cert(const std::string& file) { return CertDir() + "/" + file; }

// Both servers present the same certificate, so it has to pass the identity check at either
// address.
std::vector<std::string> ServerArgs(const std::string& address) {
  return {"--bind-address=" + address, "--ssl-ca=" + Cert("ca.pem"), "--ssl-cert=" + Cert("good.pem"),
          "--ssl-key=" + Cert("good.key")};
}

// Starts both servers once for the whole test program. The certificates have to exist before the
// servers start, because the server arguments point at them. Tests share the data, so rows written
// by one test remain for the next.
class ApartServers : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(testsupport::Shell(testsupport::SourceDir() + "/tests/support/make-test-certs.sh " + CertDir()), 0);
    primary = TestServer::Start("apart-primary", 3306, Role::kPrimary, ServerArgs("127.0.0.2"));
    secondary = TestServer::Start("apart-secondary", 3307, Role::kSecondary, ServerArgs("127.0.0.3"));
    const std::string table = "CREATE TABLE velmora.items (id INT PRIMARY KEY, name VARCHAR(20));";
    // The account is created with binary logging off, so it does not enter the stream and reach
    // the secondary, which has its own account with a different TLS requirement. Logging is back
    // on before the table and its two rows are written.
    primary->Sql("SET sql_log_bin = 0; CREATE USER sync@'%' IDENTIFIED BY '" + std::string(kPassword) +
                 "' REQUIRE X509; GRANT ALL ON *.* TO sync@'%'; SET sql_log_bin = 1;" + table +
                 "INSERT INTO velmora.items VALUES (1, 'copied'), (2, 'copied')");
    // REQUIRE SSL asks for an encrypted link but no client certificate, which matches the
    // environment below: it sets a certificate and key for the primary only. The table is created
    // here empty, so its rows can only come from the service.
    secondary->Sql("CREATE USER sync@'%' IDENTIFIED BY '" + std::string(kPassword) +
                   "' REQUIRE SSL; GRANT ALL ON *.* TO sync@'%';" + table);
  }
  // The servers go first, since their certificate files are deleted last.
  void TearDown() override {
    primary.reset();
    secondary.reset();
    testsupport::Shell("rm -rf " + CertDir());
  }
  std::unique_ptr<TestServer> primary, secondary;
};

// Registered during static initialization, before the tests run. GoogleTest owns and deletes the
// object, so this pointer must not be deleted; the server pointers inside it stay null until SetUp
// has run.
ApartServers* servers = static_cast<ApartServers*>(testing::AddGlobalTestEnvironment(new ApartServers));

// Returns a fresh map on each call, so a test can override one variable without affecting another.
// No port is set here; the settings line expected below shows 3306 and 3307.
std::map<std::string, std::optional<std::string>> ApartEnvironment() {
  return {{"BINLOG_SYNC_PRIMARY_PASSWORD", kPassword},
          {"BINLOG_SYNC_PRIMARY_HOST", "127.0.0.2"},
          {"BINLOG_SYNC_PRIMARY_USER", "sync"},
          {"BINLOG_SYNC_PRIMARY_TLS", "verify-identity"},
          {"BINLOG_SYNC_PRIMARY_TLS_CA", Cert("ca.pem")},
          {"BINLOG_SYNC_PRIMARY_TLS_CERT", Cert("client.pem")},
          {"BINLOG_SYNC_PRIMARY_TLS_KEY", Cert("client.key")},
          {"BINLOG_SYNC_SECONDARY_PASSWORD", kPassword},
          {"BINLOG_SYNC_SECONDARY_HOST", "127.0.0.3"},
          {"BINLOG_SYNC_SECONDARY_USER", "sync"},
          {"BINLOG_SYNC_SECONDARY_TLS", "verify-identity"},
          {"BINLOG_SYNC_SECONDARY_TLS_CA", Cert("ca.pem")}};
}

// Gives each test an empty working directory and removes it afterwards, so files left by one
// service run cannot influence the next test.
class ApartHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_ = std::filesystem::temp_directory_path() / ("binlog-sync-apart-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
  }
  void TearDown() override { std::filesystem::remove_all(workDir_); }

  std::unique_ptr<ServiceProcess> Launch(const std::map<std::string, std::optional<std::string>>& env) {
    return std::make_unique<ServiceProcess>(BINLOG_SYNC_BINARY, workDir_.string(), env);
  }

  std::filesystem::path workDir_;
};

// Searching backwards from position 0 can match only at the start, so text found later in a
// message does not count.
bool HasLineStarting(const std::vector<std::string>& messages, const std::string& start) {
  for (const auto& m : messages) {
    if (m.rfind(start, 0) == 0) return true;
  }
  return false;
}

// The addresses the service's sessions on a server reached it at.
std::string SyncSessionAddresses(const TestServer& server) {
  // DISTINCT folds several sessions into one address, and the comparison turns their number into 1
  // or 0. Without a session the result is NULL and 0, which cannot equal the expected text.
  return server.Sql(
      "SELECT GROUP_CONCAT(DISTINCT @@bind_address), COUNT(*) > 0 FROM information_schema.PROCESSLIST "
      "WHERE USER = 'sync'");
}

TEST_F(ApartHosts, CopiesAndStreamsWithBothLinksVerified) {
  auto proc = Launch(ApartEnvironment());
  // Rows 3 and 4 are inserted only once streaming has started, so they arrive through the binlog
  // and not with the initial copy.
  ASSERT_TRUE(proc->WaitForLine("Started streaming from", 60s));
  servers->primary->Sql("INSERT INTO velmora.items VALUES (3, 'streamed'), (4, 'streamed')");
  // Kept in a variable and checked after shutdown, so a timeout here still lets the service be
  // stopped and its log examined.
  const bool arrived = testsupport::WaitUntil(
      [&] { return servers->secondary->Sql("SELECT COUNT(*) FROM velmora.items") == "4\n"; });
  // Read before the signal, while the service's sessions are still open.
  const std::string primarySessions = SyncSessionAddresses(*servers->primary);
  const std::string secondarySessions = SyncSessionAddresses(*servers->secondary);
  proc->Signal(SIGTERM);
  ASSERT_TRUE(proc->WaitExit(15s).has_value());
  EXPECT_TRUE(arrived);
  EXPECT_EQ(primarySessions, "127.0.0.2\t1\n");
  EXPECT_EQ(secondarySessions, "127.0.0.3\t1\n");
  auto msgs = proc->Messages();
  EXPECT_TRUE(HasLineStarting(msgs, "Settings: primary sync@127.0.0.2:3306 (TLS verify-identity, CA " +
                                        Cert("ca.pem") + ", client certificate " + Cert("client.pem") +
                                        "), secondary sync@127.0.0.3:3307 (TLS verify-identity, CA " +
                                        Cert("ca.pem") + ") database velmora, server id 100, name mariadb-primary"));
  // The prefix stops after "TLSv1." so that any 1.x minor version matches.
  EXPECT_TRUE(HasLineStarting(msgs, "TLS with primary MariaDB: TLSv1."));
  EXPECT_TRUE(HasLineStarting(msgs, "TLS with secondary MariaDB: TLSv1."));
  EXPECT_TRUE(HasLineStarting(msgs, "binlog link to 127.0.0.2:3306 uses TLSv1."));
  EXPECT_EQ(servers->secondary->Sql("SELECT GROUP_CONCAT(name ORDER BY id) FROM velmora.items"),
            "copied,copied,streamed,streamed\n");
}

// A link whose server cannot meet the mode stops the start, naming the link and the mode.
TEST_F(ApartHosts, UnmetModeStopsTheStart) {
  struct Case {
    const char* variable;
    std::string value;
    std::string line;  // the last line's start
    const char* reason;
  };
  // Each case replaces one CA and leaves the other link valid, so the last line must name the link
  // that was changed.
  const Case cases[] = {
      {"BINLOG_SYNC_PRIMARY_TLS_CA", Cert("untrusted-ca.pem"),
       "Failed to ping primary MariaDB (TLS verify-identity): ", "self-signed certificate in certificate chain"},
      {"BINLOG_SYNC_SECONDARY_TLS_CA", Cert("untrusted-ca.pem"),
       "Failed to ping secondary MariaDB (TLS verify-identity): ", "self-signed certificate in certificate chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    auto env = ApartEnvironment();
    env[c.variable] = c.value;
    auto proc = Launch(env);
    // No signal is sent: the service has to give up by itself, with exit status 1, within the 30
    // s.
    auto status = proc->WaitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto msgs = proc->Messages();
    // Has to be fatal, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind(c.line, 0), 0u) << msgs.back();
    EXPECT_NE(msgs.back().find(c.reason), std::string::npos) << msgs.back();
  }
}

}  // namespace
