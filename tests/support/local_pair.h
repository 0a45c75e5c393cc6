#pragma once
// Tests that run the binaries against the pair scripts/local-pair.sh starts
// (3306, 3307): pools on both servers for the whole suite, and a scratch
// working directory for each test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sqlclient/pool.h"
#include "support/process.h"
#include "support/test_servers.h"

namespace testsupport {

class LocalPairTest : public testing::Test {
 protected:
  // Working directories are "<workDirPrefix><pid>" in the temporary folder.
  explicit LocalPairTest(std::string workDirPrefix) : workDirPrefix_(std::move(workDirPrefix)) {}

  static void SetUpTestSuite() {
    auto p = sql::Pool::Open(LocalPrimarySettings());
    auto s = sql::Pool::Open(LocalSecondarySettings());
    ASSERT_TRUE(p.ok() && s.ok());
    primary_ = p.value();
    secondary_ = s.value();
  }
  static void TearDownTestSuite() {
    primary_.reset();
    secondary_.reset();
  }

  void SetUp() override {
    workDir_ = std::filesystem::temp_directory_path() / (workDirPrefix_ + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
  }
  void TearDown() override { std::filesystem::remove_all(workDir_); }

  static void Exec(sql::Pool& pool, const std::string& sql) {
    auto r = pool.Execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  static void Primary(const std::string& sql) { Exec(*primary_, sql); }
  static void Secondary(const std::string& sql) { Exec(*secondary_, sql); }
  static void Both(const std::string& sql) {
    Primary(sql);
    Secondary(sql);
  }

  // The position the service would have saved right now: nothing pending.
  static void PositionAtPrimaryEnd() {
    std::string file, pos, doDb, ignoreDb;
    ASSERT_FALSE(primary_->QueryRow("SHOW MASTER STATUS", {}, {file, pos, doDb, ignoreDb}));
    Secondary(
        "CREATE TABLE IF NOT EXISTS velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), "
        "log_pos BIGINT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)");
    auto r = secondary_->Execute(
        "INSERT INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, ?, ?) "
        "ON DUPLICATE KEY UPDATE log_file = VALUES(log_file), log_pos = VALUES(log_pos)",
        {file, static_cast<int64_t>(std::stoll(pos))});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // `binary` in this test's working directory, configured for the pair.
  std::unique_ptr<ServiceProcess> Start(const std::string& binary, const std::vector<std::string>& args = {}) {
    return std::make_unique<ServiceProcess>(binary, workDir_.string(), LocalPairEnvironment(), args);
  }

  static inline std::shared_ptr<sql::Pool> primary_;
  static inline std::shared_ptr<sql::Pool> secondary_;
  std::filesystem::path workDir_;

 private:
  std::string workDirPrefix_;
};

}  // namespace testsupport
