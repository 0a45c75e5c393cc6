// Process entry: logger, signals, the two pools, the service task, the
// orderly stop.

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binlog_sync/apply/apply_mode.h"
#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/settings.h"
#include "binlog_sync/common/signals.h"
#include "binlog_sync/copy/copy_mode.h"
#include "binlog_sync/copy/initial_transfer.h"
#include "binlog_sync/observe/http_endpoint.h"
#include "binlog_sync/observe/service_metrics.h"
#include "binlog_sync/service/privilege_check.h"
#include "binlog_sync/service/service.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {
namespace {

constexpr int64_t kBatchSize = 1000;

// Fatalf is relied on not to return, here and in the rest of the start: the dereference after it
// needs a value.
std::string RequiredPassword(const char* variable) {
  auto value = PasswordFromEnvironment(variable);
  if (!value) Fatalf("Environment variable {} is not set", variable);
  return *value;
}

// Every connection of a pool is made alike: one tells for all.
void LogNegotiatedTls(sql::Pool& pool, const char* which) {
  std::string name, version, cipher;
  // Each status row is a name and a value; `name` only takes up the first column. The second query
  // is skipped when the first fails, so `err` keeps the first failure.
  auto err = pool.QueryRow("SHOW SESSION STATUS LIKE 'Ssl_version'", {}, {name, version});
  if (!err) err = pool.QueryRow("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}, {name, cipher});
  if (err) Fatalf("Failed to read the TLS in use with {} MariaDB: {}", which, *err);
  Infof("TLS with {} MariaDB: {}, {}", which, version, cipher);
}

// Any failure ends the process, so the pool handed back has answered a ping and callers need not
// test it.
std::shared_ptr<sql::Pool> OpenAndPing(const sql::ConnectionSettings& settings, const char* which) {
  // With TLS on, a failure names the mode that the server could not meet.
  const std::string mode = settings.tls.mode == platform::TlsMode::kOff
                               ? ""
                               : fmt::format(" (TLS {})", platform::TlsModeName(settings.tls.mode));
  auto pool = sql::Pool::Open(settings);
  if (!pool.ok()) Fatalf("Failed to connect to {} MariaDB{}: {}", which, mode, pool.error());
  pool.value()->SetLimits(kMaxOpenConnections, kMaxIdleConnections);
  if (auto err = pool.value()->Ping()) Fatalf("Failed to ping {} MariaDB{}: {}", which, mode, *err);
  Infof("Connected to {} MariaDB", which);
  // With TLS off there is no protocol or cipher to report, so the status queries are left out.
  if (settings.tls.mode != platform::TlsMode::kOff) LogNegotiatedTls(*pool.value(), which);
  return pool.value();
}

// Before any copy or stream: a narrow account stops here, not half-way.
void CheckAccounts(sql::Pool& primary, sql::Pool& secondary, const StartSettings& start) {
  // The listing comes first because both lists of needs are built from it. It may lack databases
  // that the account cannot see, but PrimaryNeeds also asks for SHOW DATABASES, so such an account
  // is stopped by the check that follows.
  const auto& system = SystemSchemas();
  auto copied = DatabasesToCopy(primary, std::set<std::string>(system.begin(), system.end()), start.schemas);
  if (!copied) Fatalf("Failed to list the databases of primary MariaDB: {}", copied.error());
  if (auto err = CheckPrivileges(primary, "primary", PrimaryNeeds(*copied))) Fatalf("{}", *err);
  // The secondary is checked against the databases listed on the primary, since those are the ones
  // the copy will write there.
  if (auto err = CheckPrivileges(secondary, "secondary",
                                 SecondaryNeeds(*copied, start.schemas.Streamed(), start.secondaryDatabase))) {
    Fatalf("{}", *err);
  }
}

// The endpoint, when asked for: /metrics and /healthz from `metrics`. A bad
// address or one in use stops the start.
std::unique_ptr<observe::HttpEndpoint> StartEndpoint(const StartSettings& start,
                                                     const std::shared_ptr<observe::ServiceMetrics>& metrics) {
  // Run creates the metrics under this same condition, so past this line `metrics` is not null and
  // the handlers can use it untested.
  if (!start.metricsAddress) return nullptr;
  const ListenAddress& at = *start.metricsAddress;
  std::map<std::string, observe::HttpEndpoint::Handler> pages;
  // The handlers hold their own shared pointer, which keeps the metrics alive as long as the
  // endpoint can call them.
  pages["/metrics"] = [metrics] {
    return observe::Page{200, "text/plain; version=0.0.4; charset=utf-8", metrics->Exposition()};
  };
  // The status code alone carries the verdict, 200 or 503, so a probe need not read the body; the
  // reason is there for people.
  pages["/healthz"] = [metrics] {
    const observe::HealthVerdict v = metrics->Health();
    return observe::Page{v.healthy ? 200 : 503, "text/plain; charset=utf-8", v.reason + "\n"};
  };
  auto endpoint = observe::HttpEndpoint::Start(at.host, at.port, std::move(pages));
  if (!endpoint.ok()) Fatalf("Environment variable BINLOG_SYNC_METRICS_ADDR: {}", endpoint.error());
  Infof("Metrics on http://{}:{}/metrics, health on /healthz", at.host, at.port);
  return std::move(endpoint).value();
}

// Body of the service thread. It owns its copies of the primary pointer, the config and the
// context, but `secondary` is a reference to Run's object, which must stay alive until the join.
void RunServiceTask(std::shared_ptr<sql::Pool> primary, sql::PoolRef& secondary, BinlogConfig config,
                    ServiceContext context) {
  Infof("Starting {} binlog sync...", config.Name);
  // Copied out before `context` is moved away, because it is needed again after the service
  // returns. It is null when no endpoint was asked for.
  std::shared_ptr<observe::ServiceMetrics> metrics = context.metrics;
  auto service = NewBinlogSyncService(std::move(primary), secondary, std::move(config), std::move(context));
  // An error here is logged and not fatal: the thread still marks the metrics as stopped and ends
  // normally, so that the join in Run can return.
  if (auto err = service->StartWithResync(kBatchSize, SystemSchemas())) Errorf("Service error: {}", *err);
  if (metrics) metrics->Stopped();
}

// All settings are read before the first connection is opened, so a bad variable ends the start
// without touching either server.
int Run() {
  InitLogger();
  // The context carries a bare pointer to this hub, so it must outlive the service thread; the
  // join below ensures that.
  SignalHub signals;
  auto signalQueue = signals.Subscribe();

  std::string primaryPassword = RequiredPassword(kPrimaryPasswordVariable);
  std::string secondaryPassword = RequiredPassword(kSecondaryPasswordVariable);
  auto copyMode = CopyModeFromEnvironment();
  if (!copyMode) Fatalf("{}", copyMode.error());
  auto applyMode = ApplyModeFromEnvironment();
  if (!applyMode) Fatalf("{}", applyMode.error());
  auto start = StartSettingsFromEnvironment();
  if (!start) Fatalf("{}", start.error());
  Info(DescribeStartSettings(*start));
  std::shared_ptr<observe::ServiceMetrics> metrics;
  if (start->metricsAddress) metrics = std::make_shared<observe::ServiceMetrics>(start->maxLagSeconds);
  // Started before the pools connect, so the pages can already be read while the service is
  // starting.
  std::unique_ptr<observe::HttpEndpoint> endpoint = StartEndpoint(*start, metrics);

  auto primary = OpenAndPing(PrimarySettings(*start, primaryPassword), "primary");
  // Kept in a variable because it serves twice: it opens the pool here and goes into the context,
  // with the same localData choice in both.
  sql::ConnectionSettings secondarySettings = SecondarySettings(*start, secondaryPassword);
  // Grouped apply sends long runs of INSERT rows as LOAD DATA LOCAL INFILE.
  secondarySettings.localData = *applyMode == ApplyMode::kTransaction;
  sql::PoolRef secondary(OpenAndPing(secondarySettings, "secondary"));
  CheckAccounts(*primary, *secondary.Get(), *start);

  ServiceContext context{.signals = &signals, .secondarySettings = secondarySettings, .copyMode = *copyMode,
                          .applyMode = *applyMode, .schemas = start->schemas,
                          .positionMode = start->positionMode, .metrics = metrics};
  // std::thread copies its arguments. The secondary goes by std::ref instead, so that a pool
  // replaced by the service is the one Run sees when it closes.
  std::thread serviceTask(RunServiceTask, primary, std::ref(secondary), BinlogConfigFor(*start, primaryPassword),
                          context);

  // Blocks until a signal arrives. Run passes nothing on to the service, which has the hub in its
  // context; the join then waits for StartWithResync to return. The pools may be closed only after
  // that, as the thread uses both.
  int signal = signalQueue->Pop();
  Infof("Received {}, shutting down...", SignalName{signal});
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
