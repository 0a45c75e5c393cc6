#pragma once
// Runs the service binary as a child process and reads its log lines.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ServiceProcess {
 public:
  // Starts `binary` in `workDir` with exactly the given environment
  // variables added to PATH/HOME/TZ; an unset password is left out.
  ServiceProcess(const std::string& binary, const std::string& workDir,
                 const std::map<std::string, std::optional<std::string>>& env,
                 const std::vector<std::string>& args = {});
  ~ServiceProcess();  // kills the child if still running

  void Signal(int sig);
  // Waits for the child's exit; its status, or nullopt at the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Waits until a line containing `text` has appeared; true if it did.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  std::vector<std::string> Lines();
  // The "msg" member of every line.
  std::vector<std::string> Messages();
  pid_t pid() const { return pid_; }
  bool running();

 private:
  void readOutput();
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::optional<int> exitStatus_;
  std::mutex mu_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// The "msg" member of one log line (unescaped for the common escapes).
std::string MessageOf(const std::string& line);
std::string LevelOf(const std::string& line);

// Environment for the binary against the local pair.
std::map<std::string, std::optional<std::string>> LocalPairEnvironment();

}  // namespace testsupport
