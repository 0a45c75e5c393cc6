#pragma once
// Turns row images into INSERT, UPDATE and DELETE statement texts with the
// values as SQL literals. No I/O, no state, never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binlog_sync/common/sql_text.h"
#include "platform/binlogclient/events.h"
#include "platform/binlogclient/row_value.h"

namespace binlog_sync {

using binlog::RowValue;
using binlog::TableMap;
using RowImage = std::vector<RowValue>;

// What the row statements do with one column of a table.
struct ColumnUse {
  // False for a column the secondary fills itself: generated, hidden by the
  // server (long-unique hashes), a system-versioned table's row start and end.
  bool written = true;
  // Assigned by every UPDATE, changed or not, so that the secondary does not
  // stamp its own time into it (ON UPDATE CURRENT_TIMESTAMP).
  bool alwaysSet = false;
  bool nullable = true;  // matched with <=> instead of =
};

// Which columns the row statements write and which find the row. Without a
// shape every column is written and a row is found by the first column.
struct TableShape {
  std::vector<ColumnUse> columns;  // by column index; columns past the end are written
  // Columns of a primary or unique key of non-null columns. Empty: a row is
  // found by every written column, and only the first such row is touched.
  std::vector<uint32_t> key;

  ColumnUse use(size_t column) const { return column < columns.size() ? columns[column] : ColumnUse{}; }
};

class SQLBuilder {
 public:
  // `map` may be null; only its column names are read. `shape` may be null.
  std::string BuildInsert(std::string_view schema, std::string_view table, const TableMap* map,
                          const RowImage& row, const TableShape* shape = nullptr) const;
  // BuildInsert in two parts, so that rows of one table can share a head:
  // the statement is the head, " VALUES " and the values tuple.
  // "INSERT INTO `s`.`t` (`a`, `b`)", without a list when no column is written.
  std::string BuildInsertHead(std::string_view schema, std::string_view table, const TableMap* map,
                              size_t columnCount, const TableShape* shape = nullptr) const;
  // "('1', NULL)": the values of the written columns.
  void AppendInsertValues(std::string& out, const RowImage& row, const TableShape* shape = nullptr) const;
  // The LOAD DATA LOCAL INFILE that writes what BuildInsertHead's INSERTs
  // write, its file of AppendLoadDataLine's lines read as the binary
  // character set, as X'..' literals are. Empty unless every written
  // column's values read as text (binlog::ValuesReadAsText of its type in
  // `types`, the binlog's table map; `map` names the columns).
  std::string BuildLoadDataHead(std::string_view schema, std::string_view table, const TableMap* map,
                                const TableMap& types, size_t columnCount, const TableShape* shape = nullptr) const;
  // The line of a values tuple of AppendInsertValues in that file; false
  // when the tuple holds an unquoted number, which LOAD DATA would read
  // otherwise.
  static bool AppendLoadDataLine(std::string& out, std::string_view tuple);
  std::string BuildUpdate(std::string_view schema, std::string_view table, const TableMap* map,
                          const RowImage& before, const RowImage& after, const TableShape* shape = nullptr) const;
  std::string BuildDelete(std::string_view schema, std::string_view table, const TableMap* map,
                          const RowImage& row, const TableShape* shape = nullptr) const;
  // For an UPDATE that moves its row to another key: "DELETE FROM t WHERE
  // <old key> AND EXISTS (SELECT 1 FROM t WHERE <new key>)", which removes
  // the row at its old key only when it is at its new key already. Empty
  // when the shape has no key or the key's values stay the same.
  std::string BuildMovedRowCleanup(std::string_view schema, std::string_view table, const TableMap* map,
                                   const RowImage& before, const RowImage& after, const TableShape* shape) const;
  // DELETE by key for many rows at once: "DELETE FROM `s`.`t` WHERE (`k`) IN "
  // followed by "(" tuples ")"; each tuple means what BuildDelete's WHERE
  // means for its row. Only where CanDeleteByKey holds.
  static bool CanDeleteByKey(const RowImage& row, const TableShape* shape);
  std::string BuildDeleteByKeyHead(std::string_view schema, std::string_view table, const TableMap* map,
                                   const TableShape& shape) const;
  // "('1', 'a')": the row's key values.
  void AppendKeyTuple(std::string& out, const RowImage& row, const TableShape& shape) const;
  std::string getColumnName(const TableMap* map, int64_t index) const;

 private:
  // " WHERE ..." finding the row whose image is `row` (and " LIMIT 1" when
  // no key says that only one row can match).
  void appendRowMatch(std::string& out, const TableMap* map, const RowImage& row, const TableShape* shape) const;
  // " (`a`, `b`)" of the written columns; nothing when none is.
  void appendColumnList(std::string& out, const TableMap* map, size_t columnCount, const TableShape* shape) const;
};

// NULL; text and byte strings as quoted literals unless their bytes are not
// known to be UTF-8 (encoding binary or another character set, or failing
// validUTF8), then as X'..' so that they arrive byte for byte; an empty
// string is always ''. Numbers quoted in their default text form (UNSIGNED
// values as unsigned); BIT values as an unquoted integer, which the server
// stores as the same bits.
std::string formatValue(const RowValue& value);
bool valuesEqual(const RowValue& a, const RowValue& b);


// A statement of this builder with some value literals taken out as '?'
// placeholders; the statement means the same with the arguments bound.
struct ParameterizedStatement {
  struct Argument {
    std::string bytes;
    bool binary;  // from an X'..' literal; else text of the connection's character set
  };
  std::string text;
  std::vector<Argument> arguments;  // in placeholder order
};

// Takes the longest value literals out of `statement` (made by SQLBuilder)
// until its text is at most `maxText` bytes, or no literal is left.
ParameterizedStatement TakeOutLongestLiterals(std::string_view statement, size_t maxText);

}  // namespace binlog_sync
