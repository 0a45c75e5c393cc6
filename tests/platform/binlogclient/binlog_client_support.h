#pragma once
// Helpers of the binlog client's tests: clients on a test primary, collecting
// events, and the log lines a client wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/binlogclient/binlog_client.h"
#include "support/test_servers.h"

namespace binlogtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The log lines of one client, safe to read while its reader writes them.
class LogLines {
 public:
  void Add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Contains(std::string_view part) const {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline binlog::BinlogClientSettings SettingsFor(const testsupport::TestServer& server, uint32_t serverId,
                                                std::shared_ptr<LogLines> log = nullptr) {
  binlog::BinlogClientSettings s;
  s.serverId = serverId;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.user = "root";
  s.password = server.password();
  if (log) s.log = [log](binlog::LogLevel, std::string_view line) { log->Add(line); };
  return s;
}

inline std::unique_ptr<binlog::BinlogClient> NewClient(const binlog::BinlogClientSettings& settings) {
  auto client = binlog::BinlogClient::Create(settings);
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? std::move(client.value()) : nullptr;
}

template <typename T>
const T* BodyOf(const binlog::Event& e) {
  return std::get_if<T>(&e.body);
}

inline const binlog::TableMap* TableMapOf(const binlog::Event& e) {
  auto* p = std::get_if<std::shared_ptr<const binlog::TableMap>>(&e.body);
  return p ? p->get() : nullptr;
}

// Fetches events until `done` holds for one of them (that one included) or
// `limit` passes; fails the test on any error other than the deadline.
inline std::vector<binlog::Event> FetchUntil(binlog::BinlogStream* stream,
                                             const std::function<bool(const binlog::Event&)>& done,
                                             Clock::duration limit = 20s) {
  std::vector<binlog::Event> events;
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto ev = stream->FetchEvent(Clock::now() + 200ms);
    if (!ev.ok()) {
      if (ev.error().IsDeadlineExceeded()) continue;
      ADD_FAILURE() << "fetch failed: " << ev.error().message();
      return events;
    }
    events.push_back(std::move(ev.value()));
    if (done(events.back())) return events;
  }
  ADD_FAILURE() << "condition not met within the time limit after " << events.size() << " events";
  return events;
}

// Fetches until the primary is idle: a deadline of `idle` passes without an event.
inline std::vector<binlog::Event> Drain(binlog::BinlogStream* stream, Clock::duration idle = 500ms) {
  std::vector<binlog::Event> events;
  for (;;) {
    auto ev = stream->FetchEvent(Clock::now() + idle);
    if (!ev.ok()) {
      EXPECT_TRUE(ev.error().IsDeadlineExceeded()) << ev.error().message();
      return events;
    }
    events.push_back(std::move(ev.value()));
  }
}

inline bool IsType(const binlog::Event& e, uint8_t type) { return e.header.type == type; }

inline bool IsWriteRows(const binlog::Event& e) {
  auto* rows = BodyOf<binlog::RowsEvent>(e);
  return rows && rows->kind == binlog::RowsKind::kWrite;
}

// The first column of every written row, as a signed integer.
inline std::vector<int64_t> WrittenIds(const std::vector<binlog::Event>& events) {
  std::vector<int64_t> ids;
  for (const auto& e : events) {
    if (!IsWriteRows(e)) continue;
    for (const auto& row : BodyOf<binlog::RowsEvent>(e)->rows) {
      if (!row.empty()) ids.push_back(row[0].asSigned());
    }
  }
  return ids;
}

// The name of the primary's newest binlog file and its size.
inline std::pair<std::string, uint32_t> MasterStatus(const testsupport::TestServer& server) {
  std::string out = server.Sql("SHOW MASTER STATUS");
  auto tab1 = out.find('\t');
  auto tab2 = out.find('\t', tab1 + 1);
  return {out.substr(0, tab1), static_cast<uint32_t>(std::stoul(out.substr(tab1 + 1, tab2 - tab1 - 1)))};
}

}  // namespace binlogtest
