/*
 * Gives tests a way to read what the code under test logs and to build its input without a server.
 * CapturedLog replaces the process-wide logger with a sink that parses each JSON line and stores
 * its level and message; the query methods work on copies, so tests can read while other threads
 * write. The free functions build table maps, headers and row events in memory, a map being made
 * first and then shared with the row events that refer to it.
 */
#pragma once
// Shared by the change applier's tests: captured log lines and hand-built
// binlog events (input data, as the binlog client would deliver them).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binlog_sync/logging.h"
#include "platform/binlogclient/events.h"

namespace binlog_sync::testing_support {

using Messages = std::vector<std::string>;

struct LogLine {
  std::string level;
  std::string msg;
};

// Collects every line the process-wide logger writes while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink holds `this`, so the object must stay at its address while installed. A line that
    // isn't JSON, or lacks `level` or `msg`, makes the parse or lookup throw.
    SetLogger(std::make_shared<Logger>([this](std::string_view line) {
      auto j = nlohmann::json::parse(line);
      std::lock_guard lock(mu_);
      lines_.push_back({j.at("level").get<std::string>(), j.at("msg").get<std::string>()});
    }));
  }
  // Installs a sink that discards lines, since the old one points into this object. The logger
  // that was set before the capture is not restored.
  ~CapturedLog() { SetLogger(std::make_shared<Logger>([](std::string_view) {})); }

  Messages messages() {
    std::lock_guard lock(mu_);
    Messages out;
    for (auto& l : lines_) out.push_back(l.msg);
    return out;
  }
  std::vector<LogLine> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Messages that begin with `prefix`.
  Messages startingWith(const std::string& prefix) {
    Messages out;
    for (auto& m : messages()) {
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
  // Waits, bounded, until a message beginning with `prefix` has been written.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // Polls every 20 ms; a limit of zero returns false without looking at the lines.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!startingWith(prefix).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

inline std::shared_ptr<const binlog::TableMap> MakeMap(uint64_t id, std::string schema, std::string table,
                                                        std::vector<std::string> names = {},
                                                        std::vector<binlog::ColumnDef> columns = {}) {
  auto map = std::make_shared<binlog::TableMap>();
  map->tableId = id;
  map->schema = std::move(schema);
  map->table = std::move(table);
  map->columnNames = std::move(names);
  map->columns = std::move(columns);
  return map;
}

inline binlog::EventHeader HeaderOf(uint8_t typeCode) {
  binlog::EventHeader h;
  h.type = typeCode;
  h.logPos = 1234;
  return h;
}

inline binlog::RowsEvent MakeRows(uint8_t typeCode, std::shared_ptr<const binlog::TableMap> map,
                                  std::vector<std::vector<binlog::RowValue>> rows) {
  binlog::RowsEvent e;
  e.typeCode = typeCode;
  // A null map is accepted and gives table id 0. The id is read before the map is moved away on
  // the next line.
  e.tableId = map ? map->tableId : 0;
  e.tableMap = std::move(map);
  e.rows = std::move(rows);
  return e;
}

inline binlog::RowValue Int(int64_t v) { return binlog::RowValue::Signed(v, 4); }
inline binlog::RowValue Str(std::string v) { return binlog::RowValue::Text(std::move(v)); }

}  // namespace binlog_sync::testing_support
