#pragma once
// How tables are named in SQL and as keys of the maps that track them.

#include <string>
#include <vector>

#include "binlog_sync/common/sql_text.h"

namespace binlog_sync {

inline std::string Qualified(const std::string& db, const std::string& table) {
  return QuoteIdentifier(db) + "." + QuoteIdentifier(table);
}

// `schema.table` unquoted: a map key, never SQL.
inline std::string DottedName(const std::string& schema, const std::string& table) {
  std::string key;
  key.reserve(schema.size() + 1 + table.size());
  key.append(schema).append(".").append(table);
  return key;
}

inline std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + QuoteIdentifier(n);
  return out;
}

}  // namespace binlog_sync
