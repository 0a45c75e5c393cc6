/*
 * Runs MariaDB instances for tests by handing shell commands to the instance script and the
 * mariadb client, and opens sql::Pool connections to them. Start clears what an earlier run left
 * under the name, launches the server and then fetches its password, which every later connection
 * needs. Socket, pid file and data folder are found from DataRoot and the server's name, so
 * servers alive together need different names. A failed launch, pause, resume or SQL statement
 * ends the whole process through Abort.
 */
#include "support/test_servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {
std::string DataRoot() {
  const char* d = std::getenv("BINLOG_SYNC_DATA_DIR");
  return d ? d : SourceDir() + "/.local";
}

namespace {

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string Script() { return SourceDir() + "/scripts/mariadb-instance.sh"; }

// Sets status to what pclose gives, or to -1 when the pipe cannot be opened; callers only compare
// it with zero. Only standard output is collected, so a command that wants its errors in the
// result adds 2>&1, as Sql does.
std::string Capture(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// std::abort runs no destructors, so servers already started stay up until a later Start under the
// same name destroys them.
[[noreturn]] void Abort(const std::string& what) {
  fprintf(stderr, "test server: %s\n", what.c_str());
  std::abort();
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string SourceDir() { return BINLOG_SYNC_SOURCE_DIR; }

// Passes on the value of std::system unchanged. On Linux that is a wait status, where exit code 1
// reads as 256, so compare it with zero only.
int Shell(const std::string& command) { return std::system(command.c_str()); }

TestServer::TestServer(std::string name, uint16_t port, Role role, std::vector<std::string> extraArgs,
                       std::string launcher)
    : name_(std::move(name)),
      port_(port),
      role_(role),
      extraArgs_(std::move(extraArgs)),
      launcher_(std::move(launcher)) {}

std::unique_ptr<TestServer> TestServer::Start(std::string name, uint16_t port, Role role,
                                              std::vector<std::string> extraArgs, std::string launcher) {
  std::unique_ptr<TestServer> s(
      new TestServer(std::move(name), port, role, std::move(extraArgs), std::move(launcher)));
  // The result is ignored because there is often no earlier instance to destroy.
  Shell(Script() + " destroy " + ShellQuote(s->name_) + " >/dev/null 2>&1");
  s->Launch();
  int status = 0;
  s->password_ = Capture(Script() + " password " + ShellQuote(s->name_), &status);
  if (status != 0) Abort("no password for " + s->name_);
  return s;
}

// Shared by Start and Restart, so a restart repeats the port, role, extra arguments and launcher
// of the first start.
void TestServer::Launch() {
  std::string cmd = Script() + " start " + ShellQuote(name_) + " " + std::to_string(port_) + " " +
                    (role_ == Role::kPrimary ? "primary" : "secondary");
  std::string env;
  if (!extraArgs_.empty()) {
    std::string joined;
    // The arguments become one quoted value: --a=1 and --b=2 give MARIADB_EXTRA_ARGS='--a=1
    // --b=2'.
    for (auto& a : extraArgs_) joined += (joined.empty() ? "" : " ") + a;
    env = "MARIADB_EXTRA_ARGS=" + ShellQuote(joined) + " ";
  }
  // The assignment stands before the launcher, which passes it on to the script through the
  // environment. Standard error is left open so that the reason for a failed start shows in the
  // test output.
  if (Shell(env + launcher_ + cmd + " >/dev/null") != 0) Abort("cannot start " + name_);
}

TestServer::~TestServer() { Shell(Script() + " destroy " + ShellQuote(name_) + " >/dev/null 2>&1"); }

std::string TestServer::dataDir() const { return DataRoot() + "/instances/" + name_ + "/data"; }

void TestServer::Stop() { Shell(Script() + " stop " + ShellQuote(name_)); }
void TestServer::Kill() { Shell(Script() + " stop " + ShellQuote(name_) + " --kill"); }
void TestServer::Restart() { Launch(); }

void TestServer::Pause() {
  // The shell reads the pid file when the command runs, so this still finds the right process
  // after a Restart.
  if (Shell("kill -STOP \"$(cat " + ShellQuote(DataRoot() + "/instances/" + name_ + "/mariadbd.pid") + ")\"") != 0)
    Abort("cannot pause " + name_);
}
void TestServer::Resume() {
  if (Shell("kill -CONT \"$(cat " + ShellQuote(DataRoot() + "/instances/" + name_ + "/mariadbd.pid") + ")\"") != 0)
    Abort("cannot resume " + name_);
}

sql::ConnectionSettings TestServer::Settings(std::string database) const {
  sql::ConnectionSettings s;
  s.host = "127.0.0.1";
  s.port = port_;
  s.user = "root";
  s.password = password_;
  s.database = std::move(database);
  return s;
}

sql::ConnectionSettings TestServer::SocketSettings(std::string database) const {
  sql::ConnectionSettings s = Settings(std::move(database));
  // The socket's path takes the place of the address; the user and password stay those of
  // Settings.
  s.host = DataRoot() + "/instances/" + name_ + "/mariadbd.sock";
  return s;
}

std::shared_ptr<sql::Pool> TestServer::OpenPool(std::string database) const {
  auto pool = sql::Pool::Open(Settings(std::move(database)));
  if (!pool.ok()) Abort("open pool: " + pool.error().message());
  return pool.value();
}

void TestServer::KillClientSessions() const {
  auto pool = OpenPool();
  auto session = pool->Acquire();
  if (!session.ok()) Abort("kill sessions: " + session.error().message());
  std::vector<int64_t> ids;
  {
    // Leaving out CONNECTION_ID() keeps the loop below from killing the session it runs on. Daemon
    // and system user entries are the server's own threads, not clients.
    auto rows = session->Query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND COMMAND <> 'Daemon' AND "
        "USER <> 'system user'");
    if (!rows.ok()) Abort("kill sessions: " + rows.error().message());
    while (rows->Next()) {
      int64_t id = 0;
      if (auto st = rows->Scan({id})) Abort("kill sessions: " + st->message());
      ids.push_back(id);
    }
  }
  // A session may end by itself meanwhile.
  for (int64_t id : ids) (void)session->Execute("KILL " + std::to_string(id));
}

std::string TestServer::Sql(const std::string& statements) const {
  std::string sock = DataRoot() + "/instances/" + name_ + "/mariadbd.sock";
  // MYSQL_PWD keeps the password out of the client's arguments. -N drops the column names and -B
  // separates columns by tabs, the format SavePositionAtPrimaryEnd splits. With 2>&1 the client's
  // error text ends up in the Abort message.
  std::string cmd = "MYSQL_PWD=" + ShellQuote(password_) + " mariadb --no-defaults -uroot -N -B --socket=" +
                    ShellQuote(sock) + " -e " + ShellQuote(statements) + " 2>&1";
  int status = 0;
  std::string out = Capture(cmd, &status);
  if (status != 0) Abort("sql failed on " + name_ + ": " + out);
  return out;
}

sql::ConnectionSettings LocalPrimarySettings() {
  sql::ConnectionSettings s;
  s.port = 3306;
  // An unset variable gives an empty password rather than an error.
  s.password = EnvOrEmpty("BINLOG_SYNC_PRIMARY_PASSWORD");
  return s;
}

sql::ConnectionSettings LocalSecondarySettings() {
  sql::ConnectionSettings s;
  s.port = 3307;
  s.password = EnvOrEmpty("BINLOG_SYNC_SECONDARY_PASSWORD");
  s.database = "velmora";
  return s;
}

}  // namespace testsupport
