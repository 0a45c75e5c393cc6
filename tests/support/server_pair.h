#pragma once
// A primary and a secondary for a whole test program, with a scratch working
// directory made current (the copy writes its checkpoint file there).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/test_servers.h"

namespace testsupport {

// Whether the primary logs every statement to mysql.general_log.
enum class GeneralLog { kOn, kOff };

class ServerPairEnvironment : public testing::Environment {
 public:
  // Servers "<name>-primary" and "<name>-secondary", each given its extra
  // server options.
  ServerPairEnvironment(std::string name, uint16_t primaryPort, uint16_t secondaryPort,
                        GeneralLog generalLog = GeneralLog::kOn, std::vector<std::string> primaryArgs = {},
                        std::vector<std::string> secondaryArgs = {})
      : name_(std::move(name)),
        primaryPort_(primaryPort),
        secondaryPort_(secondaryPort),
        generalLog_(generalLog),
        primaryArgs_(std::move(primaryArgs)),
        secondaryArgs_(std::move(secondaryArgs)) {}

  void SetUp() override {
    primary = TestServer::Start(name_ + "-primary", primaryPort_, Role::kPrimary, primaryArgs_);
    secondary = TestServer::Start(name_ + "-secondary", secondaryPort_, Role::kSecondary, secondaryArgs_);
    if (generalLog_ == GeneralLog::kOn) primary->Sql("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;");
    std::string tmpl = "/tmp/" + name_ + "-test-XXXXXX";
    workDir = mkdtemp(tmpl.data());
    if (chdir(workDir.c_str()) != 0) std::abort();
  }
  void TearDown() override {
    primary.reset();
    secondary.reset();
    if (chdir("/") == 0) Shell("rm -rf '" + workDir + "'");
  }

  std::unique_ptr<TestServer> primary, secondary;
  std::string workDir;

 private:
  std::string name_;
  uint16_t primaryPort_;
  uint16_t secondaryPort_;
  GeneralLog generalLog_;
  std::vector<std::string> primaryArgs_;
  std::vector<std::string> secondaryArgs_;
};

// Registers a pair that starts before the program's first test and stops
// after its last.
inline ServerPairEnvironment& AddServerPair(std::string name, uint16_t primaryPort, uint16_t secondaryPort,
                                            GeneralLog generalLog = GeneralLog::kOn,
                                            std::vector<std::string> primaryArgs = {},
                                            std::vector<std::string> secondaryArgs = {}) {
  return *static_cast<ServerPairEnvironment*>(testing::AddGlobalTestEnvironment(new ServerPairEnvironment(
      std::move(name), primaryPort, secondaryPort, generalLog, std::move(primaryArgs), std::move(secondaryArgs))));
}

}  // namespace testsupport
