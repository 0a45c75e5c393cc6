#include "binlog_sync/apply/handlers.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "binlog_sync/common/logging.h"

namespace binlog_sync {

using binlog::ColumnDef;
using binlog::TextEncoding;
using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kSchemaHashQuery =
    "SELECT MD5(GROUP_CONCAT(CONCAT(COLUMN_NAME, ':', DATA_TYPE, ':', IS_NULLABLE) ORDER BY ORDINAL_POSITION)) "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

// Names plus what a table map without metadata leaves unsaid, in one round trip.
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE LIKE '%unsigned%', IFNULL(CHARACTER_SET_NAME, ''), DATA_TYPE, "
    "IFNULL(CHARACTER_OCTET_LENGTH, 0) FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

// Per column, unique key part and the table itself, in one round trip:
// what decides which columns the stream writes and which find a row.
constexpr std::string_view kTableCatalogQuery =
    "SELECT 'c', COLUMN_NAME, EXTRA, IFNULL(GENERATION_EXPRESSION, ''), IS_NULLABLE = 'YES', ORDINAL_POSITION "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
    "UNION ALL SELECT 'k', INDEX_NAME, COLUMN_NAME, INDEX_TYPE, NULLABLE = 'YES', SEQ_IN_INDEX "
    "FROM INFORMATION_SCHEMA.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND NON_UNIQUE = 0 "
    "UNION ALL SELECT 't', TABLE_TYPE, '', '', 0, 0 "
    "FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY 1, 6";

// Names the server gives the columns it adds unseen: a long unique's hash,
// an implicitly system-versioned table's row start and end.
constexpr std::string_view kHiddenHashPrefix = "db_row_hash_";
constexpr std::string_view kImplicitRowStart = "row_start";
constexpr std::string_view kImplicitRowEnd = "row_end";

// MYSQL_TYPE_STRING: CHAR and BINARY in a table map; the metadata's high
// byte holds the real type, which tells them from ENUM and SET.
constexpr uint8_t kTypeString = 254;

std::string QualifiedKey(const std::string& schema, const std::string& table) {
  std::string key;
  key.reserve(schema.size() + 1 + table.size());
  key.append(schema).append(".").append(table);
  return key;
}

const binlog::TableMap& RequireTableMap(const binlog::RowsEvent& event) {
  if (!event.tableMap) throw std::invalid_argument("rows event without a table map");
  return *event.tableMap;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// BINARY(N): the length N to pad to, or 0 for any other column.
size_t FixedBinaryLength(const ColumnDef& column) {
  if (column.type != kTypeString || column.encoding != TextEncoding::kBinary) return 0;
  uint8_t realType = static_cast<uint8_t>((column.meta >> 8) | 0x30);
  if (realType != kTypeString) return 0;
  return (((column.meta >> 4) & 0x300) ^ 0x300) + (column.meta & 0xFF);
}

// INET6 and UUID travel like BINARY(16): their stored bytes, with trailing
// zero bytes dropped when the primary writes no row metadata. The server takes
// exactly 16 bytes of the binary character set as the stored form.
constexpr size_t kFixedBinaryTypeLength = 16;
bool IsFixedBinaryType(const std::string& dataType) { return dataType == "inet6" || dataType == "uuid"; }

TextEncoding EncodingOf(const std::string& charset, const std::string& dataType) {
  if (dataType == "binary" || dataType == "varbinary" || IsFixedBinaryType(dataType)) return TextEncoding::kBinary;
  if (charset.empty()) return TextEncoding::kUnknown;
  if (charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4") return TextEncoding::kUtf8;
  if (charset == "binary") return TextEncoding::kBinary;
  return TextEncoding::kOther;
}

// A column as a table map with full metadata would describe it.
ColumnDef ColumnFromCatalog(bool isUnsigned, const std::string& charset, const std::string& dataType,
                            int64_t octetLength) {
  ColumnDef column;
  if (isUnsigned) column.isUnsigned = true;
  const std::string type = Lower(dataType);
  column.encoding = EncodingOf(Lower(charset), type);
  if (IsFixedBinaryType(type)) octetLength = kFixedBinaryTypeLength;
  else if (type != "binary") octetLength = 0;
  if (octetLength > 0 && octetLength <= 255) {
    column.type = kTypeString;
    column.meta = static_cast<uint16_t>((kTypeString << 8) | octetLength);
  }
  return column;
}

bool NeedsFix(const ColumnDef& column, const RowValue& value) {
  switch (value.kind()) {
    case RowValue::Kind::kSigned:
      return column.isUnsigned.value_or(false);
    case RowValue::Kind::kBytes:
      return value.encoding() == TextEncoding::kUnknown && column.encoding != TextEncoding::kUnknown;
    case RowValue::Kind::kText:
      return (value.encoding() == TextEncoding::kUnknown && column.encoding != TextEncoding::kUnknown) ||
             value.str().size() < FixedBinaryLength(column);
    default:
      return false;
  }
}

void Fix(const ColumnDef& column, RowValue& value) {
  if (value.kind() == RowValue::Kind::kSigned) {
    if (column.isUnsigned.value_or(false)) value = value.asUnsignedOfWidth();
    return;
  }
  if (value.kind() != RowValue::Kind::kText && value.kind() != RowValue::Kind::kBytes) return;
  if (value.encoding() == TextEncoding::kUnknown) value.setEncoding(column.encoding);
  size_t length = FixedBinaryLength(column);
  if (value.str().size() < length) value.mutableStr().resize(length, '\0');
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Column names compare without regard to letter case.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What one column of the map is, as far as the statements care.
enum class ColumnRole : uint8_t { kPlain, kGenerated, kRowStart, kRowEnd, kHiddenHash, kUnknown };

struct LinedUpColumn {
  ColumnRole role = ColumnRole::kUnknown;
  const CatalogColumn* catalog = nullptr;
};

ColumnRole RoleOf(const CatalogColumn& column) {
  if (column.generation == "ROW START") return ColumnRole::kRowStart;
  if (column.generation == "ROW END") return ColumnRole::kRowEnd;
  if (Contains(Lower(column.extra), "generated")) return ColumnRole::kGenerated;
  return ColumnRole::kPlain;
}

bool HasExplicitPeriod(const TableCatalog& catalog) {
  return std::any_of(catalog.columns.begin(), catalog.columns.end(),
                     [](const CatalogColumn& c) { return RoleOf(c) == ColumnRole::kRowStart; });
}

// The map's columns that the catalogue does not list, in the order the server
// keeps them: row start and end of implicit versioning, then one hash per
// long unique.
std::vector<ColumnRole> UnlistedColumns(const TableCatalog& catalog) {
  std::vector<ColumnRole> roles;
  if (catalog.systemVersioned && !HasExplicitPeriod(catalog)) {
    roles.push_back(ColumnRole::kRowStart);
    roles.push_back(ColumnRole::kRowEnd);
  }
  for (const CatalogKey& key : catalog.uniqueKeys) {
    if (key.type == "HASH") roles.push_back(ColumnRole::kHiddenHash);
  }
  return roles;
}

ColumnRole UnlistedRoleByName(const std::string& name, const TableCatalog& catalog) {
  std::string lower = Lower(name);
  if (lower.starts_with(kHiddenHashPrefix)) return ColumnRole::kHiddenHash;
  if (catalog.systemVersioned && !HasExplicitPeriod(catalog)) {
    if (lower == kImplicitRowStart) return ColumnRole::kRowStart;
    if (lower == kImplicitRowEnd) return ColumnRole::kRowEnd;
  }
  return ColumnRole::kUnknown;
}

std::optional<std::vector<LinedUpColumn>> LineUp(size_t count, const std::vector<std::string>& binlogNames,
                                                 const TableCatalog& catalog) {
  std::vector<LinedUpColumn> out(count);
  if (binlogNames.size() == count) {
    for (size_t i = 0; i < count; ++i) {
      auto it = std::find_if(catalog.columns.begin(), catalog.columns.end(),
                             [&](const CatalogColumn& c) { return SameName(c.name, binlogNames[i]); });
      if (it != catalog.columns.end()) {
        out[i] = {RoleOf(*it), &*it};
      } else {
        out[i].role = UnlistedRoleByName(binlogNames[i], catalog);
        if (out[i].role == ColumnRole::kUnknown) return std::nullopt;
      }
    }
    return out;
  }
  const size_t listed = catalog.columns.size();
  std::vector<ColumnRole> unlisted = count == listed ? std::vector<ColumnRole>{} : UnlistedColumns(catalog);
  if (count != listed + unlisted.size()) return std::nullopt;
  for (size_t i = 0; i < listed; ++i) out[i] = {RoleOf(catalog.columns[i]), &catalog.columns[i]};
  for (size_t i = 0; i < unlisted.size(); ++i) out[listed + i].role = unlisted[i];
  return out;
}

// The first key that finds one row by written columns: the primary key the
// binlog names, the catalogue's primary key, then the narrowest unique key of
// non-null columns. A system-versioned table's keys hold its row end, which
// the secondary keeps itself and never differs among current rows: left out.
std::vector<uint32_t> ChooseKey(const binlog::TableMap& map, const std::vector<LinedUpColumn>& columns,
                                const TableCatalog& catalog) {
  auto usable = [&](std::vector<uint32_t> key) -> std::optional<std::vector<uint32_t>> {
    std::erase_if(key, [&](uint32_t k) {
      return k < columns.size() &&
             (columns[k].role == ColumnRole::kRowStart || columns[k].role == ColumnRole::kRowEnd);
    });
    if (key.empty()) return std::nullopt;
    for (uint32_t k : key) {
      if (k >= columns.size() || columns[k].role != ColumnRole::kPlain) return std::nullopt;
    }
    return key;
  };
  auto indexesOf = [&](const CatalogKey& key) -> std::vector<uint32_t> {
    std::vector<uint32_t> indexes;
    for (const std::string& name : key.columns) {
      auto it = std::find_if(columns.begin(), columns.end(),
                             [&](const LinedUpColumn& c) { return c.catalog && SameName(c.catalog->name, name); });
      // A part the map cannot name makes the key unusable: matching on the
      // rest could touch more than one row.
      if (it == columns.end()) return {};
      indexes.push_back(static_cast<uint32_t>(it - columns.begin()));
    }
    return indexes;
  };

  if (auto key = usable(map.primaryKey)) return *key;
  std::vector<const CatalogKey*> candidates;
  for (const CatalogKey& key : catalog.uniqueKeys) {
    if (key.name == "PRIMARY") {
      if (auto chosen = usable(indexesOf(key))) return *chosen;
    } else if (!key.nullable) {
      candidates.push_back(&key);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CatalogKey* a, const CatalogKey* b) { return a->columns.size() < b->columns.size(); });
  for (const CatalogKey* key : candidates) {
    if (auto chosen = usable(indexesOf(*key))) return *chosen;
  }
  return {};
}

// Largest values of the row-end types: TIMESTAMP(6) in UTC (the later one
// where timestamps reach 2106), and a transaction id as BIGINT UNSIGNED.
constexpr std::string_view kTimestampMaxima[] = {"2038-01-19 03:14:07.999999", "2106-02-07 06:28:15.999999"};

}  // namespace

std::string PrimaryChecksClause(const binlog::RowsEvent& event) {
  // One statement under the primary's settings, on whichever pooled session
  // runs it; the session's own settings stay as they are.
  std::string settings;
  if (event.foreignKeyChecksOff()) settings = "foreign_key_checks=0";
  if (event.uniqueChecksRelaxed()) settings += settings.empty() ? "unique_checks=0" : ", unique_checks=0";
  return settings.empty() ? std::string() : "SET STATEMENT " + settings + " FOR ";
}

ChangeKind ChangeKindOf(uint8_t typeCode) {
  switch (typeCode) {
    case binlog::kWriteRowsEventV0:
    case binlog::kWriteRowsEventV1:
    case binlog::kWriteRowsEventV2:
    case binlog::kWriteRowsCompressedEventV1:
    case binlog::kWriteRowsCompressedEvent:
      return ChangeKind::kInsert;
    case binlog::kUpdateRowsEventV0:
    case binlog::kUpdateRowsEventV1:
    case binlog::kUpdateRowsEventV2:
    case binlog::kUpdateRowsCompressedEventV1:
    case binlog::kUpdateRowsCompressedEvent:
      return ChangeKind::kUpdate;
    case binlog::kDeleteRowsEventV0:
    case binlog::kDeleteRowsEventV1:
    case binlog::kDeleteRowsEventV2:
    case binlog::kDeleteRowsCompressedEventV1:
    case binlog::kDeleteRowsCompressedEvent:
      return ChangeKind::kDelete;
    default:
      return ChangeKind::kUnknown;
  }
}

std::string_view ChangeKindText(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kInsert:
      return "INSERT";
    case ChangeKind::kUpdate:
      return "UPDATE";
    case ChangeKind::kDelete:
      return "DELETE";
    case ChangeKind::kUnknown:
      break;
  }
  return "UNKNOWN";
}

const RowImage& FixRowValues(const binlog::TableMap& map, const RowImage& row, RowImage& scratch) {
  size_t n = std::min(row.size(), map.columns.size());
  size_t first = 0;
  while (first < n && !NeedsFix(map.columns[first], row[first])) ++first;
  if (first == n) return row;
  scratch = row;
  for (size_t i = first; i < n; ++i) Fix(map.columns[i], scratch[i]);
  return scratch;
}

std::optional<TableFacts> ResolveTableFacts(const binlog::TableMap& map, const std::vector<std::string>& binlogNames,
                                            const TableCatalog& catalog) {
  std::optional<std::vector<LinedUpColumn>> columns = LineUp(map.columns.size(), binlogNames, catalog);
  if (!columns) return std::nullopt;
  TableFacts facts;
  facts.shape.columns.resize(columns->size());
  for (size_t i = 0; i < columns->size(); ++i) {
    const LinedUpColumn& c = (*columns)[i];
    ColumnUse& use = facts.shape.columns[i];
    use.written = c.role == ColumnRole::kPlain;
    use.alwaysSet = use.written && c.catalog && Contains(Lower(c.catalog->extra), "on update current_timestamp");
    use.nullable = map.columns[i].nullable;
    if (c.role == ColumnRole::kRowEnd) facts.rowEnd = i;
  }
  facts.shape.key = ChooseKey(map, *columns, catalog);
  return facts;
}

bool IsCurrentVersion(const RowValue& rowEnd) {
  switch (rowEnd.kind()) {
    case RowValue::Kind::kText:
      return std::find(std::begin(kTimestampMaxima), std::end(kTimestampMaxima), rowEnd.str()) !=
             std::end(kTimestampMaxima);
    case RowValue::Kind::kSigned:
      return rowEnd.asSigned() == -1;
    case RowValue::Kind::kUnsigned:
      return rowEnd.asUnsigned() == std::numeric_limits<uint64_t>::max();
    default:
      // Not a row-end form: applied as it stands rather than dropped.
      return true;
  }
}

EventHandlers::EventHandlers(sql::PoolRef& secondaryDB, sql::ConnectionSettings secondarySettings,
                             std::shared_ptr<const StopFlag> stop)
    : secondaryDB(secondaryDB),
      secondarySettings(std::move(secondarySettings)),
      statements_(this->secondarySettings),
      executor_(secondaryDB, this->secondarySettings, std::move(stop)) {
  executor_.AddReconnectListener([this] {
    statements_.Reset();
    forgetCatalogs();
  });
}

void EventHandlers::forgetCatalogs() {
  keptHashes_.clear();
  keptColumnNames_.clear();
  std::unique_lock lock(catalogCacheMu);
  catalogCache.clear();
}

// ---- events ---------------------------------------------------------------

Status EventHandlers::HandleRows(const binlog::EventHeader& header, const binlog::RowsEvent& event) {
  try {
    const binlog::TableMap& own = RequireTableMap(event);
    const std::string& schema = own.schema;
    const std::string& table = own.table;
    if (schema != kReplicatedSchema) return Ok();
    if (isTableSkipped(schema, table)) {
      Warnf("[SKIPPED] Skipping event for {}.{} (too many failures)", schema, table);
      return Ok();
    }
    uint8_t typeCode = event.typeCode != 0 ? event.typeCode : header.type;
    std::string schemaHash;
    if (!group_) Infof("[{}] {}.{}", ChangeKindText(ChangeKindOf(typeCode)), schema, table);
    Result<bool> drift =
        group_ ? keptSchemaDrift(event.tableMap, schemaHash) : detectSchemaDrift(schema, table, schemaHash);
    if (!drift.ok()) return catalogueReadFailed(drift.error(), schema, table);
    if (drift.value()) {
      Warnf("[WARN] Schema drift detected for {}.{}, pausing replication", schema, table);
      markTableFailed(schema, table);
      return Error("schema drift detected");
    }
    return handleSecondaryReplication(event, typeCode, schemaHash);
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleRows panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleRows panic: {}", "unknown exception");
  }
  return Ok();
}

void EventHandlers::HandleQuery(const binlog::QueryEvent& event) {
  try {
    const StatementClass statement = ClassifyStatement(event.statement);
    switch (statement.kind) {
      case StatementKind::kTransactionControl:
        // Row statements are applied one by one in autocommit; a BEGIN would
        // leave a connection inside a transaction nobody ends. A group's
        // transaction takes savepoints, so that rows rolled back to one on
        // the primary go here too.
        if (group_) {
          if (std::optional<std::string> savepoint = SavepointStatement(event.statement)) {
            addToGroup(GroupEntry::Kind::kSavepoint, nullptr, std::move(*savepoint));
          }
        }
        return;
      case StatementKind::kAccount:
        // Never the text: it may hold a password.
        Warnf("[NOT REPLICATED] {} from the binlog is not run: users and grants are not replicated", statement.label);
        return;
      case StatementKind::kTrigger:
        Warnf("[NOT REPLICATED] {} from the binlog is not run: the binlog carries the rows triggers write", statement.label);
        return;
      case StatementKind::kOther:
        break;
    }
    // Any statement may change columns or keys in ways the schema hash does not show.
    forgetCatalogs();
    if (Status err = statements_.Run(event); err && !err->IsStopped()) Errorf("[ERROR] Query failed: {}", *err);
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleQuery panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleQuery panic: {}", "unknown exception");
  }
}

void EventHandlers::HandleTableMap(std::shared_ptr<const binlog::TableMap> map) {
  try {
    if (!map) throw std::invalid_argument("table map event without a body");
    const uint64_t id = map->tableId;
    std::string name = map->schema + '\0' + map->table;  // unlike a dot, in no name
    std::unique_lock lock(tableMapMu);
    auto [named, added] = tableMapIdByName.try_emplace(std::move(name), id);
    if (!added && named->second != id) {
      tableMapCache.erase(named->second);
      named->second = id;
    }
    if (!tableMapCache.contains(id) && tableMapCache.size() >= maxTableMaps) {
      tableMapCache.clear();
      tableMapIdByName.clear();
      tableMapIdByName.emplace(map->schema + '\0' + map->table, id);
    }
    tableMapCache[id] = std::move(map);
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleTableMap panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleTableMap panic: {}", "unknown exception");
  }
}

size_t EventHandlers::tableMapCount() const {
  std::shared_lock lock(tableMapMu);
  return tableMapCache.size();
}

std::shared_ptr<const binlog::TableMap> EventHandlers::GetTableMap(uint64_t tableId) const {
  std::shared_lock lock(tableMapMu);
  auto it = tableMapCache.find(tableId);
  return it == tableMapCache.end() ? nullptr : it->second;
}

// ---- failure counting -----------------------------------------------------

bool EventHandlers::isTableSkipped(const std::string& schema, const std::string& table) const {
  std::string key = QualifiedKey(schema, table);
  std::shared_lock lock(failedTablesMu);
  auto it = failedTables.find(key);
  return it != failedTables.end() && it->second >= maxFailures;
}

void EventHandlers::markTableFailed(const std::string& schema, const std::string& table) {
  int64_t count = 0;
  {
    std::unique_lock lock(failedTablesMu);
    count = ++failedTables[QualifiedKey(schema, table)];
  }
  Warnf("[FAILURE] {}.{} failure count: {}/{}", schema, table, count, maxFailures);
}

void EventHandlers::markTableSuccess(const std::string& schema, const std::string& table) {
  std::string key = QualifiedKey(schema, table);
  std::unique_lock lock(failedTablesMu);
  failedTables[std::move(key)] = 0;
}

// ---- schema drift ---------------------------------------------------------

Result<std::string> EventHandlers::getSchemaHash(const std::string& schema, const std::string& table) {
  std::string hash;
  if (Status err = secondaryDB.Get()->QueryRow(kSchemaHashQuery, {schema, table}, {hash})) return *err;
  return hash;
}

Result<bool> EventHandlers::detectSchemaDrift(const std::string& schema, const std::string& table,
                                              std::string& currentHash) {
  currentHash.clear();
  Result<std::string> hash = executor_.ReadWithRetry<std::string>([&] { return getSchemaHash(schema, table); });
  if (!hash.ok()) {
    if (hash.error().IsStopped() || isConnectionError(hash.error())) return hash.error();
    Warnf("[WARN] Could not get schema hash for {}.{}: {}", schema, table, hash.error());
    return false;
  }
  currentHash = hash.value();
  std::string key = QualifiedKey(schema, table);
  bool known = false;
  std::string recorded;
  {
    std::shared_lock lock(lastSchemaMu);
    auto it = lastSchemaHash.find(key);
    if (it != lastSchemaHash.end()) {
      known = true;
      if (it->second == hash.value()) return false;
      recorded = it->second;
    }
  }
  if (!known) {
    std::unique_lock lock(lastSchemaMu);
    lastSchemaHash.emplace(std::move(key), hash.value());
    return false;
  }
  Warnf("[DRIFT] Schema changed for {}.{}: {} -> {}", schema, table, recorded, hash.value());
  return true;
}

// ---- rows -----------------------------------------------------------------

Result<binlog::TableMap> EventHandlers::fetchColumnNames(const std::string& schema, const std::string& table) {
  Result<sql::Rows> rows = secondaryDB.Get()->Query(kColumnsQuery, {schema, table});
  if (!rows.ok()) return rows.error();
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

Result<TableCatalog> EventHandlers::fetchTableCatalog(const std::string& schema, const std::string& table) {
  Result<sql::Rows> rows = secondaryDB.Get()->Query(kTableCatalogQuery, {schema, table, schema, table, schema, table});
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
      auto key = std::find_if(catalog.uniqueKeys.begin(), catalog.uniqueKeys.end(),
                              [&](const CatalogKey& k) { return k.name == a; });
      if (key == catalog.uniqueKeys.end()) key = catalog.uniqueKeys.insert(key, CatalogKey{a, c, {}, false});
      key->columns.push_back(std::move(b));
      key->nullable = key->nullable || nullable != 0;
    } else if (part == "t") {
      catalog.systemVersioned = a == "SYSTEM VERSIONED";
    }
  }
  if (Status err = rows->Err()) return *err;
  return catalog;
}

Result<std::optional<TableFacts>> EventHandlers::tableFacts(const binlog::TableMap& own,
                                                           const std::vector<std::string>& binlogNames,
                                                           const std::string& schemaHash) {
  // Without a hash the secondary lists no columns for the table; a map
  // without column definitions says nothing to line its columns up with.
  if (schemaHash.empty() || own.columns.empty()) return std::optional<TableFacts>();
  const std::string key = QualifiedKey(own.schema, own.table);
  std::shared_ptr<const TableCatalog> catalog;
  {
    std::shared_lock lock(catalogCacheMu);
    auto it = catalogCache.find(key);
    if (it != catalogCache.end() && it->second.schemaHash == schemaHash) catalog = it->second.catalog;
  }
  bool fresh = false;
  for (;;) {
    if (!catalog) {
      Result<TableCatalog> read =
          executor_.ReadWithRetry<TableCatalog>([&] { return fetchTableCatalog(own.schema, own.table); });
      if (!read.ok()) return read.error();
      catalog = std::make_shared<const TableCatalog>(std::move(read).value());
      fresh = true;
      std::unique_lock lock(catalogCacheMu);
      catalogCache[key] = CachedCatalog{schemaHash, catalog};
    }
    if (catalog->columns.empty()) return std::optional<TableFacts>();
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

Status EventHandlers::catalogueReadFailed(const Error& err, const std::string& schema, const std::string& table) {
  if (err.IsStopped()) return err;
  if (!isConnectionError(err)) {
    Errorf("[ERROR] Failed to fetch columns: {}", err);
    return Ok();
  }
  Errorf("[ERROR] Catalogue read failed after retries, the event's rows are not applied: {}", err);
  markTableFailed(schema, table);
  return Ok();
}

Status EventHandlers::handleSecondaryReplication(const binlog::RowsEvent& event, uint8_t typeCode,
                                                 const std::string& schemaHash) {
  const binlog::TableMap& own = RequireTableMap(event);
  const std::string& schema = own.schema;
  const std::string& table = own.table;

  std::shared_ptr<const binlog::TableMap> cached = GetTableMap(event.tableId);
  const binlog::TableMap* chosen = cached ? cached.get() : &own;
  std::shared_ptr<const binlog::TableMap> fetched;
  if (chosen->columnNames.empty()) {
    const std::string key = QualifiedKey(schema, table);
    if (group_) {
      if (auto kept = keptColumnNames_.find(key); kept != keptColumnNames_.end()) fetched = kept->second;
    }
    if (!fetched) {
      Result<binlog::TableMap> catalog =
          executor_.ReadWithRetry<binlog::TableMap>([&] { return fetchColumnNames(schema, table); });
      if (!catalog.ok()) return catalogueReadFailed(catalog.error(), schema, table);
      fetched = std::make_shared<const binlog::TableMap>(std::move(catalog).value());
      if (group_) keptColumnNames_[key] = fetched;
    }
    chosen = fetched.get();
  }
  const std::vector<std::string> noNames;
  const std::vector<std::string>& binlogNames = fetched ? noNames : chosen->columnNames;
  Result<std::optional<TableFacts>> facts = tableFacts(own, binlogNames, schemaHash);
  if (!facts.ok()) return catalogueReadFailed(facts.error(), schema, table);
  const TableFacts* known = facts->has_value() ? &**facts : nullptr;

  const std::string checks = PrimaryChecksClause(event);
  if (group_) eventTarget_ = rowTarget(schema, table, checks);
  switch (ChangeKindOf(typeCode)) {
    case ChangeKind::kInsert:
      return replicateInsert(*chosen, known, schema, table, event.rows, checks);
    case ChangeKind::kUpdate:
      return replicateUpdate(*chosen, known, schema, table, event.rows, checks);
    case ChangeKind::kDelete:
      return replicateDelete(*chosen, known, schema, table, event.rows, checks);
    case ChangeKind::kUnknown:
      break;
  }
  return Ok();
}

namespace {

// A row of a system-versioned table's history: the secondary keeps its own.
bool IsHistory(const TableFacts* facts, const RowImage& row) {
  return facts && facts->rowEnd && *facts->rowEnd < row.size() && !IsCurrentVersion(row[*facts->rowEnd]);
}

const TableShape* ShapeOf(const TableFacts* facts) { return facts ? &facts->shape : nullptr; }

}  // namespace

Status EventHandlers::replicateInsert(const TableMap& map, const TableFacts* facts, const std::string& schema,
                                      const std::string& table, const std::vector<RowImage>& rows,
                                      std::string_view checks) {
  RowImage scratch;
  if (group_ && !rows.empty()) {
    auto target =
        rowTarget(schema, table, checks, sqlBuilder.BuildInsertHead(schema, table, &map, rows.front().size(), ShapeOf(facts)));
    for (const RowImage& row : rows) {
      if (IsHistory(facts, row)) continue;
      std::string values;
      sqlBuilder.AppendInsertValues(values, FixRowValues(map, row, scratch), ShapeOf(facts));
      addToGroup(GroupEntry::Kind::kInsert, target, std::move(values));
    }
    return Ok();
  }
  for (const RowImage& row : rows) {
    if (IsHistory(facts, row)) continue;
    std::string statement =
        sqlBuilder.BuildInsert(schema, table, &map, FixRowValues(map, row, scratch), ShapeOf(facts));
    if (Status stopped = applyRowStatement("INSERT", checks, statement, true, schema, table)) return stopped;
  }
  return Ok();
}

Status EventHandlers::replicateUpdate(const TableMap& map, const TableFacts* facts, const std::string& schema,
                                      const std::string& table, const std::vector<RowImage>& rows,
                                      std::string_view checks) {
  RowImage beforeScratch;
  RowImage afterScratch;
  for (size_t i = 0; i + 1 < rows.size(); i += 2) {
    if (IsHistory(facts, rows[i])) continue;
    const RowImage& before = FixRowValues(map, rows[i], beforeScratch);
    if (IsHistory(facts, rows[i + 1])) {
      // A versioned row ended: its DELETE on the primary; the secondary
      // ends its own copy the same way.
      std::string statement = sqlBuilder.BuildDelete(schema, table, &map, before, ShapeOf(facts));
      if (Status stopped = applyRowStatement("DELETE", checks, statement, false, schema, table)) return stopped;
      continue;
    }
    std::string statement = sqlBuilder.BuildUpdate(schema, table, &map, before,
                                                   FixRowValues(map, rows[i + 1], afterScratch), ShapeOf(facts));
    if (Status stopped = applyRowStatement("UPDATE", checks, statement, false, schema, table)) return stopped;
  }
  return Ok();
}

Status EventHandlers::replicateDelete(const TableMap& map, const TableFacts* facts, const std::string& schema,
                                      const std::string& table, const std::vector<RowImage>& rows,
                                      std::string_view checks) {
  RowImage scratch;
  if (group_ && facts && !facts->shape.key.empty()) {
    // Rows found by a key of non-null columns may go many to one DELETE.
    auto target = std::make_shared<RowTarget>(*eventTarget_);
    target->deleteHead = sqlBuilder.BuildDeleteByKeyHead(schema, table, &map, facts->shape);
    std::shared_ptr<const RowTarget> shared = std::move(target);
    for (const RowImage& row : rows) {
      if (IsHistory(facts, row)) continue;
      const RowImage& fixed = FixRowValues(map, row, scratch);
      GroupEntry entry;
      entry.kind = GroupEntry::Kind::kDelete;
      entry.target = shared;
      entry.text = sqlBuilder.BuildDelete(schema, table, &map, fixed, &facts->shape);
      if (SQLBuilder::CanDeleteByKey(fixed, &facts->shape)) sqlBuilder.AppendKeyTuple(entry.keyTuple, fixed, facts->shape);
      group_->Add(std::move(entry));
    }
    return Ok();
  }
  for (const RowImage& row : rows) {
    if (IsHistory(facts, row)) continue;
    std::string statement =
        sqlBuilder.BuildDelete(schema, table, &map, FixRowValues(map, row, scratch), ShapeOf(facts));
    if (Status stopped = applyRowStatement("DELETE", checks, statement, false, schema, table)) return stopped;
  }
  return Ok();
}

Status EventHandlers::applyRowStatement(std::string_view kind, std::string_view checks, const std::string& statement,
                                        bool isInsert, const std::string& schema, const std::string& table) {
  if (group_) {
    addToGroup(kind == "DELETE" ? GroupEntry::Kind::kDelete : GroupEntry::Kind::kUpdate, eventTarget_, statement);
    return Ok();
  }
  std::string prefixed;
  if (!checks.empty()) prefixed = std::string(checks) + statement;
  std::string_view text = checks.empty() ? std::string_view(statement) : std::string_view(prefixed);
  Result<RetryingExecutor::Execution> execution = executor_.ExecutionFor(text);
  if (!execution.ok()) {
    Errorf("[ERROR] {} cannot be applied: {}", kind, execution.error());
    markTableFailed(schema, table);
    return Ok();
  }
  const RetryOptions options{.duplicateMeansApplied = isInsert && replayWindow_.load(), .isInsert = isInsert};
  if (Status err = executor_.ExecuteWithRetry(execution.value(), options)) {
    if (err->IsStopped()) return err;
    Errorf("[ERROR] {} failed after retries: {}", kind, *err);
    markTableFailed(schema, table);
  } else {
    rowsApplied_.fetch_add(1, std::memory_order_relaxed);
    markTableSuccess(schema, table);
  }
  return Ok();
}

// ---- grouped apply ----------------------------------------------------------

namespace {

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

Result<bool> EventHandlers::keptSchemaDrift(const std::shared_ptr<const binlog::TableMap>& map,
                                            std::string& currentHash) {
  const std::string key = QualifiedKey(map->schema, map->table);
  if (auto kept = keptHashes_.find(key); kept != keptHashes_.end() && SameColumns(*kept->second.map, *map)) {
    currentHash = kept->second.hash;
    return false;
  }
  keptColumnNames_.erase(key);
  Result<bool> drift = detectSchemaDrift(map->schema, map->table, currentHash);
  if (drift.ok() && !drift.value() && !currentHash.empty()) keptHashes_[key] = KeptHash{map, currentHash};
  return drift;
}

std::shared_ptr<const RowTarget> EventHandlers::rowTarget(const std::string& schema, const std::string& table,
                                                         std::string_view checks, std::string insertHead) const {
  return std::make_shared<const RowTarget>(RowTarget{schema, table, std::string(checks), std::move(insertHead), {}});
}

void EventHandlers::addToGroup(GroupEntry::Kind kind, std::shared_ptr<const RowTarget> target, std::string text) {
  GroupEntry entry;
  entry.kind = kind;
  entry.duplicateMeansApplied = kind == GroupEntry::Kind::kInsert && replayWindow_.load();
  entry.target = std::move(target);
  entry.text = std::move(text);
  group_->Add(std::move(entry));
}

Status EventHandlers::PingSecondary() { return secondaryDB.Get()->Ping(); }

}  // namespace binlog_sync
