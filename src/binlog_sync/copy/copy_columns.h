#pragma once
// What the copy reads and writes of a table: its columns as the primary's
// catalogue lists them, and the column lists of the copy's statements.

#include <string>
#include <vector>

namespace binlog_sync {

struct ColumnInfo {
  std::string Name;
  std::string Type;
  std::string Nullable;
  std::string Key;
  std::string Extra;
};

// Generated columns (a versioned table's row start and end among them) are
// left out: the secondary computes them. Columns the server hides (a long
// unique key's hash, implicit period columns) are not in the catalogue at all.
std::vector<ColumnInfo> CopiedColumns(const std::vector<ColumnInfo>& schema);
// "`a`, `b`": the INSERT's column list.
std::string InsertColumnList(const std::vector<ColumnInfo>& columns);
// The SELECT's list, every column named (INVISIBLE ones too) and read
// exactly: FLOAT is widened to DOUBLE, whose text the server writes with
// round-trip digits, while FLOAT's own text keeps six.
std::string SelectList(const std::vector<ColumnInfo>& columns);
// "SELECT <list> FROM `db`.`table`".
std::string SelectRowsFrom(const std::string& db, const std::string& table, const std::vector<ColumnInfo>& columns);

// The integer kinds the SQL client reads as signed 64-bit values.
bool IsIntegerType(const std::string& type);
const ColumnInfo* FindColumn(const std::vector<ColumnInfo>& schema, const std::string& name);

}  // namespace binlog_sync
