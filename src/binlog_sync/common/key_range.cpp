/*
 * Builds the SQL text that walks a table in key order: select list, ordering, highest key and the
 * comparison with a key value. The pieces must agree on column order and on reading ordinal
 * columns as numbers, or a page would start at the wrong row.
 */
#include "binlog_sync/common/key_range.h"

#include <fmt/format.h>

#include "binlog_sync/common/sql_text.h"

namespace binlog_sync {

bool IsOrdinalType(std::string_view dataType) { return dataType == "enum" || dataType == "set"; }

std::string KeyValueForm(const KeyColumn& column) {
  // Adding 0 makes the server return the member index instead of the label.
  if (column.ordinal) return QuoteIdentifier(column.name) + " + 0";
  return QuoteIdentifier(column.name);
}

std::string KeyValueForms(const std::vector<KeyColumn>& key) {
  std::string out;
  for (const auto& c : key) out += (out.empty() ? "" : ", ") + KeyValueForm(c);
  return out;
}

std::string KeyOrderBy(const std::vector<KeyColumn>& key, bool descending) {
  std::string out;
  // The bare column already sorts by index, and an expression here would keep an index from giving
  // the order.
  for (const auto& c : key) out += (out.empty() ? "" : ", ") + QuoteIdentifier(c.name) + (descending ? " DESC" : "");
  return out;
}

std::string LastKeyQuery(const std::string& table, const std::vector<KeyColumn>& key) {
  return fmt::format("SELECT {} FROM {} ORDER BY {} LIMIT 1", KeyValueForms(key), table, KeyOrderBy(key, true));
}

// For key (a, b), kAfter and "?" operands the text is (`a` >= ? AND ((`a` > ?) OR (`a` = ? AND `b`
// > ?))) with operands 0, 0, 0, 1. The key needs at least one column.
KeyPredicate KeyBeyond(const std::vector<KeyColumn>& key, KeyBound bound,
                       const std::function<std::string(size_t)>& operand) {
  const bool after = bound == KeyBound::kAfter;
  const char* last = after ? ">" : "<=";
  const char* before = after ? ">" : "<";
  KeyPredicate out;
  auto compare = [&](size_t j, const char* op) {
    out.operands.push_back(j);
    return fmt::format("{} {} {}", QuoteIdentifier(key[j].name), op, operand(j));
  };
  // The leading bound on the first column lets the optimizer use one range.
  std::string text;
  if (key.size() > 1) text = compare(0, after ? ">=" : "<=") + " AND (";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) text += " OR ";
    text += "(";
    for (size_t j = 0; j <= i; ++j) {
      if (j) text += " AND ";
      // Only the last column's comparison may include equality: with kUpTo, "<=" on an earlier
      // column would let in rows whose later columns lie past the bound.
      text += compare(j, j < i ? "=" : (i + 1 == key.size() ? last : before));
    }
    text += ")";
  }
  if (key.size() > 1) text += ")";
  out.text = "(" + text + ")";
  return out;
}

}  // namespace binlog_sync
