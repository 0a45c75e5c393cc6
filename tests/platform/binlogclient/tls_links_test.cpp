// Both links to a server, the SQL pool and the binlog stream, in each TLS
// mode against a server with a good certificate, one without TLS, one whose
// certificate comes from another CA and one whose certificate names another
// host (ports 3480-3483).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/sqlclient/pool.h"
#include "binlog_client_support.h"

namespace {

using platform::TlsMode;
using testsupport::Role;
using testsupport::TestServer;

// The process id in the path keeps two runs of this binary at the same time from overwriting or
// deleting each other's certificates.
std::string CertDir() { return "/tmp/binlog-sync-tls-links-" + std::to_string(getpid()); }

// The CA file is the same for each server; only the certificate and key pair changes, so "good"
// yields good.pem and good.key beside the shared ca.pem.
std::vector<std::string> TlsArgs(const std::string& cert) {
  return {"--ssl-ca=" + CertDir() + "/ca.pem", "--ssl-cert=" + CertDir() + "/" + cert + ".pem",
          "--ssl-key=" + CertDir() + "/" + cert + ".key"};
}

class TlsServers : public testing::Environment {
 public:
  void SetUp() override {
    // The certificates have to exist before the first server starts, because TlsArgs passes their
    // paths on the command line. A failure here returns at once and leaves the map empty.
    ASSERT_EQ(testsupport::Shell(testsupport::SourceDir() + "/tests/support/make-test-certs.sh " + CertDir()), 0);
    servers["good"] = TestServer::Start("tls-good", 3480, Role::kPrimary, TlsArgs("good"));
    servers["no TLS"] = TestServer::Start("tls-none", 3481, Role::kPrimary, {"--skip-ssl"});
    servers["other CA"] = TestServer::Start("tls-other-ca", 3482, Role::kPrimary, TlsArgs("other-ca"));
    servers["other name"] = TestServer::Start("tls-other-name", 3483, Role::kPrimary, TlsArgs("other-name"));
  }
  void TearDown() override {
    // Dropping the map entries releases the servers first, and only then is the directory with
    // their keys removed.
    servers.clear();
    testsupport::Shell("rm -rf " + CertDir());
  }
  // The keys are the names the test cases look up with at(), which throws on a name that is not
  // here.
  std::map<std::string, std::unique_ptr<TestServer>> servers;
};

// GoogleTest owns and deletes the environment; this pointer is only the test's way to the servers.
TlsServers* env = static_cast<TlsServers*>(testing::AddGlobalTestEnvironment(new TlsServers));

// The CA is set only in the two verifying modes. With kRequired there is nothing to check a
// certificate against, which is why the cases expect that mode to connect to "other CA".
platform::TlsSettings Tls(TlsMode mode) {
  platform::TlsSettings tls;
  tls.mode = mode;
  if (mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyIdentity) tls.ca = CertDir() + "/ca.pem";
  return tls;
}

// The pool's link: an error, or the cipher the server reports (empty in clear text).
platform::Result<std::string> PoolCipher(const TestServer& server, TlsMode mode) {
  sql::ConnectionSettings s = server.Settings();
  s.tls = Tls(mode);
  auto pool = sql::Pool::Open(s);
  if (!pool) return pool.error();
  std::string name, cipher;
  // The status row has two columns, the variable's name and its value, so the name needs a
  // destination too although it is not used.
  auto err = (*pool)->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}, {name, cipher});
  (*pool)->Close();
  if (err) return *err;
  return cipher;
}

// The binlog link: an error, or the client's line about its TLS (empty in clear text).
platform::Result<std::string> BinlogTls(const TestServer& server, TlsMode mode) {
  auto log = std::make_shared<binlogtest::LogLines>();
  auto settings = binlogtest::SettingsFor(server, 77, log);
  settings.tls = Tls(mode);
  auto client = binlogtest::NewClient(settings);
  if (!client) return platform::Error("no client");
  auto [file, offset] = binlogtest::MasterStatus(server);
  auto stream = client->StartStreaming(file, offset);
  // Closing before the stream is checked covers both outcomes, and the log lines stay readable
  // because this function holds the log too.
  client->Close();
  if (!stream) return stream.error();
  for (const auto& line : log->Lines()) {
    if (line.find(" uses TLS") != std::string::npos) return line;
  }
  // No line about TLS gives an empty string, the same sign of clear text as in PoolCipher, so the
  // test can check both links alike.
  return std::string();
}

TEST(TlsLinks, EachModeAgainstEachServer) {
  struct Case {
    TlsMode mode;
    const char* server;
    const char* failure;  // nullptr: connects, encrypted unless off
  };
  const char* noTls = "SSL is required, but the server does not support it";
  const char* untrusted = "unable to get local issuer certificate";
  const char* wrongName = "Validation of SSL server certificate failed";
  // With TLS off only two servers are tried, since no certificate is looked at in that mode.
  const Case cases[] = {
      {TlsMode::kOff, "good", nullptr},
      {TlsMode::kOff, "no TLS", nullptr},
      {TlsMode::kRequired, "good", nullptr},
      {TlsMode::kRequired, "no TLS", noTls},
      {TlsMode::kRequired, "other CA", nullptr},
      {TlsMode::kRequired, "other name", nullptr},
      {TlsMode::kVerifyCa, "good", nullptr},
      {TlsMode::kVerifyCa, "no TLS", noTls},
      {TlsMode::kVerifyCa, "other CA", untrusted},
      {TlsMode::kVerifyCa, "other name", nullptr},
      {TlsMode::kVerifyIdentity, "good", nullptr},
      {TlsMode::kVerifyIdentity, "no TLS", noTls},
      {TlsMode::kVerifyIdentity, "other CA", untrusted},
      {TlsMode::kVerifyIdentity, "other name", wrongName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::TlsModeName(c.mode)) + " against " + c.server);
    const TestServer& server = *env->servers.at(c.server);
    // Both links have already run when the loop starts, because the list is built in full first.
    for (auto [link, result] : {std::pair{"pool", PoolCipher(server, c.mode)},
                                std::pair{"binlog", BinlogTls(server, c.mode)}}) {
      SCOPED_TRACE(link);
      if (c.failure) {
        ASSERT_FALSE(result.ok()) << *result;
        EXPECT_NE(result.error().message().find(c.failure), std::string::npos) << result.error().message();
      } else {
        ASSERT_TRUE(result.ok()) << result.error().message();
        // An empty text must go with kOff and a filled one with the other modes, so a silent fall
        // back to clear text fails here.
        EXPECT_EQ(result->empty(), c.mode == TlsMode::kOff) << *result;
      }
    }
  }
}

}  // namespace
