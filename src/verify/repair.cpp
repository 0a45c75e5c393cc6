/*
 * Builds repair statements as text from a table's shape and a row's exact forms or key. Column
 * names and values are listed by separate helpers that both follow the order of shape.columns, and
 * that shared order is what pairs each value with its column.
 */
#include "verify/repair.h"

#include <fmt/format.h>

#include "binlog_sync/common/sql_text.h"
#include "platform/common/hex.h"

namespace verify {

using binlog_sync::QuoteIdentifier;

namespace {

std::string ColumnList(const TableShape& shape) {
  std::string out;
  for (size_t i = 0; i < shape.columns.size(); ++i) out += (i ? ", " : "") + QuoteIdentifier(shape.columns[i].name);
  return out;
}

// `row` needs an entry for every column, in the same order; the index is not checked.
std::string ValueList(const TableShape& shape, const RowForms& row) {
  std::string out;
  for (size_t i = 0; i < shape.columns.size(); ++i) out += (i ? ", " : "") + ValueLiteral(shape.columns[i], row[i]);
  return out;
}

}  // namespace

// REPLACE removes rows that clash on the primary key or any unique key before it inserts.
std::string ReplaceStatement(const TableShape& shape, const RowForms& row) {
  return fmt::format("REPLACE INTO {} ({}) VALUES ({})", TableName(shape), ColumnList(shape), ValueList(shape, row));
}

std::string InsertStatement(const TableShape& shape, const RowForms& row) {
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", TableName(shape), ColumnList(shape), ValueList(shape, row));
}

std::string DeleteByKey(const TableShape& shape, const KeyValue& key) {
  return fmt::format("DELETE FROM {} WHERE {}", TableName(shape), KeyEqualsPredicate(shape, key));
}

std::string DeleteOneRow(const TableShape& shape, const RowForms& row) {
  // By exact forms: a collation's equality could pick a row that only looks equal.
  std::string where;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    if (i) where += " AND ";
    // Comparing with "= NULL" is never true in SQL, so a NULL column needs IS NULL to match.
    if (!row[i]) {
      where += QuoteIdentifier(shape.columns[i].name) + " IS NULL";
      continue;
    }
    where += ExactForm(shape.columns[i]) + " = ";
    platform::AppendHexLiteral(where, *row[i]);
  }
  // Identical rows all match the condition; LIMIT 1 removes a single copy, so a surplus of two
  // takes two statements.
  return fmt::format("DELETE FROM {} WHERE {} LIMIT 1", TableName(shape), where);
}

}  // namespace verify
