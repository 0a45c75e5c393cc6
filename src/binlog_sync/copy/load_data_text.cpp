/*
 * Writes rows as tab-separated fields ended by a newline, and parses such text back into rows. The
 * two directions are a pair: the parser takes an unescaped tab or newline as a separator, so those
 * characters inside a field must arrive escaped. Types are lost on the way, since a field that is
 * not NULL comes back as a string.
 */
#include "binlog_sync/copy/load_data_text.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "binlog_sync/common/load_data_text.h"

namespace binlog_sync {

using platform::Error;
using platform::Result;

bool LoadDataCopies(const std::vector<ColumnInfo>& columns) {
  static const std::set<std::string> kText = {
      "tinyint", "smallint", "mediumint", "int",      "bigint",     "year",       "decimal",  "float",
      "double",  "char",     "varchar",   "tinytext", "text",       "mediumtext", "longtext", "binary",
      "varbinary", "tinyblob", "blob",    "mediumblob", "longblob", "date",       "datetime", "timestamp",
      "time",    "enum",     "set",       "json"};
  // One type outside the list turns the whole table down; an empty column list passes.
  return std::all_of(columns.begin(), columns.end(), [](const ColumnInfo& c) {
    std::string type = c.Type;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return kText.count(type) > 0;
  });
}

void AppendLoadDataRow(std::string& out, const std::vector<sql::Value>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += '\t';
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            AppendLoadDataNull(out);
          } else if constexpr (std::is_same_v<T, std::string>) {
            AppendLoadDataField(out, x);
          } else {
            // Integers exactly, floating point in its shortest round-trip form.
            fmt::format_to(std::back_inserter(out), "{}", x);
          }
        },
        row[i]);
  }
  out += '\n';
}

Result<std::vector<std::vector<sql::Value>>> ParseLoadDataRows(std::string_view text, size_t columns) {
  std::vector<std::vector<sql::Value>> rows;
  std::vector<sql::Value> row;
  std::string field;
  bool escaped = false, nullField = false;
  // The NULL mark wins over collected text. The clear() is needed because a moved-from string has
  // no specified content.
  auto endField = [&] {
    if (nullField) row.emplace_back(std::monostate{});
    else row.emplace_back(std::move(field));
    field.clear();
    nullField = false;
  };
  for (char c : text) {
    if (escaped) {
      escaped = false;
      switch (c) {
        case 't': field += '\t'; break;
        case 'n': field += '\n'; break;
        case '0': field += '\0'; break;
        case 'N': nullField = true; break;
        default: field += c;
      }
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '\t') {
      endField();
    } else if (c == '\n') {
      endField();
      // endField has already added the last field, so the count is complete here; a blank line
      // counts as one empty field.
      if (row.size() != columns) return Error(fmt::format("a page row of {} fields, not {}", row.size(), columns));
      rows.push_back(std::move(row));
      row = {};
    } else {
      field += c;
    }
  }
  if (!row.empty() || !field.empty() || escaped) return Error("a page ends inside a row");
  return rows;
}

}  // namespace binlog_sync
