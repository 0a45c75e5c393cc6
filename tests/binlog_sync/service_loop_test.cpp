// The event loop on its own servers: health checks, signals, the deadline.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "binlog_sync/captured_log.h"
#include "binlog_sync/service.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::Role;
using testsupport::TestServer;

class EventLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = TestServer::Start("loop-primary", 3370, Role::kPrimary).release();
    secondary_ = TestServer::Start("loop-secondary", 3371, Role::kSecondary).release();
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete secondary_;
  }

  void SetUp() override {
    secondarySettings_ = secondary_->Settings("velmora");
    pool_ = std::make_unique<sql::PoolRef>(secondary_->OpenPool("velmora"));
    primaryPool_ = primary_->OpenPool();
    // A saved position at the primary's end: the service streams at once.
    std::string status = primary_->Sql("SHOW MASTER STATUS");
    file_ = status.substr(0, status.find('\t'));
    pos_ = status.substr(file_.size() + 1, status.find('\t', file_.size() + 1) - file_.size() - 1);
    secondary_->Sql(
        "CREATE TABLE IF NOT EXISTS velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos "
        "BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP);"
        "REPLACE INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, '" + file_ + "', " + pos_ + ")");
  }

  std::unique_ptr<BinlogSyncService> MakeService() {
    BinlogConfig config{"127.0.0.1", primary_->port(), "root", primary_->password(), 100, "mariadb-primary"};
    return NewBinlogSyncService(primaryPool_, *pool_, config, ServiceContext{&signals_, secondarySettings_});
  }

  static inline TestServer* primary_ = nullptr;
  static inline TestServer* secondary_ = nullptr;
  SignalHub signals_;
  sql::ConnectionSettings secondarySettings_;
  std::unique_ptr<sql::PoolRef> pool_;
  std::shared_ptr<sql::Pool> primaryPool_;
  std::string file_;
  std::string pos_;
};

TEST_F(EventLoop, FailingHealthChecksAreLoggedAndStreamingGoesOn) {
  CapturedLog log;
  auto service = MakeService();
  service->healthPeriod = 300ms;
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));

  secondary_->Stop();
  // An idle loop turns once per 2-second fetch, so checks come that often.
  auto failures = [&] { return log.StartingWith("[HEALTH CHECK] Failed: secondary DB ping failed: ").size(); };
  bool failed = log.WaitFor("[HEALTH CHECK] Failed: secondary DB ping failed: ", 30s);
  for (auto until = std::chrono::steady_clock::now() + 20s; failures() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  secondary_->Restart();
  EXPECT_TRUE(failed);
  EXPECT_GE(failures(), 2u);
  for (const auto& line : log.Lines()) {
    if (line.msg.rfind("[HEALTH CHECK]", 0) == 0) {
      EXPECT_EQ(line.level, "ERROR");
    }
  }

  // Still streaming: a new row arrives once the secondary is back.
  primary_->Sql("CREATE TABLE velmora.after_outage (id INT PRIMARY KEY); INSERT INTO velmora.after_outage VALUES (7)");
  ASSERT_TRUE(log.WaitFor("[INSERT] velmora.after_outage", 30s));
  ASSERT_TRUE(log.WaitFor("[SUCCESS] 1 row(s) affected", 30s));

  signals_.Deliver(SIGTERM);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(log.Has("[mariadb-primary] Shutting down..."));
}

TEST_F(EventLoop, SignalOnAnIdlePrimaryStopsWithinTheFetchDeadline) {
  CapturedLog log;
  auto service = MakeService();
  auto run = std::async(std::launch::async, [&] { return service->StartWithStop(); });
  ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 30s));
  std::this_thread::sleep_for(500ms);
  auto asked = std::chrono::steady_clock::now();
  signals_.Deliver(SIGINT);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  // The loop looks at the signal queue at least once per 2-second fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // With no event since the start, the stop saves where streaming began.
  auto saved = log.StartingWith("[INFO] Saved position: ");
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back().rfind("[INFO] Saved position: " + file_ + ":" + pos_ + " ", 0), 0u) << saved.back();
}

}  // namespace
}  // namespace binlog_sync
