// Process entry: logger, signals, the two pools, the service task, the
// orderly stop.

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "binlog_sync/copy_mode.h"
#include "binlog_sync/logging.h"
#include "binlog_sync/service.h"
#include "binlog_sync/signals.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {
namespace {

constexpr int kMaxOpenConnections = 25;
constexpr int kMaxIdleConnections = 5;
constexpr int64_t kBatchSize = 1000;
constexpr const char* kPrimaryPasswordVariable = "BINLOG_SYNC_PRIMARY_PASSWORD";
constexpr const char* kSecondaryPasswordVariable = "BINLOG_SYNC_SECONDARY_PASSWORD";

// A null result must stop here, since building a std::string from a null pointer is undefined; the
// code relies on Fatalf not returning. A variable that is set but empty passes as an empty
// password.
std::string RequiredPassword(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) Fatalf("Environment variable {} is not set", variable);
  return value;
}

// Both pools exchange temporal values in UTC, so that a TIMESTAMP keeps its
// instant whatever zone this process or the servers run in.
const std::vector<std::string>& SessionStatements() {
  static const std::vector<std::string> statements{"SET time_zone = '+00:00'"};
  return statements;
}

sql::ConnectionSettings PrimarySettings(std::string password) {
  sql::ConnectionSettings s;
  s.host = "127.0.0.1";
  s.port = 3306;
  s.user = "root";
  s.password = std::move(password);
  s.multiStatements = true;
  s.sessionStatements = SessionStatements();
  return s;
}

// Starts from PrimarySettings, so host, user, multi-statement mode and the UTC session statement
// are shared, and a change there reaches both pools. Only the port and the default database
// differ.
sql::ConnectionSettings SecondarySettings(std::string password) {
  sql::ConnectionSettings s = PrimarySettings(std::move(password));
  s.port = 3307;
  s.database = "velmora";
  return s;
}

// Positional initialisation: the values must stay in the order of BinlogConfig's members. Host,
// port and user repeat those of PrimarySettings and have to change together with them.
BinlogConfig BuiltInBinlogConfig(std::string password) {
  return BinlogConfig{"127.0.0.1", 3306, "root", std::move(password), 100, "mariadb-primary"};
}

std::shared_ptr<sql::Pool> OpenAndPing(const sql::ConnectionSettings& settings, const char* which) {
  auto pool = sql::Pool::Open(settings);
  if (!pool.ok()) Fatalf("Failed to connect to {} MariaDB: {}", which, pool.error());
  pool.value()->SetLimits(kMaxOpenConnections, kMaxIdleConnections);
  if (auto err = pool.value()->Ping()) Fatalf("Failed to ping {} MariaDB: {}", which, *err);
  Infof("Connected to {} MariaDB", which);
  return pool.value();
}

// Runs on its own thread. An error from the service is logged and ends only this thread; Run still
// waits for its signal before it joins and closes the pools.
void RunServiceTask(std::shared_ptr<sql::Pool> primary, sql::PoolRef& secondary, BinlogConfig config,
                    ServiceContext context) {
  Infof("Starting {} binlog sync...", config.Name);
  auto service = NewBinlogSyncService(std::move(primary), secondary, std::move(config), std::move(context));
  // These schemas hold each server's own accounts and metadata, so they are kept out of the copy.
  const std::vector<std::string> excluded{"information_schema", "performance_schema", "mysql", "sys"};
  if (auto err = service->StartWithResync(kBatchSize, excluded)) Errorf("Service error: {}", *err);
}

int Run() {
  InitLogger();
  SignalHub signals;
  auto signalQueue = signals.Subscribe();

  std::string primaryPassword = RequiredPassword(kPrimaryPasswordVariable);
  std::string secondaryPassword = RequiredPassword(kSecondaryPasswordVariable);
  auto copyMode = CopyModeFromEnvironment();
  if (!copyMode) Fatalf("{}", copyMode.error());

  auto primary = OpenAndPing(PrimarySettings(primaryPassword), "primary");
  sql::ConnectionSettings secondarySettings = SecondarySettings(secondaryPassword);
  sql::PoolRef secondary(OpenAndPing(secondarySettings, "secondary"));

  ServiceContext context{.signals = &signals, .secondarySettings = secondarySettings, .copyMode = *copyMode};
  // std::thread copies its arguments, hence std::ref: the task must work on Run's own PoolRef so
  // that a pool it swaps in is the one closed at the end. The reference and the signals pointer in
  // the context stay valid because Run joins before its locals go.
  std::thread serviceTask(RunServiceTask, primary, std::ref(secondary), BuiltInBinlogConfig(primaryPassword),
                          context);

  int signal = signalQueue->Pop();
  Infof("Received {}, shutting down...", SignalName{signal});
  // The pools are closed only after the join, because the task uses both until StartWithResync
  // returns.
  serviceTask.join();
  Info("Service stopped.");

  // The secondary pool may have been replaced by a reconnect: close the current one.
  secondary.Get()->Close();
  primary->Close();
  return 0;
}

}  // namespace
}  // namespace binlog_sync

int main() { return binlog_sync::Run(); }
