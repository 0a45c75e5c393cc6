#pragma once
// The service of a test, run in-process from a test pair's primary into its
// secondary: its pools and signals, a position to stream from, a run on a
// thread of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "binlog_sync/service/service.h"
#include "platform/sqlclient/pool_ref.h"
#include "support/test_servers.h"

namespace testsupport {

// What the service logs once it streams; the position follows.
inline const std::string kStreamingStarted = "[mariadb-primary] Started streaming from ";

struct SavedPosition {
  std::string file;
  std::string pos;
};

// Saves the primary's current end as the position to resume from, so that a
// service streams at once, with no copy.
inline SavedPosition SavePositionAtPrimaryEnd(const TestServer& primary, const TestServer& secondary) {
  std::string status = primary.Sql("SHOW MASTER STATUS");
  SavedPosition at;
  at.file = status.substr(0, status.find('\t'));
  at.pos = status.substr(at.file.size() + 1, status.find('\t', at.file.size() + 1) - at.file.size() - 1);
  secondary.Sql(
      "CREATE TABLE IF NOT EXISTS velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos "
      "BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);"
      "REPLACE INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, '" +
      at.file + "', " + at.pos + ")");
  return at;
}

// A service start on a thread of its own. A run still going when this ends
// is stopped first, so that a test that fails early is not held up joining it.
class ServiceRun {
 public:
  ServiceRun(binlog_sync::SignalHub& signals, std::function<platform::Status()> start)
      : signals_(signals), run_(std::async(std::launch::async, std::move(start))) {}
  // Streams from the saved position.
  ServiceRun(binlog_sync::BinlogSyncService& service, binlog_sync::SignalHub& signals)
      : ServiceRun(signals, [&service] { return service.StartWithStop(); }) {}
  ~ServiceRun() {
    if (run_.valid() && run_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) signals_.Deliver(SIGTERM);
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Delivers `signal`; the run must end within `limit`, and without an error.
  // Callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test when it hangs.
  void Stop(std::chrono::seconds limit, int signal = SIGTERM) {
    signals_.Deliver(signal);
    ASSERT_EQ(run_.wait_for(limit), std::future_status::ready);
    EXPECT_FALSE(run_.get());
  }

 private:
  binlog_sync::SignalHub& signals_;
  std::future<platform::Status> run_;
};

// A fixture whose tests make services on pools of their own.
template <class Base = testing::Test>
class ServiceFixture : public Base {
 protected:
  // The pools the service is given; it reopens the secondary's from
  // `secondarySettings`.
  void OpenPools(const TestServer& primary, const sql::ConnectionSettings& primarySettings,
                 const sql::ConnectionSettings& secondarySettings) {
    primaryServer_ = &primary;
    secondarySettings_ = secondarySettings;
    // As the binary's in transaction mode; row mode never loads.
    secondarySettings_.localData = true;
    auto primaryPool = sql::Pool::Open(primarySettings);
    auto secondaryPool = sql::Pool::Open(secondarySettings_);
    ASSERT_TRUE(primaryPool.ok() && secondaryPool.ok());
    primaryPool_ = primaryPool.value();
    pool_ = std::make_unique<sql::PoolRef>(secondaryPool.value());
  }
  // As root, the secondary's on velmora.
  void OpenPools(const TestServer& primary, const TestServer& secondary) {
    OpenPools(primary, primary.Settings(), secondary.Settings("velmora"));
  }

  std::unique_ptr<binlog_sync::BinlogSyncService> MakeService(
      std::chrono::milliseconds heartbeatPeriod = binlog_sync::ServiceContext().heartbeatPeriod) {
    binlog_sync::BinlogConfig config{"127.0.0.1", primaryServer_->port(), "root", primaryServer_->password(),
                                     100,         "mariadb-primary", {}};
    binlog_sync::ServiceContext context{&signals_, secondarySettings_, heartbeatPeriod};
    context.applyMode = applyMode_;
    context.positionMode = positionMode_;
    return binlog_sync::NewBinlogSyncService(primaryPool_, *pool_, config, context);
  }

  binlog_sync::SignalHub signals_;
  // How the services made here apply the stream's rows.
  binlog_sync::ApplyMode applyMode_ = binlog_sync::ApplyMode::kRow;
  // How they resume the binlog.
  binlog_sync::PositionMode positionMode_ = binlog_sync::PositionMode::kFile;
  sql::ConnectionSettings secondarySettings_;
  std::unique_ptr<sql::PoolRef> pool_;
  std::shared_ptr<sql::Pool> primaryPool_;

 private:
  const TestServer* primaryServer_ = nullptr;
};

}  // namespace testsupport
