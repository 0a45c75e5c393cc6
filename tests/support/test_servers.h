#pragma once
// Real MariaDB servers for tests, started through scripts/mariadb-instance.sh
// in data folders of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sqlclient/pool.h"

namespace testsupport {

enum class Role { kPrimary, kSecondary };

class TestServer {
 public:
  // A fresh server (new data folder) named `name`, listening on 127.0.0.1:port.
  // Aborts the test program when it cannot start. `launcher` prefixes the
  // start command (one that enters a network namespace, for instance).
  static std::unique_ptr<TestServer> Start(std::string name, uint16_t port, Role role,
                                           std::vector<std::string> extraArgs = {}, std::string launcher = "");
  ~TestServer();  // stops the server and removes its data folder

  void Stop();     // clean shutdown; the data stays
  void Kill();     // SIGKILL; the data stays
  void Restart();  // start again on the same data
  // SIGSTOP / SIGCONT: the server keeps its connections open but answers
  // nothing until resumed.
  void Pause();
  void Resume();

  uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  // The server's data folder (binlog files of a primary lie there).
  std::string dataDir() const;
  sql::ConnectionSettings Settings(std::string database = "") const;
  // As root over the server's Unix socket, whatever it listens on.
  sql::ConnectionSettings SocketSettings(std::string database = "") const;
  // A pool on this server; fails the calling test on error.
  std::shared_ptr<sql::Pool> OpenPool(std::string database = "") const;
  // KILLs every client session but the caller's own (found in the process
  // list), as a lost connection would end them.
  void KillClientSessions() const;
  // Runs SQL through the command-line client over the server's socket;
  // aborts the test program on failure. Gives what it printed.
  std::string Sql(const std::string& statements) const;

 private:
  TestServer(std::string name, uint16_t port, Role role, std::vector<std::string> extraArgs, std::string launcher);
  void Launch();
  std::string name_;
  uint16_t port_;
  Role role_;
  std::vector<std::string> extraArgs_;
  std::string launcher_;
  std::string password_;
};

// Settings of the local pair that scripts/local-pair.sh starts (3306, 3307),
// with the passwords of BINLOG_SYNC_PRIMARY_PASSWORD and _SECONDARY_PASSWORD.
sql::ConnectionSettings LocalPrimarySettings();
sql::ConnectionSettings LocalSecondarySettings();

// Runs a shell command; gives its exit status.
int Shell(const std::string& command);
std::string SourceDir();
// Where the servers' data folders lie (instances/<name>/ holds each one's socket).
std::string DataRoot();

}  // namespace testsupport
