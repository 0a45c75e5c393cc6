#pragma once
// What the secondary's catalogue says of a table, lined up with the table
// map of a rows event: which columns the statements write and which key
// finds a row.

#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/apply/sqlbuilder.h"
#include "platform/binlogclient/events.h"

namespace binlog_sync {

// What the secondary's catalogue says of a table beyond its column names:
// which columns it computes itself and which keys find a row.
struct CatalogColumn {
  std::string name;
  std::string extra;       // EXTRA: "VIRTUAL GENERATED", "on update current_timestamp()", ...
  std::string generation;  // GENERATION_EXPRESSION; "ROW START" / "ROW END" for a period column
  bool nullable = true;
};
struct CatalogKey {
  std::string name;  // "PRIMARY" for the primary key
  std::string type;  // INDEX_TYPE; "HASH" for a long unique, kept in a hidden column
  std::vector<std::string> columns;
  bool nullable = false;  // one of its columns may be NULL
};
struct TableCatalog {
  std::vector<CatalogColumn> columns;  // in ordinal order; hidden columns are not listed
  std::vector<CatalogKey> uniqueKeys;
  bool systemVersioned = false;
  // A foreign key names the table, either side; a trigger acts on its rows.
  bool foreignKeys = false;
  bool triggers = false;
  // The account may see the table's triggers (it holds TRIGGER on it).
  bool triggersVisible = false;
};

// How rows of one table are written, and the row-end column of a
// system-versioned table (a row is current while it holds its type's maximum).
struct TableFacts {
  TableShape shape;
  std::optional<size_t> rowEnd;
  // The shape's key is the table's one unique key and nothing on the
  // secondary (foreign key, trigger, history) ties a row to another: each
  // row's changes stand alone, so those inside one secondary transaction
  // may be folded into their net effect (FoldRowChanges).
  bool rowsStandAlone = false;
  // Its AUTO_INCREMENT column, if any, is in that key.
  bool autoIncrementKey = false;
};

// Lines the catalogue up with the table map: by name when `binlogNames` has
// the names the primary wrote, else by position, the columns the catalogue
// does not list (row start and end, then long-unique hashes) last.
// nullopt when some column of the map cannot be accounted for.
std::optional<TableFacts> ResolveTableFacts(const binlog::TableMap& map, const std::vector<std::string>& binlogNames,
                                            const TableCatalog& catalog);
// True unless the row-end value shows a row of a system-versioned table's history.
bool IsCurrentVersion(const RowValue& rowEnd);

}  // namespace binlog_sync
