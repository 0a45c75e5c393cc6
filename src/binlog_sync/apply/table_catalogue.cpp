/*
 * Answers what a rows event needs to know of its table on the secondary, from INFORMATION_SCHEMA,
 * and keeps the answers as long as they hold. A schema hash comes first: Facts takes it from the
 * caller and reuses a kept catalogue only under the same hash. ResolveTableFacts then lines that
 * catalogue up with the event's table map. Hashes and column names are kept only with keepReads
 * set, catalogues and the set of referenced tables regardless of it. Forget empties all four
 * caches, also after a reconnect.
 */
#include "binlog_sync/apply/table_catalogue.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "binlog_sync/apply/row_values.h"
#include "binlog_sync/common/table_names.h"

namespace binlog_sync {

using binlog::ColumnDef;
using platform::Result;
using platform::Status;

namespace {

// Covers names, types, nullability and order of the columns, and nothing else: a change to keys,
// triggers, foreign keys or versioning leaves the hash as it was, so an equal hash alone does not
// prove a kept catalogue current. Being an aggregate without GROUP BY, the query gives one row
// even when no column matches, with NULL as its value.
constexpr std::string_view kSchemaHashQuery =
    "SELECT MD5(GROUP_CONCAT(CONCAT(COLUMN_NAME, ':', DATA_TYPE, ':', IS_NULLABLE) ORDER BY ORDINAL_POSITION)) "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

// Names plus what a table map without metadata leaves unsaid, in one round trip.
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE LIKE '%unsigned%', IFNULL(CHARACTER_SET_NAME, ''), DATA_TYPE, "
    "IFNULL(CHARACTER_OCTET_LENGTH, 0) FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

// The account as the privilege tables name it: 'user'@'host'.
#define BINLOG_SYNC_GRANTEE                                                                                       \
  "CONCAT('''', LEFT(CURRENT_USER(), CHAR_LENGTH(CURRENT_USER()) - CHAR_LENGTH(SUBSTRING_INDEX(CURRENT_USER(), " \
  "'@', -1)) - 1), '''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')"

// Per column, unique key part, the table itself, its foreign keys and
// triggers, in one round trip: what decides which columns the stream writes,
// which find a row, and whether rows stand alone.
constexpr std::string_view kTableCatalogQuery =
    "SELECT 'c', COLUMN_NAME, EXTRA, IFNULL(GENERATION_EXPRESSION, ''), IS_NULLABLE = 'YES', ORDINAL_POSITION "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
    "UNION ALL SELECT 'k', INDEX_NAME, COLUMN_NAME, INDEX_TYPE, NULLABLE = 'YES', SEQ_IN_INDEX "
    "FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND NON_UNIQUE = 0 "
    "UNION ALL SELECT 't', TABLE_TYPE, '', '', 0, 0 "
    "FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
    "UNION ALL SELECT 'f', CONSTRAINT_NAME, '', '', 0, 0 "
    "FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ? AND TABLE_NAME = ? "
    "UNION ALL SELECT 'r', TRIGGER_NAME, '', '', 0, 0 "
    "FROM INFORMATION_SCHEMA.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ? "
    // The catalogue lists a table's triggers only to an account that holds
    // TRIGGER on it: without that grant in sight, none are known absent.
    "UNION ALL SELECT 'g', '', '', '', 0, 0 FROM INFORMATION_SCHEMA.USER_PRIVILEGES "
    "WHERE PRIVILEGE_TYPE = 'TRIGGER' AND GRANTEE = " BINLOG_SYNC_GRANTEE " "
    "UNION ALL SELECT 'g', '', '', '', 0, 0 FROM INFORMATION_SCHEMA.SCHEMA_PRIVILEGES "
    "WHERE PRIVILEGE_TYPE = 'TRIGGER' AND GRANTEE = " BINLOG_SYNC_GRANTEE " AND TABLE_SCHEMA = ? "
    "UNION ALL SELECT 'g', '', '', '', 0, 0 FROM INFORMATION_SCHEMA.TABLE_PRIVILEGES "
    "WHERE PRIVILEGE_TYPE = 'TRIGGER' AND GRANTEE = " BINLOG_SYNC_GRANTEE " AND TABLE_SCHEMA = ? AND TABLE_NAME = ? "
    "ORDER BY 1, 6";
#undef BINLOG_SYNC_GRANTEE

// Every table a foreign key refers to. The catalogue finds them only by
// opening every table, so they are read once for all tables.
constexpr std::string_view kReferencedTablesQuery =
    "SELECT DISTINCT REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
    "WHERE REFERENCED_TABLE_NAME IS NOT NULL";

// Compares what the binlog says of the columns, not the table's name or primary key. Two maps that
// both lack column names are told apart by their definitions alone.
bool SameColumns(const binlog::TableMap& a, const binlog::TableMap& b) {
  if (a.columns.size() != b.columns.size() || a.columnNames != b.columnNames) return false;
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const ColumnDef& x = a.columns[i];
    const ColumnDef& y = b.columns[i];
    if (x.type != y.type || x.meta != y.meta || x.nullable != y.nullable || x.isUnsigned != y.isUnsigned ||
        x.collation != y.collation) {
      return false;
    }
  }
  return true;
}


}  // namespace

TableCatalogue::TableCatalogue(sql::PoolRef& secondary, RetryingExecutor& executor)
    : secondary_(secondary), executor_(executor) {
  // The listener holds `this`, so the catalogue must still exist whenever the executor reports a
  // reconnect.
  executor_.AddReconnectListener([this] { Forget(); });
}

// The two locks are taken one after the other, never together. The first two maps have no lock at
// all, so Forget, KeptHash, KeepHash and ColumnNames must not run at the same time as one another.
void TableCatalogue::Forget() {
  keptHashes_.clear();
  keptColumnNames_.clear();
  {
    std::lock_guard lock(referencedMu_);
    referenced_.reset();
  }
  std::unique_lock lock(catalogCacheMu_);
  catalogCache_.clear();
}

Result<bool> TableCatalogue::isReferenced(const std::string& schema, const std::string& table) {
  // Held during the query, so that threads arriving together wait for one read and share it. The
  // query does not go through executor_: its failure returns first and releases this mutex, which
  // a Forget on reconnect also needs, and the retry in Facts then repeats the whole catalogue
  // read.
  std::lock_guard lock(referencedMu_);
  if (!referenced_) {
    Result<sql::Rows> rows = secondary_.Get()->Query(kReferencedTablesQuery, {});
    if (!rows.ok()) return rows.error();
    std::set<std::string> names;
    while (rows->Next()) {
      std::string s, t;
      if (Status err = rows->Scan({s, t})) return *err;
      names.insert(DottedName(s, t));
    }
    // Checked before the set is kept: a result cut short would lack names, and a table missing
    // from it could wrongly pass as one whose rows stand alone.
    if (Status err = rows->Err()) return *err;
    referenced_ = std::move(names);
  }
  return referenced_->contains(DottedName(schema, table));
}

Result<std::string> TableCatalogue::SchemaHash(const std::string& schema, const std::string& table) {
  return executor_.ReadWithRetry<std::string>([&] { return readSchemaHash(schema, table); });
}

// A miss means the table is new here or its columns differ from the kept map's. The column names
// kept for it are then dropped too, so that the next ColumnNames call reads them again.
std::optional<std::string> TableCatalogue::KeptHash(const binlog::TableMap& map) {
  if (!keepReads) return std::nullopt;
  const std::string key = DottedName(map.schema, map.table);
  if (auto kept = keptHashes_.find(key); kept != keptHashes_.end() && SameColumns(*kept->second.map, map)) {
    return kept->second.hash;
  }
  keptColumnNames_.erase(key);
  return std::nullopt;
}

void TableCatalogue::KeepHash(std::shared_ptr<const binlog::TableMap> map, std::string schemaHash) {
  if (!keepReads) return;
  // Built before the entry, because `map` is moved away in the next statement.
  std::string key = DottedName(map->schema, map->table);
  keptHashes_[std::move(key)] = KeptHashEntry{std::move(map), std::move(schemaHash)};
}

Result<std::shared_ptr<const binlog::TableMap>> TableCatalogue::ColumnNames(const std::string& schema,
                                                                           const std::string& table) {
  const std::string key = DottedName(schema, table);
  if (keepReads) {
    if (auto kept = keptColumnNames_.find(key); kept != keptColumnNames_.end()) return kept->second;
  }
  Result<binlog::TableMap> read =
      executor_.ReadWithRetry<binlog::TableMap>([&] { return readColumnNames(schema, table); });
  if (!read.ok()) return read.error();
  // A table the secondary does not list gives a map without columns, not an error, and is kept
  // like any other.
  auto names = std::make_shared<const binlog::TableMap>(std::move(read).value());
  if (keepReads) keptColumnNames_[key] = names;
  return names;
}

Result<std::string> TableCatalogue::readSchemaHash(const std::string& schema, const std::string& table) {
  std::string hash;
  if (Status err = secondary_.Get()->QueryRow(kSchemaHashQuery, {schema, table}, {hash})) return *err;
  return hash;
}

Result<binlog::TableMap> TableCatalogue::readColumnNames(const std::string& schema, const std::string& table) {
  Result<sql::Rows> rows = secondary_.Get()->Query(kColumnsQuery, {schema, table});
  if (!rows.ok()) return rows.error();
  // Local to one attempt, so a retry starts from an empty map and cannot add the same columns
  // twice.
  binlog::TableMap map;
  map.schema = schema;
  map.table = table;
  while (rows->Next()) {
    std::string name;
    int64_t isUnsigned = 0;
    std::string charset;
    std::string dataType;
    int64_t octetLength = 0;
    if (Status err = rows->Scan({name, isUnsigned, charset, dataType, octetLength})) return *err;
    map.columnNames.push_back(std::move(name));
    map.columns.push_back(ColumnFromCatalog(isUnsigned != 0, charset, dataType, octetLength));
  }
  if (Status err = rows->Err()) return *err;
  return map;
}

Result<TableCatalog> TableCatalogue::readTableCatalog(const std::string& schema, const std::string& table) {
  // The values follow the query's markers in order: five schema and table pairs for parts c, k, t,
  // f and r, none for USER_PRIVILEGES, the schema alone for SCHEMA_PRIVILEGES and a last pair for
  // TABLE_PRIVILEGES. A part added to the query needs its values at the same place here.
  Result<sql::Rows> rows = secondary_.Get()->Query(
      kTableCatalogQuery,
      {schema, table, schema, table, schema, table, schema, table, schema, table, schema, schema, table});
  if (!rows.ok()) return rows.error();
  TableCatalog catalog;
  while (rows->Next()) {
    std::string part, a, b, c;
    int64_t nullable = 0;
    int64_t position = 0;
    if (Status err = rows->Scan({part, a, b, c, nullable, position})) return *err;
    if (part == "c") {
      catalog.columns.push_back({std::move(a), std::move(b), std::move(c), nullable != 0});
    } else if (part == "k") {
      // Rows are sorted by position within the key, not by key, so the parts of several keys come
      // mixed. With PRIMARY (a, b) and u (c), both first parts arrive before b, which must still
      // find PRIMARY by name; each key's own parts stay in order.
      auto key = std::find_if(catalog.uniqueKeys.begin(), catalog.uniqueKeys.end(),
                              [&](const CatalogKey& k) { return k.name == a; });
      if (key == catalog.uniqueKeys.end()) key = catalog.uniqueKeys.insert(key, CatalogKey{a, c, {}, false});
      key->columns.push_back(std::move(b));
      // One nullable part makes the whole key nullable: a unique index admits several rows with
      // NULL there, so ChooseKey passes over such a key unless it is the primary one.
      key->nullable = key->nullable || nullable != 0;
    } else if (part == "t") {
      catalog.systemVersioned = a == "SYSTEM VERSIONED";
    } else if (part == "f") {
      catalog.foreignKeys = true;
    } else if (part == "r") {
      catalog.triggers = true;
    } else if (part == "g") {
      // Up to three such rows may come, one per privilege level; one is enough. With none, an
      // empty trigger list proves nothing and MarkStandAlone refuses the table.
      catalog.triggersVisible = true;
    }
  }
  if (Status err = rows->Err()) return *err;
  // The flag stands for both directions, keys from this table and keys to it. The second is looked
  // up only when the first has not already set it.
  if (!catalog.foreignKeys) {
    Result<bool> referenced = isReferenced(schema, table);
    if (!referenced.ok()) return referenced.error();
    catalog.foreignKeys = referenced.value();
  }
  return catalog;
}

Result<std::optional<TableFacts>> TableCatalogue::Facts(const binlog::TableMap& own,
                                                       const std::vector<std::string>& binlogNames,
                                                       const std::string& schemaHash) {
  // Without a hash the secondary lists no columns for the table; a map
  // without column definitions says nothing to line its columns up with.
  if (schemaHash.empty() || own.columns.empty()) return std::optional<TableFacts>();
  const std::string key = DottedName(own.schema, own.table);
  std::shared_ptr<const TableCatalog> catalog;
  {
    std::shared_lock lock(catalogCacheMu_);
    auto it = catalogCache_.find(key);
    // An entry under another hash is ignored here and overwritten after the new read. The shared
    // pointer keeps the catalogue alive once the lock is gone, even if Forget clears the map
    // meanwhile.
    if (it != catalogCache_.end() && it->second.schemaHash == schemaHash) catalog = it->second.catalog;
  }
  // Ends the loop: a kept catalogue that does not fit is read again once, and a catalogue just
  // read is final, fitting or not. No cache lock is held during the read, since a reconnect in it
  // calls Forget, which takes the same mutex.
  bool fresh = false;
  for (;;) {
    if (!catalog) {
      Result<TableCatalog> read =
          executor_.ReadWithRetry<TableCatalog>([&] { return readTableCatalog(own.schema, own.table); });
      if (!read.ok()) return read.error();
      catalog = std::make_shared<const TableCatalog>(std::move(read).value());
      fresh = true;
      std::unique_lock lock(catalogCacheMu_);
      catalogCache_[key] = CachedCatalog{schemaHash, catalog};
    }
    if (catalog->columns.empty()) return std::optional<TableFacts>();
    // Say a table of 3 columns gains implicit system versioning and the binlog gives no names. The
    // hash stays the same, but the map now has 5 columns; the kept catalogue accounts for 3, so
    // nothing is resolved. Read again, it is marked versioned, and 3 listed plus 2 unlisted
    // columns fit.
    std::optional<TableFacts> facts = ResolveTableFacts(own, binlogNames, *catalog);
    if (facts || fresh) {
      if (!facts) {
        // Columns the secondary does not know: every column written, so that
        // the server refuses the row rather than the stream dropping a value,
        // and never more than one row touched.
        facts.emplace();
        for (const binlog::ColumnDef& column : own.columns) facts->shape.columns.push_back({true, false, column.nullable});
        facts->shape.key = own.primaryKey;
      }
      return facts;
    }
    catalog.reset();  // kept from before a change the hash does not show: read again
  }
}


}  // namespace binlog_sync
