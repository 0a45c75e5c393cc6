/*
 * Applies decoded binlog events to the secondary database. HandleRows filters a rows event by
 * schema, failure count and schema drift, then handleSecondaryReplication picks a column
 * description and turns each row, or each before/after pair, into one statement. Those statements
 * go through executeWithRetry, which repeats failures and swaps in a new pool through reconnect
 * when the connection is gone. HandleTableMap feeds the map cache that later rows events read, and
 * HandleQuery passes other statements to statements_. Failure counts, schema hashes and table maps
 * each sit behind their own mutex.
 */
#include "binlog_sync/handlers.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "binlog_sync/logging.h"

namespace binlog_sync {

using binlog::ColumnDef;
using binlog::TextEncoding;
using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// Each failed attempt n is followed by a sleep of n steps, so five failures wait 1+2+3+4+5 = 15
// steps before reconnect gives up.
constexpr int kReconnectAttempts = 5;
// Both limits are put on each pool that reconnect opens.
constexpr int kMaxOpenConnections = 25;
constexpr int kMaxIdleConnections = 5;

// Checked in this order; the first one found decides.
constexpr std::string_view kConnectionErrorMarkers[] = {
    "connection refused", "connection reset",       "broken pipe",           "timeout",
    "no such host",       "network is unreachable", "driver: bad connection", "invalid connection",
};

// The hash covers name, type and nullability in column order, so adding, dropping, renaming or
// moving a column changes it. DATA_TYPE carries no length, so going from VARCHAR(10) to
// VARCHAR(20) leaves the hash as it was.
constexpr std::string_view kSchemaHashQuery =
    "SELECT MD5(GROUP_CONCAT(CONCAT(COLUMN_NAME, ':', DATA_TYPE, ':', IS_NULLABLE) ORDER BY ORDINAL_POSITION)) "
    "FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

// Names plus what a table map without metadata leaves unsaid, in one round trip.
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE LIKE '%unsigned%', IFNULL(CHARACTER_SET_NAME, ''), DATA_TYPE, "
    "IFNULL(CHARACTER_OCTET_LENGTH, 0) FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

// MYSQL_TYPE_STRING: CHAR and BINARY in a table map; the metadata's high
// byte holds the real type, which tells them from ENUM and SET.
constexpr uint8_t kTypeString = 254;

// Key of the failure counts and the recorded schema hashes. HandleRows lets a single schema
// through, so on that path the dot cannot make two tables share a key.
std::string QualifiedKey(const std::string& schema, const std::string& table) {
  std::string key;
  key.reserve(schema.size() + 1 + table.size());
  key.append(schema).append(".").append(table);
  return key;
}

// Throws instead of returning an error; HandleRows catches it, logs it and goes on. The reference
// stays good as long as the event holds its map.
const binlog::TableMap& RequireTableMap(const binlog::RowsEvent& event) {
  if (!event.tableMap) throw std::invalid_argument("rows event without a table map");
  return *event.tableMap;
}

constexpr unsigned kDuplicateKey = 1062;  // ER_DUP_ENTRY
bool IsDuplicateKey(const Error& err) { return err.code() == kDuplicateKey; }

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which bytes
// above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// BINARY(N): the length N to pad to, or 0 for any other column.
size_t FixedBinaryLength(const ColumnDef& column) {
  // Callers compare a value's size with the result, so 0 means that no value is ever too short.
  if (column.type != kTypeString || column.encoding != TextEncoding::kBinary) return 0;
  // Two bits of the high byte carry part of the length, so they are set again before the type is
  // compared: 0xEE | 0x30 gives 0xFE, which is 254. ENUM (0xF7) and SET (0xF8) stay different from
  // 254.
  uint8_t realType = static_cast<uint8_t>((column.meta >> 8) | 0x30);
  if (realType != kTypeString) return 0;
  // Length bits 8 and 9 are stored inverted in the high byte, and the xor turns them back. Meta
  // 0xFE10 gives 0 + 16 = 16, and 0xEE2C gives 0x100 + 0x2C = 300.
  return (((column.meta >> 4) & 0x300) ^ 0x300) + (column.meta & 0xFF);
}

// Expects lower-case arguments. The data type is tested first because the catalog has no character
// set for BINARY and VARBINARY; BLOB has none either and comes out as unknown, which leaves its
// values' encoding alone.
TextEncoding EncodingOf(const std::string& charset, const std::string& dataType) {
  if (dataType == "binary" || dataType == "varbinary") return TextEncoding::kBinary;
  if (charset.empty()) return TextEncoding::kUnknown;
  if (charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4") return TextEncoding::kUtf8;
  if (charset == "binary") return TextEncoding::kBinary;
  return TextEncoding::kOther;
}

// A column as a table map with full metadata would describe it.
ColumnDef ColumnFromCatalog(bool isUnsigned, const std::string& charset, const std::string& dataType,
                            int64_t octetLength) {
  ColumnDef column;
  // Left unset for a signed column; readers use value_or(false), so unset and false mean the same.
  if (isUnsigned) column.isUnsigned = true;
  column.encoding = EncodingOf(Lower(charset), Lower(dataType));
  // The limit of 255 keeps the length within the low byte, so that the type in the high byte
  // survives. BINARY(16) becomes 254 << 8 | 16 = 0xFE10, which FixedBinaryLength reads back as 16.
  if (Lower(dataType) == "binary" && octetLength > 0 && octetLength <= 255) {
    column.type = kTypeString;
    column.meta = static_cast<uint16_t>((kTypeString << 8) | octetLength);
  }
  return column;
}

// Looks without changing, so that FixRowValues copies a row only if some value in it has to
// change.
bool NeedsFix(const ColumnDef& column, const RowValue& value) {
  switch (value.kind()) {
    case RowValue::Kind::kSigned:
      return column.isUnsigned.value_or(false);
    case RowValue::Kind::kBytes:
      return value.encoding() == TextEncoding::kUnknown && column.encoding != TextEncoding::kUnknown;
    case RowValue::Kind::kText:
      // Text also counts when it is shorter than its BINARY(N) column. For other columns the
      // length is 0 and the size test cannot be true.
      return (value.encoding() == TextEncoding::kUnknown && column.encoding != TextEncoding::kUnknown) ||
             value.str().size() < FixedBinaryLength(column);
    default:
      return false;
  }
}

// Changes the value in place, so it must be given the scratch copy and not the event's own row.
void Fix(const ColumnDef& column, RowValue& value) {
  if (value.kind() == RowValue::Kind::kSigned) {
    if (column.isUnsigned.value_or(false)) value = value.asUnsignedOfWidth();
    return;
  }
  if (value.kind() != RowValue::Kind::kText && value.kind() != RowValue::Kind::kBytes) return;
  // An encoding the value already carries wins over the column's.
  if (value.encoding() == TextEncoding::kUnknown) value.setEncoding(column.encoding);
  size_t length = FixedBinaryLength(column);
  // Grows the value with zero bytes up to the column's width: two bytes in a BINARY(4) column get
  // two zeros behind them. The size test keeps resize from cutting a longer value.
  if (value.str().size() < length) value.mutableStr().resize(length, '\0');
}

}  // namespace

// With both flags set the result is "SET STATEMENT foreign_key_checks=0, unique_checks=0 FOR ",
// whose trailing space lets the row statement follow directly. With neither set it is empty, and
// applyRowStatement then runs the statement as built.
std::string PrimaryChecksClause(const binlog::RowsEvent& event) {
  // One statement under the primary's settings, on whichever pooled session
  // runs it; the session's own settings stay as they are.
  std::string settings;
  if (event.foreignKeyChecksOff()) settings = "foreign_key_checks=0";
  if (event.uniqueChecksRelaxed()) settings += settings.empty() ? "unique_checks=0" : ", unique_checks=0";
  return settings.empty() ? std::string() : "SET STATEMENT " + settings + " FOR ";
}

// Folds the versions of the rows events, compressed ones included, into three kinds. An unlisted
// code becomes kUnknown, for which handleSecondaryReplication writes nothing.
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

// The switch has no default, so a compiler can warn when a new kind is added; the last return also
// covers a value outside the enum.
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

// The search is case-sensitive and matches anywhere in the text, so "i/o timeout" matches through
// "timeout". A match makes executeWithRetry open a new pool before its next try.
bool isConnectionError(std::string_view errorText) {
  for (std::string_view marker : kConnectionErrorMarkers) {
    if (errorText.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool isConnectionError(const Error& err) { return isConnectionError(std::string_view(err.message())); }

// Returns the row itself when nothing has to change, else the corrected copy in scratch. The
// result is good only until scratch is used again or the row goes away, so two results needed at
// once need two scratches.
const RowImage& FixRowValues(const binlog::TableMap& map, const RowImage& row, RowImage& scratch) {
  // Values or columns beyond the shorter of the two lists are left as they are.
  size_t n = std::min(row.size(), map.columns.size());
  size_t first = 0;
  while (first < n && !NeedsFix(map.columns[first], row[first])) ++first;
  if (first == n) return row;
  scratch = row;
  // Values before first were already found to need nothing.
  for (size_t i = first; i < n; ++i) Fix(map.columns[i], scratch[i]);
  return scratch;
}

// statements_ is built from the member, because the parameter of the same name has been moved from
// by then. That requires secondarySettings to be declared before statements_ in the class.
EventHandlers::EventHandlers(sql::PoolRef& secondaryDB, sql::ConnectionSettings secondarySettings)
    : secondaryDB(secondaryDB), secondarySettings(std::move(secondarySettings)), statements_(this->secondarySettings) {}

// ---- events ---------------------------------------------------------------

Status EventHandlers::HandleRows(const binlog::EventHeader& header, const binlog::RowsEvent& event) {
  // Schema drift is the one outcome returned as an error. Exceptions are logged and statement
  // failures are counted per table, and both end in Ok, so one bad event does not stop the caller.
  try {
    const binlog::TableMap& own = RequireTableMap(event);
    const std::string& schema = own.schema;
    const std::string& table = own.table;
    if (schema != kReplicatedSchema) return Ok();
    // A table at its failure limit gets no more statements from here, so no success on this path
    // can bring its count down again.
    if (isTableSkipped(schema, table)) {
      Warnf("[SKIPPED] Skipping event for {}.{} (too many failures)", schema, table);
      return Ok();
    }
    // A type code of 0 means that the event carries none, and the header's type is used.
    uint8_t typeCode = event.typeCode != 0 ? event.typeCode : header.type;
    Infof("[{}] {}.{}", ChangeKindText(ChangeKindOf(typeCode)), schema, table);
    // Checked before any row is written, at the price of one catalog query per event. The recorded
    // hash is not replaced, so while the change lasts further events fail the same way until the
    // count reaches maxFailures and the table is skipped.
    if (detectSchemaDrift(schema, table)) {
      Warnf("[WARN] Schema drift detected for {}.{}, pausing replication", schema, table);
      markTableFailed(schema, table);
      return Error("schema drift detected");
    }
    handleSecondaryReplication(event, typeCode);
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleRows panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleRows panic: {}", "unknown exception");
  }
  return Ok();
}

void EventHandlers::HandleQuery(const binlog::QueryEvent& event) {
  try {
    // Of the four kinds only kOther reaches the secondary.
    const StatementClass statement = ClassifyStatement(event.statement);
    switch (statement.kind) {
      case StatementKind::kTransactionControl:
        // Row statements are applied one by one in autocommit; a BEGIN would
        // leave a connection inside a transaction nobody ends.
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
    // A Status tests true when it holds an error. The failure is logged and not passed on, since
    // this handler returns nothing.
    if (Status err = statements_.Run(event)) Errorf("[ERROR] Query failed: {}", *err);
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleQuery panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleQuery panic: {}", "unknown exception");
  }
}

void EventHandlers::HandleTableMap(std::shared_ptr<const binlog::TableMap> map) {
  try {
    if (!map) throw std::invalid_argument("table map event without a body");
    // Copied out first because map is moved into the cache at the end.
    const uint64_t id = map->tableId;
    std::string name = map->schema + '\0' + map->table;  // unlike a dot, in no name
    std::unique_lock lock(tableMapMu);
    auto [named, added] = tableMapIdByName.try_emplace(std::move(name), id);
    // The same table has come back under a new id. Dropping the entry of the old id keeps
    // abandoned maps from piling up.
    if (!added && named->second != id) {
      tableMapCache.erase(named->second);
      named->second = id;
    }
    // At the limit the whole cache is emptied instead of looking for the oldest entry. A lookup
    // that then misses is harmless: handleSecondaryReplication falls back to the map the event
    // carries.
    if (!tableMapCache.contains(id) && tableMapCache.size() >= maxTableMaps) {
      tableMapCache.clear();
      tableMapIdByName.clear();
      // The clear also removed the name added above, so it is put back to match the map stored
      // next.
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

// Hands out shared ownership, so a caller's map stays alive if HandleTableMap drops it from the
// cache meanwhile. An unknown id gives null.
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
  // A table without an entry has not failed yet. With a limit of 3, the third failure already
  // makes the table skipped.
  return it != failedTables.end() && it->second >= maxFailures;
}

void EventHandlers::markTableFailed(const std::string& schema, const std::string& table) {
  int64_t count = 0;
  {
    // The count is taken out under the lock and logged after it, so other threads do not wait for
    // the log. A new entry starts at 0, so the first failure gives 1.
    std::unique_lock lock(failedTablesMu);
    count = ++failedTables[QualifiedKey(schema, table)];
  }
  Warnf("[FAILURE] {}.{} failure count: {}/{}", schema, table, count, maxFailures);
}

// Back to 0 after one applied row, so the count measures failures in a row and not failures in
// total.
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

// Compares the present hash with the first one seen for the table. That first sighting is only
// recorded and cannot be drift.
bool EventHandlers::detectSchemaDrift(const std::string& schema, const std::string& table) {
  Result<std::string> hash = getSchemaHash(schema, table);
  // An unreadable hash counts as no drift, so a catalog query that fails does not pause
  // replication.
  if (!hash.ok()) {
    Warnf("[WARN] Could not get schema hash for {}.{}: {}", schema, table, hash.error());
    return false;
  }
  std::string key = QualifiedKey(schema, table);
  bool known = false;
  std::string recorded;
  {
    // The shared lock serves the usual case of an unchanged hash. The old hash is copied out for
    // the warning, as the iterator may not be used after the lock is gone.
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
    // emplace keeps a hash that another thread recorded between the two locks.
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
  // Next ends the loop both at the last row and on a read error; Err below tells them apart, so a
  // half-read column list is not used.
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

void EventHandlers::handleSecondaryReplication(const binlog::RowsEvent& event, uint8_t typeCode) {
  const binlog::TableMap& own = RequireTableMap(event);
  const std::string& schema = own.schema;
  const std::string& table = own.table;

  // Holding the shared_ptr here keeps the cached map alive until the rows are written.
  std::shared_ptr<const binlog::TableMap> cached = GetTableMap(event.tableId);
  const binlog::TableMap* chosen = cached ? cached.get() : &own;
  std::optional<binlog::TableMap> fetched;
  // Table maps carry names only with full row metadata; without them the secondary's catalog
  // supplies names and column details. That map lives in fetched, which must outlive chosen.
  if (chosen->columnNames.empty()) {
    Result<binlog::TableMap> catalog = fetchColumnNames(schema, table);
    if (!catalog.ok()) {
      Errorf("[ERROR] Failed to fetch columns: {}", catalog.error());
      return;
    }
    fetched = std::move(catalog).value();
    chosen = &*fetched;
  }

  const std::string checks = PrimaryChecksClause(event);
  switch (ChangeKindOf(typeCode)) {
    case ChangeKind::kInsert:
      replicateInsert(*chosen, schema, table, event.rows, checks);
      break;
    case ChangeKind::kUpdate:
      replicateUpdate(*chosen, schema, table, event.rows, checks);
      break;
    case ChangeKind::kDelete:
      replicateDelete(*chosen, schema, table, event.rows, checks);
      break;
    case ChangeKind::kUnknown:
      break;
  }
}

// One statement per row, so a row that fails is counted and the rows after it are still tried.
void EventHandlers::replicateInsert(const TableMap& map, const std::string& schema, const std::string& table,
                                    const std::vector<RowImage>& rows, std::string_view checks) {
  RowImage scratch;
  for (const RowImage& row : rows) {
    std::string statement = sqlBuilder.BuildInsert(schema, table, &map, FixRowValues(map, row, scratch));
    applyRowStatement("INSERT", checks, statement, true, schema, table);
  }
}

void EventHandlers::replicateUpdate(const TableMap& map, const std::string& schema, const std::string& table,
                                    const std::vector<RowImage>& rows, std::string_view checks) {
  RowImage beforeScratch;
  RowImage afterScratch;
  // Images come as before, after, before, after: four images make two updates, at i = 0 and i = 2.
  // An image left without a partner is not used.
  for (size_t i = 0; i + 1 < rows.size(); i += 2) {
    // Both corrected images are alive during the one BuildUpdate call, hence a scratch for each.
    std::string statement = sqlBuilder.BuildUpdate(schema, table, &map, FixRowValues(map, rows[i], beforeScratch),
                                                   FixRowValues(map, rows[i + 1], afterScratch));
    applyRowStatement("UPDATE", checks, statement, false, schema, table);
  }
}

void EventHandlers::replicateDelete(const TableMap& map, const std::string& schema, const std::string& table,
                                    const std::vector<RowImage>& rows, std::string_view checks) {
  RowImage scratch;
  for (const RowImage& row : rows) {
    std::string statement = sqlBuilder.BuildDelete(schema, table, &map, FixRowValues(map, row, scratch));
    applyRowStatement("DELETE", checks, statement, false, schema, table);
  }
}

void EventHandlers::applyRowStatement(std::string_view kind, std::string_view checks, const std::string& statement,
                                      bool isInsert, const std::string& schema, const std::string& table) {
  // Declared out here because text may point into it until executeWithRetry returns.
  std::string prefixed;
  if (!checks.empty()) prefixed = std::string(checks) + statement;
  std::string_view text = checks.empty() ? std::string_view(statement) : std::string_view(prefixed);
  // Inside the replay window an INSERT may meet a row written before the restart, and its
  // duplicate key error then counts as success.
  if (Status err = executeWithRetry(text, isInsert && replayWindow_.load(), isInsert)) {
    Errorf("[ERROR] {} failed after retries: {}", kind, *err);
    markTableFailed(schema, table);
  } else {
    markTableSuccess(schema, table);
  }
}

// ---- execution ------------------------------------------------------------

Status EventHandlers::executeWithRetry(std::string_view statement, bool duplicateMeansApplied, bool isInsert) {
  Status last;
  // An INSERT whose connection broke may have committed before the break.
  bool inDoubt = false;
  // k = 0 is the first try, so the statement runs up to retryAttempts + 1 times.
  for (int64_t k = 0; k <= retryAttempts; ++k) {
    if (k > 0) {
      // The wait doubles with each retry and starts at twice the delay: with a delay of 1 s and
      // three retries it is 2, 4 and 8 s.
      std::chrono::nanoseconds wait = retryDelay * (int64_t{1} << k);
      Warnf("[RETRY] Retrying in {} (attempt {}/{})", ShortDuration{wait}, k, retryAttempts);
      std::this_thread::sleep_for(wait);
    }
    Result<int64_t> affected = secondaryDB.Get()->Execute(statement);
    if (affected.ok()) {
      Infof("[SUCCESS] {} row(s) affected", affected.value());
      return Ok();
    }
    if (duplicateMeansApplied && IsDuplicateKey(affected.error())) {
      Infof("[SUCCESS] Row already applied before the restart: {}", affected.error());
      return Ok();
    }
    // Without a lost connection before it, a duplicate key is a real conflict and goes on to the
    // retries. inDoubt stays set for the remaining tries of this statement.
    if (isInsert && inDoubt && IsDuplicateKey(affected.error())) {
      Infof("[SUCCESS] Row applied before the connection was lost: {}", affected.error());
      return Ok();
    }
    last = affected.error();
    if (isConnectionError(*last)) {
      inDoubt = true;
      Errorf("[CONNECTION ERROR] Detected connection error: {}", *last);
      reconnect();
    }
  }
  return last;
}

void EventHandlers::reconnect() {
  Warnf("[RECONNECT] Attempting to reconnect to secondary database...");
  // The old pool is closed and statements_ reset before anything new is opened, so neither goes on
  // with the lost connection.
  secondaryDB.Get()->Close();
  statements_.Reset();
  for (int n = 1; n <= kReconnectAttempts; ++n) {
    Status failure;
    Result<std::shared_ptr<sql::Pool>> opened = sql::Pool::Open(secondarySettings);
    if (opened.ok()) {
      std::shared_ptr<sql::Pool> pool = opened.value();
      // Current at once, before it is tested; nothing uses the one it replaces.
      if (std::shared_ptr<sql::Pool> replaced = secondaryDB.Replace(pool); replaced && replaced != pool) {
        replaced->Close();
      }
      pool->SetLimits(kMaxOpenConnections, kMaxIdleConnections);
      // A pool that fails its ping stays current until the next attempt replaces and closes it.
      failure = pool->Ping();
      if (!failure) {
        Infof("[RECONNECT] Successfully reconnected to secondary database");
        return;
      }
    } else {
      failure = opened.error();
    }
    Errorf("[RECONNECT] Reconnection attempt {}/{} failed: {}", n, kReconnectAttempts, *failure);
    std::this_thread::sleep_for(reconnectStep * n);
  }
  Errorf("[RECONNECT] Failed to reconnect after {} attempts", kReconnectAttempts);
}

Status EventHandlers::PingSecondary() { return secondaryDB.Get()->Ping(); }

}  // namespace binlog_sync
