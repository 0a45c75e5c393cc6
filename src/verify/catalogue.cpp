/*
 * Builds a table's description from INFORMATION_SCHEMA, for other code to turn into exact SQL
 * expressions. ReadShape drives it: ReadColumns runs first and derives each column's value class
 * and flags from its data type, then ReadKey turns the primary key's names into indexes into those
 * columns, so the two cannot be swapped. Failures come back as errors wrapped with the step that
 * failed, and no state is kept between calls.
 */
#include "verify/catalogue.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "binlog_sync/common/key_range.h"

namespace verify {

using platform::Error;
using platform::Result;

namespace {


// The match is exact and case-sensitive, so callers pass lower-case type names.
bool In(const std::string& type, std::initializer_list<const char*> list) {
  return std::find_if(list.begin(), list.end(), [&](const char* n) { return type == n; }) != list.end();
}

// Charset and collation names go into SQL text unquoted (CONVERT ... USING,
// COLLATE): accept only what such names are made of.
bool PlainName(const std::string& name) {
  // An empty name passes, as it must: non-character columns have no charset or collation. The
  // unsigned char parameter matters because isalnum is undefined for negative values.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

// Takes the bare lower-case type name: "int" gives kNumber, while "INT" or "int(10) unsigned"
// would fall through to kOther, as the date and time types do on purpose.
ValueClass ClassOf(const std::string& type) {
  if (In(type, {"tinyint", "smallint", "mediumint", "int", "bigint", "decimal", "year"})) return ValueClass::kNumber;
  if (In(type, {"float", "double"})) return ValueClass::kReal;
  if (type == "bit") return ValueClass::kBits;
  if (In(type, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "enum", "set", "json"}))
    return ValueClass::kText;
  if (In(type, {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob", "geometry", "point",
                "linestring", "polygon", "multipoint", "multilinestring", "multipolygon", "geometrycollection"}))
    return ValueClass::kBinary;
  return ValueClass::kOther;
}

// Compares by position, so the same columns in another order differ. Database and table names,
// collation and nullability are left out of the comparison. Keys compare as index lists: (a, b) as
// {0, 1} is not (b, a) as {1, 0}.
bool TableShape::SameColumns(const TableShape& other) const {
  if (columns.size() != other.columns.size() || key != other.key) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& a = columns[i];
    const Column& b = other.columns[i];
    if (a.name != b.name || a.columnType != b.columnType || a.charset != b.charset) return false;
  }
  return true;
}

Result<std::vector<std::string>> ListTables(sql::Pool& pool, const std::string& database) {
  auto rows = pool.Query(
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? "
      "AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME",
      {database});
  if (!rows) return rows.error().Wrap("failed to list tables of " + database);
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string name;
    // A Status tests true when it holds an error, the reverse of a Result.
    if (auto st = rows->Scan({name})) return st->Wrap("failed to read table name");
    names.push_back(std::move(name));
  }
  // Next also returns false on an error, so without this check a list cut short would pass for a
  // complete one.
  if (auto st = rows->Err()) return st->Wrap("failed to list tables of " + database);
  return names;
}

namespace {

Result<std::vector<Column>> ReadColumns(sql::Pool& pool, const std::string& database, const std::string& table) {
  auto rows = pool.Query(
      "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, IFNULL(CHARACTER_SET_NAME, ''), IFNULL(COLLATION_NAME, ''), "
      "IS_NULLABLE "
      "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {database, table});
  if (!rows) return rows.error().Wrap("failed to read columns");
  std::vector<Column> columns;
  while (rows->Next()) {
    Column c;
    std::string nullable;
    if (auto st = rows->Scan({c.name, c.dataType, c.columnType, c.charset, c.collation, nullable}))
      return st->Wrap("failed to read column");
    // Must come before the classification below, which matches lower-case names only.
    std::transform(c.dataType.begin(), c.dataType.end(), c.dataType.begin(), ::tolower);
    if (!PlainName(c.charset) || !PlainName(c.collation))
      return Error("unexpected character set name for column " + c.name);
    c.valueClass = ClassOf(c.dataType);
    c.ordinal = binlog_sync::IsOrdinalType(c.dataType);
    // YEAR is absent because ClassOf makes it a number. The flag separates these types from the
    // rest of kOther, which the digests hash like strings.
    c.temporal = In(c.dataType, {"date", "time", "datetime", "timestamp"});
    // Anything but "NO" counts as nullable, which keeps the IFNULL in the row expressions; without
    // it a single NULL would turn a whole CONCAT into NULL.
    c.nullable = nullable != "NO";
    columns.push_back(std::move(c));
  }
  if (auto st = rows->Err()) return st->Wrap("failed to read columns");
  return columns;
}

// Needs shape.columns already filled. For columns (a, b, c) and PRIMARY KEY (c, a) the result is
// {2, 0}; a table without a primary key gives an empty list, not an error.
Result<std::vector<size_t>> ReadKey(sql::Pool& pool, const TableShape& shape) {
  auto rows = pool.Query(
      "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
      "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
      {shape.database, shape.table});
  if (!rows) return rows.error().Wrap("failed to read primary key");
  std::vector<size_t> key;
  while (rows->Next()) {
    std::string name;
    if (auto st = rows->Scan({name})) return st->Wrap("failed to read key column");
    auto it = std::find_if(shape.columns.begin(), shape.columns.end(), [&](const Column& c) { return c.name == name; });
    // The hidden row_end of a system-versioned table: current rows are told
    // apart by the visible key columns alone.
    if (it == shape.columns.end()) continue;
    key.push_back(static_cast<size_t>(it - shape.columns.begin()));
  }
  if (auto st = rows->Err()) return st->Wrap("failed to read primary key");
  return key;
}

}  // namespace

Result<std::optional<TableShape>> ReadShape(sql::Pool& pool, const std::string& database, const std::string& table) {
  TableShape shape{database, table, {}, {}};
  auto columns = ReadColumns(pool, database, table);
  if (!columns) return columns.error();
  // An absent table shows up as a successful query with no rows, so it is reported as nullopt
  // rather than as an error.
  if (columns->empty()) return std::optional<TableShape>();
  shape.columns = std::move(columns.value());
  auto key = ReadKey(pool, shape);
  if (!key) return key.error();
  shape.key = std::move(key.value());
  return std::optional<TableShape>(std::move(shape));
}

}  // namespace verify
