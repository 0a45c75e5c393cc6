#pragma once
// Shared by the change applier's tests: captured log lines and hand-built
// binlog events (input data, as the binlog client would deliver them).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binlog_sync/common/logging.h"
#include "platform/binlogclient/events.h"
#include "support/captured_log.h"

namespace binlog_sync::testing_support {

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
  e.tableId = map ? map->tableId : 0;
  e.tableMap = std::move(map);
  e.rows = std::move(rows);
  return e;
}

// A statement event as a utf8mb4 session with the server's default sql_mode
// would write it.
inline binlog::QueryEvent Query(std::string database, std::string statement) {
  binlog::QueryEvent q;
  q.database = std::move(database);
  q.statement = std::move(statement);
  q.timestamp = 1700000000;
  q.context.flags2 = 0;
  q.context.sqlMode = 0x1ea00000;  // STRICT_TRANS_TABLES, ERROR_FOR_DIVISION_BY_ZERO, NO_AUTO_CREATE_USER, NO_ENGINE_SUBSTITUTION
  q.context.clientCollation = 45;  // utf8mb4_general_ci
  q.context.connectionCollation = 45;
  q.context.serverCollation = 45;
  return q;
}

// An INT column as a table map describes it.
inline binlog::ColumnDef Column(bool nullable = true) {
  binlog::ColumnDef c;
  c.type = 3;  // INT
  c.nullable = nullable;
  return c;
}

inline binlog::RowValue Int(int64_t v) { return binlog::RowValue::Signed(v, 4); }
inline binlog::RowValue Str(std::string v) { return binlog::RowValue::Text(std::move(v)); }

}  // namespace binlog_sync::testing_support
