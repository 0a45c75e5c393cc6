/*
 * Reduces a table to one short string that the server computes itself, so two servers can be
 * compared without fetching rows. TableDigest reads the column names in ordinal order, then builds
 * one query that hashes each row and combines the hashes. TableNames gives an empty list when its
 * query fails, just as for a schema without base tables.
 */
#include "support/digest.h"

#include <fmt/format.h>

namespace testsupport {
namespace {

// Doubles a backtick inside the name, so a`b becomes `a``b`.
std::string Quote(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

std::vector<std::string> TableNames(sql::Pool& pool, const std::string& schema) {
  std::vector<std::string> names;
  auto rows = pool.Query(
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' "
      "ORDER BY TABLE_NAME",
      {schema});
  if (!rows.ok()) return names;
  while (rows->Next()) {
    std::string n;
    if (!rows->Scan({n})) names.push_back(n);
  }
  return names;
}

std::string TableDigest(sql::Pool& pool, const std::string& schema, const std::string& table) {
  std::vector<std::string> columns;
  {
    auto rows = pool.Query(
        "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY "
        "ORDINAL_POSITION",
        {schema, table});
    if (!rows.ok()) return "missing";
    while (rows->Next()) {
      std::string n;
      if (rows->Scan({n})) return "missing";
      columns.push_back(n);
    }
  }
  if (columns.empty()) return "missing";
  std::string concat = "CONCAT_WS(0x1f";
  for (const auto& c : columns) {
    // CONCAT_WS drops NULL arguments, so a NULL becomes 'N', which is no hex digit: (NULL, 'A')
    // gives N and 41, ('N', 'A') gives 4E and 41.
    concat += ", IFNULL(HEX(" + Quote(c) + "), 'N')";
  }
  concat += ")";
  // Two equal rows cancel out under BIT_XOR; the count and the sum still show them.
  std::string digest;
  // Order-independent, so no session settings or sorting are needed.
  std::string sqlText = fmt::format(
      "SELECT CONCAT(COUNT(*), ':', IFNULL(SUM(CRC32(r)), 0), ':', IFNULL(BIT_XOR(CONV(LEFT(MD5(r), 16), 16, 10)), 0)) "
      "FROM (SELECT {} AS r FROM {}.{}) AS d",
      concat, Quote(schema), Quote(table));
  if (auto err = pool.QueryRow(sqlText, {}, {digest})) return "missing: " + err->message();
  return digest;
}

}  // namespace testsupport
