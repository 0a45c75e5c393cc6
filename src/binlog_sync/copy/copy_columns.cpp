#include "binlog_sync/copy/copy_columns.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "binlog_sync/common/sql_text.h"
#include "binlog_sync/common/table_names.h"

namespace binlog_sync {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsGeneratedColumn(const ColumnInfo& c) {
  std::string extra(c.Extra);
  std::transform(extra.begin(), extra.end(), extra.begin(), [](unsigned char ch) { return std::toupper(ch); });
  for (const char* kind : {"VIRTUAL GENERATED", "STORED GENERATED", "PERSISTENT GENERATED"})
    if (extra.find(kind) != std::string::npos) return true;
  return false;
}

bool IsFloatType(const std::string& type) { return Lower(type) == "float"; }

}  // namespace

bool IsIntegerType(const std::string& type) {
  static const std::set<std::string> kInts = {"tinyint", "smallint", "mediumint", "int", "bigint", "year"};
  return kInts.count(Lower(type)) > 0;
}

const ColumnInfo* FindColumn(const std::vector<ColumnInfo>& schema, const std::string& name) {
  for (const auto& c : schema)
    if (c.Name == name) return &c;
  return nullptr;
}

std::vector<ColumnInfo> CopiedColumns(const std::vector<ColumnInfo>& schema) {
  std::vector<ColumnInfo> copied;
  for (const auto& c : schema)
    if (!IsGeneratedColumn(c)) copied.push_back(c);
  return copied;
}

std::string InsertColumnList(const std::vector<ColumnInfo>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + QuoteIdentifier(c.Name);
  return out;
}

std::string SelectList(const std::vector<ColumnInfo>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += IsFloatType(c.Type) ? "CAST(" + QuoteIdentifier(c.Name) + " AS DOUBLE)" : QuoteIdentifier(c.Name);
  }
  return out;
}

std::string SelectRowsFrom(const std::string& db, const std::string& table, const std::vector<ColumnInfo>& columns) {
  return "SELECT " + SelectList(columns) + " FROM " + Qualified(db, table);
}

}  // namespace binlog_sync
