#pragma once
// How the copy names tables in SQL and in its progress map.

#include <string>
#include <vector>

#include "binlog_sync/common/sql_text.h"

namespace binlog_sync {

inline std::string Qualified(const std::string& db, const std::string& table) {
  return QuoteIdentifier(db) + "." + QuoteIdentifier(table);
}

inline std::string JoinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + QuoteIdentifier(n);
  return out;
}

}  // namespace binlog_sync
