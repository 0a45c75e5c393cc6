/*
 * Turns logger output into something tests can query: the sink parses each line as JSON and
 * appends its level and message to a list. The query methods work on copies of that list taken
 * under one mutex, so logging can go on in other threads meanwhile.
 */
#pragma once
// Collects every line the process-wide logger writes while it lives.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binlog_sync/common/logging.h"

namespace binlog_sync::testing_support {

using Messages = std::vector<std::string>;

struct LogLine {
  std::string level;
  std::string msg;
};

class CapturedLog {
 public:
  CapturedLog() {
    SetLogger(std::make_shared<Logger>([this](std::string_view line) {
      auto j = nlohmann::json::parse(line);
      LogLine parsed{j.at("level").get<std::string>(), j.at("msg").get<std::string>()};
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(parsed);
        // Copied under the lock but run after it is released, so a hook may call Lines() or
        // OnMessage() without deadlocking on the non-recursive mutex.
        hook = hook_;
      }
      if (hook) hook(parsed.msg);
    }));
  }
  // The sink holds `this`, so it is replaced here; later lines are discarded, and the earlier
  // logger is not restored.
  ~CapturedLog() { SetLogger(std::make_shared<Logger>([](std::string_view) {})); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Called with each message as it is written, outside the capture's lock.
  void OnMessage(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<LogLine> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.msg);
    return out;
  }
  // Keeps the hook. Call it before WaitFor when an older message with the same prefix must not
  // count.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> StartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      // Searching from position 0 matches only at the start; an empty prefix matches every
      // message.
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  bool Has(const std::string& msg) {
    for (auto& m : Messages()) {
      if (m == msg) return true;
    }
    return false;
  }
  // The level of the first message that starts with `prefix`, or "".
  std::string LevelOf(const std::string& prefix) {
    for (auto& l : Lines()) {
      if (l.msg.rfind(prefix, 0) == 0) return l.level;
    }
    return "";
  }
  // Waits, bounded, until a message starting with `prefix` has been written.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // Polls about every 20 ms; a zero limit returns false without looking.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!StartingWith(prefix).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
  std::function<void(const std::string&)> hook_;
};

}  // namespace binlog_sync::testing_support
