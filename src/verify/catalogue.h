#pragma once
// What the verifier needs to know of a table: its columns, how each one's
// value is read exactly, and its primary key.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace verify {

// How a column's value is read and written back exactly.
enum class ValueClass {
  kNumber,   // integers, DECIMAL, YEAR: their decimal text is exact
  kReal,     // FLOAT, DOUBLE: by mantissa and exponent
  kBits,     // BIT: as an unsigned integer
  kText,     // character data (CHAR .. LONGTEXT, ENUM, SET, JSON) in its own charset
  kBinary,   // byte strings and geometry
  kOther,    // temporal and other types: their text form
};

struct Column {
  std::string name;
  std::string dataType;    // lower case, as INFORMATION_SCHEMA gives it
  std::string columnType;  // the full type, "int(10) unsigned"
  std::string charset;     // empty for non-character columns
  std::string collation;
  ValueClass valueClass = ValueClass::kOther;
  bool ordinal = false;    // ENUM, SET: ordered by their index, not their text
  bool temporal = false;   // DATE, TIME, DATETIME, TIMESTAMP: text without ';'
  bool nullable = true;
};

struct TableShape {
  std::string database;
  std::string table;
  std::vector<Column> columns;
  std::vector<size_t> key;  // primary key columns, in key order; empty without one

  std::string QualifiedName() const { return database + "." + table; }
  bool SameColumns(const TableShape& other) const;
};

ValueClass ClassOf(const std::string& dataType);

// Base tables of `database` (system-versioned ones included), sorted by
// name; an absent database has none.
platform::Result<std::vector<std::string>> ListTables(sql::Pool& pool, const std::string& database);
// The table's shape; nullopt when the table does not exist.
platform::Result<std::optional<TableShape>> ReadShape(sql::Pool& pool, const std::string& database,
                                                      const std::string& table);

}  // namespace verify
