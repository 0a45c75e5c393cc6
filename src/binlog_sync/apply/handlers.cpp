/*
 * Routes binlog events to the current applier and keeps the table maps that rows events refer to
 * by id. A rows event passes the schema filter, the table's health check and the drift check
 * before replicate gathers column names and table facts and has the translator hand its statements
 * to the applier. A statement event is sorted by kind first, and one that is to run clears the
 * catalogue's kept reads beforehand. A stop travels up as a Status, while an exception is logged
 * and answered with Ok, so the caller goes on to the next event. The table-map cache has its own
 * lock.
 */
#include "binlog_sync/apply/handlers.h"

#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binlog_sync/apply/row_applier.h"
#include "binlog_sync/apply/statements.h"
#include "binlog_sync/apply/transaction_group.h"
#include "binlog_sync/common/logging.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// The throw is caught by the try block of HandleRows, so a rows event without its map is logged
// and passed over. The reference lives as long as the event's shared map.
const binlog::TableMap& RequireTableMap(const binlog::RowsEvent& event) {
  if (!event.tableMap) throw std::invalid_argument("rows event without a table map");
  return *event.tableMap;
}

}  // namespace

// The catalogue and the first applier hold on to parts of context_, so context_ has to stay
// declared before both in the class: members are built in declaration order and destroyed in
// reverse.
EventHandlers::EventHandlers(sql::PoolRef& secondaryDB, sql::ConnectionSettings secondarySettings,
                             std::shared_ptr<const StopFlag> stop, KeptSchemas schemas,
                             observe::ServiceMetrics* metrics)
    : secondaryDB(secondaryDB),
      schemas_(std::move(schemas)),
      context_(secondaryDB, std::move(secondarySettings), std::move(stop), metrics),
      catalogue_(secondaryDB, context_.executor()),
      applier_(std::make_unique<RowApplier>(context_)) {}

// The applier must not be null, as it is asked at once whether catalogue reads may be kept. The
// applier it replaces is destroyed here.
void EventHandlers::SetApplier(std::unique_ptr<Applier> applier) {
  applier_ = std::move(applier);
  catalogue_.keepReads = applier_->KeepsCatalogueReads();
}

// ---- events ---------------------------------------------------------------

Status EventHandlers::HandleRows(const binlog::EventHeader& header, const binlog::RowsEvent& event) {
  try {
    const binlog::TableMap& own = RequireTableMap(event);
    const std::string& schema = own.schema;
    const std::string& table = own.table;
    if (!schemas_.StreamsRows(schema)) return Ok();
    if (context_.health().IsSkipped(schema, table)) {
      Warnf("[SKIPPED] Skipping event for {}.{} (too many failures)", schema, table);
      return Ok();
    }
    // The event's own type code wins; zero means it carries none, and the header's type decides.
    const ChangeKind kind = ChangeKindOf(event.typeCode != 0 ? event.typeCode : header.type);
    applier_->BeginRows(kind, schema, table);
    std::string schemaHash;
    // Drift is checked before any row is translated, so an event that drifted leaves none of its
    // rows with the applier. The hash read here is passed on to replicate, which spares a second
    // read.
    Result<bool> drift = detectSchemaDrift(event.tableMap, schemaHash);
    if (!drift.ok()) return catalogueReadFailed(drift.error(), schema, table);
    if (drift.value()) {
      Warnf("[WARN] Schema drift detected for {}.{}, pausing replication", schema, table);
      context_.health().CountOutcome(schema, table, false);
      return Error("schema drift detected");
    }
    return replicate(event, kind, schemaHash);
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleRows panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleRows panic: {}", "unknown exception");
  }
  return Ok();
}

Status EventHandlers::HandleQuery(const binlog::QueryEvent& event) {
  try {
    const StatementClass statement = ClassifyStatement(event.statement);
    switch (statement.kind) {
      // BEGIN, COMMIT and the like end here, before the schema filter. Only a savepoint statement
      // is passed to the applier, which needs it to keep its place among the rows it holds.
      case StatementKind::kTransactionControl:
        // Never run: the applier keeps its own transactions.
        if (std::optional<std::string> savepoint = SavepointStatement(event.statement)) {
          applier_->Savepoint(std::move(*savepoint));
        }
        return Ok();
      case StatementKind::kAccount:
        // Never the text: it may hold a password.
        Warnf("[NOT REPLICATED] {} from the binlog is not run: users and grants are not replicated", statement.label);
        return Ok();
      case StatementKind::kTrigger:
        Warnf("[NOT REPLICATED] {} from the binlog is not run: the binlog carries the rows triggers write", statement.label);
        return Ok();
      case StatementKind::kOther:
        break;
    }
    // The filter judges the statement's target, worked out from its text together with the
    // session's default database.
    if (!schemas_.RunsStatement(StatementTarget(event.statement, event.database))) return Ok();
    // Any statement may change columns or keys in ways the schema hash does not show.
    catalogue_.Forget();
    Status ran = applier_->RunStatement(event);
    // A stop leaves before the schema records are renewed. Any other error skips the renewal as
    // well but still ends in Ok, so a refused statement does not hold up the stream.
    if (ran && ran->IsStopped()) return ran;
    // A change the service made itself is not drift: each table's schema is
    // recorded anew at its next rows event.
    if (!ran) {
      context_.health().RenewSchemaRecords();
      forgetDroppedTables();
    }
  } catch (const std::exception& e) {
    Errorf("[PANIC RECOVERED] HandleQuery panic: {}", e.what());
  } catch (...) {
    Errorf("[PANIC RECOVERED] HandleQuery panic: {}", "unknown exception");
  }
  return Ok();
}

// Compares the tables that have metrics with those the secondary lists. Each database is queried
// once, at its first table: three tables in two databases cost two queries. A database that no
// longer exists gives an empty set, which drops the series of all its tables.
void EventHandlers::forgetDroppedTables() {
  observe::ServiceMetrics* metrics = context_.metrics();
  if (!metrics) return;
  std::map<std::string, std::set<std::string>> existing;  // by database; a failed read keeps every table
  for (const auto& [db, table] : metrics->Tables()) {
    auto found = existing.find(db);
    if (found == existing.end()) {
      Result<sql::Rows> rows = secondaryDB.Get()->Query(
          "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ?", {db});
      if (!rows.ok()) return;
      std::set<std::string> names;
      while (rows->Next()) {
        std::string name;
        // Scan and Err return an error when set. A list cut short would make live tables look
        // dropped, so either one ends the whole pass.
        if (rows->Scan({name})) return;
        names.insert(std::move(name));
      }
      if (rows->Err()) return;
      found = existing.emplace(db, std::move(names)).first;
    }
    if (!found->second.contains(table)) metrics->ForgetTable(db, table);
  }
}

// Keeps two maps in step under one exclusive lock: id to table map, and table name to its latest
// id. If a table known by id 7 arrives with id 9, entry 7 is erased and the name points to 9.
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
    // Only an id not yet held can trigger the clearing, so refreshing a known map never empties a
    // full cache. At the default bound, a new table arriving at 1024 entries clears them all and
    // leaves just its own.
    if (!tableMapCache.contains(id) && tableMapCache.size() >= maxTableMaps) {
      tableMapCache.clear();
      tableMapIdByName.clear();
      // The name is built again because the first string may have been moved into the map just
      // cleared.
      tableMapIdByName.emplace(map->schema + '\0' + map->table, id);
    }
    // This moves the pointer away, so it has to stay the last use of map.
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

// Returns shared ownership, so the map stays valid for the caller even if HandleTableMap drops it
// from the cache meanwhile. An unknown id gives null.
std::shared_ptr<const binlog::TableMap> EventHandlers::GetTableMap(uint64_t tableId) const {
  std::shared_lock lock(tableMapMu);
  auto it = tableMapCache.find(tableId);
  return it == tableMapCache.end() ? nullptr : it->second;
}


// ---- schema drift ---------------------------------------------------------

Result<bool> EventHandlers::detectSchemaDrift(const std::shared_ptr<const binlog::TableMap>& map,
                                              std::string& currentHash) {
  // A hash kept for this very map answers without a query and counts as no drift.
  if (std::optional<std::string> kept = catalogue_.KeptHash(*map)) {
    currentHash = std::move(*kept);
    return false;
  }
  currentHash.clear();
  const std::string& schema = map->schema;
  const std::string& table = map->table;
  Result<std::string> hash = catalogue_.SchemaHash(schema, table);
  if (!hash.ok()) {
    // Only a stop or a lost connection is handed up. With any other error the rows go on with an
    // empty hash, as drift can't be judged without one.
    if (hash.error().IsStopped() || isConnectionError(hash.error())) return hash.error();
    Warnf("[WARN] Could not get schema hash for {}.{}: {}", schema, table, hash.error());
    return false;
  }
  currentHash = hash.value();
  if (context_.health().Drifted(schema, table, currentHash)) return true;
  // An empty hash is not kept, so the next rows event of the table asks again.
  if (!currentHash.empty()) catalogue_.KeepHash(map, currentHash);
  return false;
}

// ---- rows -----------------------------------------------------------------

Status EventHandlers::catalogueReadFailed(const Error& err, const std::string& schema, const std::string& table) {
  // A stop must reach the caller, as the event was not applied. Only a lost connection counts
  // against the table's health; other errors are logged and the event is passed over.
  if (err.IsStopped()) return err;
  if (!isConnectionError(err)) {
    Errorf("[ERROR] Failed to fetch columns: {}", err);
    return Ok();
  }
  Errorf("[ERROR] Catalogue read failed after retries, the event's rows are not applied: {}", err);
  context_.health().CountOutcome(schema, table, false);
  return Ok();
}

Status EventHandlers::replicate(const binlog::RowsEvent& event, ChangeKind kind, const std::string& schemaHash) {
  const binlog::TableMap& own = RequireTableMap(event);
  const std::string& schema = own.schema;
  const std::string& table = own.table;

  // The cached map is preferred to the event's own. The local shared pointers cached and fetched
  // keep whatever chosen points to alive until Translate returns.
  std::shared_ptr<const binlog::TableMap> cached = GetTableMap(event.tableId);
  const binlog::TableMap* chosen = cached ? cached.get() : &own;
  std::shared_ptr<const binlog::TableMap> fetched;
  // Without column names in the binlog, the names come from the secondary's catalogue instead.
  if (chosen->columnNames.empty()) {
    Result<std::shared_ptr<const binlog::TableMap>> names = catalogue_.ColumnNames(schema, table);
    if (!names.ok()) return catalogueReadFailed(names.error(), schema, table);
    fetched = std::move(names).value();
    chosen = fetched.get();
  }
  const std::vector<std::string> noNames;
  // Names fetched from the catalogue are not passed off as the binlog's: Facts then gets an empty
  // list. noNames is a named local because binlogNames refers to it.
  const std::vector<std::string>& binlogNames = fetched ? noNames : chosen->columnNames;
  Result<std::optional<TableFacts>> facts = catalogue_.Facts(own, binlogNames, schemaHash);
  if (!facts.ok()) return catalogueReadFailed(facts.error(), schema, table);

  // The target holds plain pointers and references to locals of this call, so it must not be kept
  // beyond it. Absent facts become a null pointer.
  const RowsTarget target{chosen, facts->has_value() ? &**facts : nullptr, schema, table, PrimaryChecksClause(event),
                          context_.replayWindowOpen(), &own};
  return translator_.Translate(kind, target, event.rows,
                               [this](GroupEntry statement) { return applier_->Apply(std::move(statement)); });
}

Status EventHandlers::PingSecondary() { return secondaryDB.Get()->Ping(); }

}  // namespace binlog_sync
