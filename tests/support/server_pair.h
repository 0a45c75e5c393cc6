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

#include "support/test_servers.h"

namespace testsupport {

class ServerPairEnvironment : public testing::Environment {
 public:
  // Servers "<name>-primary" and "<name>-secondary"; the primary logs every
  // statement to mysql.general_log.
  ServerPairEnvironment(std::string name, uint16_t primaryPort, uint16_t secondaryPort)
      : name_(std::move(name)), primaryPort_(primaryPort), secondaryPort_(secondaryPort) {}

  void SetUp() override {
    primary = TestServer::Start(name_ + "-primary", primaryPort_, Role::kPrimary);
    secondary = TestServer::Start(name_ + "-secondary", secondaryPort_, Role::kSecondary);
    primary->Sql("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;");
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
};

}  // namespace testsupport
