/*
 * Forks a child with its stdout on a pipe, and a reader thread splits what arrives into lines that
 * tests poll or copy under mu_. The exit status is collected by polling waitpid in running(),
 * which WaitExit and the destructor build on. The free functions at the end pick string members
 * out of a JSON log line by text search.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

ServiceProcess::ServiceProcess(const std::string& binary, const std::string& workDir,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  for (const char* keep : {"PATH", "HOME", "TZ"}) {
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) {
    if (v) envStrings.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  // Pointers are taken once envStrings is complete, since a later push_back could move the strings
  // and leave them dangling. argv below is built the same way.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // _exit skips the exit handlers and stdio buffers inherited from the test program, which exit
    // would run and flush a second time. 127 is also the shell's status for a command not found.
    if (chdir(workDir.c_str()) != 0) _exit(127);
    // The test runner may block these; the child must get them as a fresh process would.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would never report end of file and
  // joining the reader would hang.
  close(fds[1]);
  outFd_ = fds[0];
  reader_ = std::thread([this] { readOutput(); });
}

ServiceProcess::~ServiceProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
}

void ServiceProcess::readOutput() {
  char buf[8192];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    pending_.append(buf, static_cast<size_t>(n));
    size_t at;
    // A read can end in mid-line, so the rest waits in pending_: "ab\ncd" yields the line "ab" and
    // keeps "cd" until its newline comes.
    while ((at = pending_.find('\n')) != std::string::npos) {
      lines_.push_back(pending_.substr(0, at));
      pending_.erase(0, at + 1);
    }
  }
}

void ServiceProcess::Signal(int sig) { kill(pid_, sig); }

bool ServiceProcess::running() {
  // A child can be reaped just once, so the first status is kept and later calls answer from it.
  if (exitStatus_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal is reported as the shell does it: SIGKILL, 9, gives 137.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joining lets the reader drain the pipe, so Lines() after a successful wait holds the child's
  // last complete lines too.
  if (reader_.joinable()) reader_.join();
  return exitStatus_;
}

bool ServiceProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Searches from the first line on, so text logged before this call matches at once.
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> ServiceProcess::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> ServiceProcess::Messages() {
  std::vector<std::string> out;
  for (const auto& l : Lines()) out.push_back(MessageOf(l));
  return out;
}

namespace {
std::string MemberOf(const std::string& line, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  auto at = line.find(marker);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + marker.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += e;
      }
      continue;
    }
    out += c;
  }
  return out;
}
}  // namespace

std::string MessageOf(const std::string& line) { return MemberOf(line, "msg"); }
std::string LevelOf(const std::string& line) { return MemberOf(line, "level"); }

std::map<std::string, std::optional<std::string>> LocalPairEnvironment() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // An unset variable becomes an empty string, not nullopt, so the child still receives it as
    // NAME= with no value.
    return v ? std::optional<std::string>(v) : std::optional<std::string>("");
  };
  return {{"BINLOG_SYNC_PRIMARY_PASSWORD", get("BINLOG_SYNC_PRIMARY_PASSWORD")},
          {"BINLOG_SYNC_SECONDARY_PASSWORD", get("BINLOG_SYNC_SECONDARY_PASSWORD")}};
}

}  // namespace testsupport
