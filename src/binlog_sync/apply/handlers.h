#pragma once
// The change applier: turns row, query and table-map events of the binlog
// into statements on the secondary, with per-table failure counting,
// schema-drift detection, retries and reconnection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binlog_sync/apply/retrying_executor.h"
#include "binlog_sync/apply/sqlbuilder.h"
#include "binlog_sync/apply/statement_session.h"
#include "binlog_sync/apply/statements.h"
#include "binlog_sync/apply/transaction_group.h"
#include "binlog_sync/common/settings.h"
#include "binlog_sync/common/signals.h"
#include "platform/binlogclient/events.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

enum class ChangeKind { kInsert, kUpdate, kDelete, kUnknown };
// By rows event type code, every version and the compressed forms included.
ChangeKind ChangeKindOf(uint8_t typeCode);
std::string_view ChangeKindText(ChangeKind kind);

// The clause that runs one row statement under the checks the primary had
// off for `event` ("SET STATEMENT ... FOR "); empty when it had them on.
std::string PrimaryChecksClause(const binlog::RowsEvent& event);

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
};

// How rows of one table are written, and the row-end column of a
// system-versioned table (a row is current while it holds its type's maximum).
struct TableFacts {
  TableShape shape;
  std::optional<size_t> rowEnd;
};

// Lines the catalogue up with the table map: by name when `binlogNames` has
// the names the primary wrote, else by position, the columns the catalogue
// does not list (row start and end, then long-unique hashes) last.
// nullopt when some column of the map cannot be accounted for.
std::optional<TableFacts> ResolveTableFacts(const binlog::TableMap& map, const std::vector<std::string>& binlogNames,
                                            const TableCatalog& catalog);
// True unless the row-end value shows a row of a system-versioned table's history.
bool IsCurrentVersion(const RowValue& rowEnd);

class EventHandlers {
 public:
  // `secondaryDB` is shared with every other holder of the secondary pool;
  // `secondarySettings` reopen it after a lost connection. A stop on `stop`
  // ends the waits of retries and reconnects.
  EventHandlers(sql::PoolRef& secondaryDB, sql::ConnectionSettings secondarySettings,
                std::shared_ptr<const StopFlag> stop = nullptr);

  // Error("schema drift detected") on drift; an error whose IsStopped() is
  // true when a stop cut a retry short (of a statement or of a catalogue
  // read), with the event's later rows not applied; never fails otherwise.
  platform::Status HandleRows(const binlog::EventHeader& header, const binlog::RowsEvent& event);
  void HandleQuery(const binlog::QueryEvent& event);
  void HandleTableMap(std::shared_ptr<const binlog::TableMap> map);
  std::shared_ptr<const binlog::TableMap> GetTableMap(uint64_t tableId) const;
  size_t tableMapCount() const;
  // Table maps kept at most; past it the older ones are dropped (a rows
  // event always carries its own map, so a miss costs nothing).
  size_t maxTableMaps = 1024;
  platform::Status PingSecondary();

  // Grouped apply: row statements (and savepoints) go into `group` instead of
  // running, no line is logged per row, and catalogue facts are read once
  // per table until a statement event, a reconnect or a change of the table
  // map's columns. Null: row mode.
  void SetGroup(TransactionGroup* group) { group_ = group; }
  bool IsTableSkipped(const std::string& schema, const std::string& table) const {
    return isTableSkipped(schema, table);
  }
  // A row statement of the table succeeded or failed, as row mode counts it.
  void CountRowOutcome(const std::string& schema, const std::string& table, bool applied) {
    if (applied) markTableSuccess(schema, table);
    else markTableFailed(schema, table);
  }
  void CountRowsApplied(uint64_t rows) { rowsApplied_.fetch_add(rows, std::memory_order_relaxed); }

  // While open (after a start, until the first commit), an INSERT failing on
  // a duplicate key is a row applied before a crash: it counts as applied.
  void OpenReplayWindow() { replayWindow_.store(true); }
  void CloseReplayWindow() { replayWindow_.store(false); }

  int64_t maxFailures = 5;
  // Runs the row statements; its knobs set the retries and reconnects.
  RetryingExecutor& executor() { return executor_; }
  // Row statements applied successfully since the handlers were made.
  uint64_t rowsApplied() const { return rowsApplied_.load(std::memory_order_relaxed); }

 private:
  bool isTableSkipped(const std::string& schema, const std::string& table) const;
  // `currentHash` receives the hash read, empty when it could not be read.
  // An error only when the read was stopped or lost the connection at every
  // attempt.
  platform::Result<bool> detectSchemaDrift(const std::string& schema, const std::string& table,
                                           std::string& currentHash);
  platform::Result<std::string> getSchemaHash(const std::string& schema, const std::string& table);
  void markTableFailed(const std::string& schema, const std::string& table);
  void markTableSuccess(const std::string& schema, const std::string& table);

  // A catalogue read of a rows event failed: a stop is returned, as by
  // applyRowStatement; a connection lost at every attempt counts the event's
  // rows as a failure of the table; any other error is only logged.
  platform::Status catalogueReadFailed(const platform::Error& err, const std::string& schema,
                                       const std::string& table);
  // Only a stop is returned, as by applyRowStatement.
  platform::Status handleSecondaryReplication(const binlog::RowsEvent& event, uint8_t typeCode,
                                              const std::string& schemaHash);
  platform::Result<TableCatalog> fetchTableCatalog(const std::string& schema, const std::string& table);
  // The facts for a rows event's table, from a catalogue read kept while the
  // table's schema hash stays the same and no statement event has run.
  // nullopt (no error) when the secondary's catalogue says nothing.
  platform::Result<std::optional<TableFacts>> tableFacts(const binlog::TableMap& own,
                                                         const std::vector<std::string>& binlogNames,
                                                         const std::string& schemaHash);
  // The secondary's column names with what the binlog may not say about them
  // (signedness, character set, BINARY, INET6 and UUID length), as a table map.
  platform::Result<binlog::TableMap> fetchColumnNames(const std::string& schema, const std::string& table);
  platform::Status replicateInsert(const TableMap& map, const TableFacts* facts, const std::string& schema,
                                   const std::string& table, const std::vector<RowImage>& rows,
                                   std::string_view checks);
  platform::Status replicateUpdate(const TableMap& map, const TableFacts* facts, const std::string& schema,
                                   const std::string& table, const std::vector<RowImage>& rows,
                                   std::string_view checks);
  platform::Status replicateDelete(const TableMap& map, const TableFacts* facts, const std::string& schema,
                                   const std::string& table, const std::vector<RowImage>& rows,
                                   std::string_view checks);
  // Runs one row statement, under `checks` when not empty, and counts its
  // outcome for the table. Only a stop is returned: the statement and the
  // rows after it are left for the restart.
  platform::Status applyRowStatement(std::string_view kind, std::string_view checks, const std::string& statement,
                                     bool isInsert, const std::string& schema, const std::string& table);
  void forgetCatalogs();

  sql::PoolRef& secondaryDB;
  sql::ConnectionSettings secondarySettings;
  StatementSession statements_;  // statement events run here, never on the pool
  RetryingExecutor executor_;
  std::atomic<uint64_t> rowsApplied_{0};
  std::unordered_map<uint64_t, std::shared_ptr<const binlog::TableMap>> tableMapCache;
  // The latest table id of each table: an older id of the same table is
  // never referred to again (a flush or DDL gives the table a new id).
  std::unordered_map<std::string, uint64_t> tableMapIdByName;
  mutable std::shared_mutex tableMapMu;
  SQLBuilder sqlBuilder;
  std::unordered_map<std::string, int64_t> failedTables;
  mutable std::shared_mutex failedTablesMu;
  std::unordered_map<std::string, std::string> lastSchemaHash;
  mutable std::shared_mutex lastSchemaMu;
  struct CachedCatalog {
    std::string schemaHash;
    std::shared_ptr<const TableCatalog> catalog;
  };
  std::unordered_map<std::string, CachedCatalog> catalogCache;
  mutable std::shared_mutex catalogCacheMu;
  std::atomic<bool> replayWindow_{false};

  // Grouped apply (see SetGroup).
  // The schema hash of a table, read while the table map had these columns.
  platform::Result<bool> keptSchemaDrift(const std::shared_ptr<const binlog::TableMap>& map, std::string& currentHash);
  void addToGroup(GroupEntry::Kind kind, std::shared_ptr<const RowTarget> target, std::string text);
  std::shared_ptr<const RowTarget> rowTarget(const std::string& schema, const std::string& table,
                                             std::string_view checks, std::string insertHead = {}) const;
  TransactionGroup* group_ = nullptr;
  std::shared_ptr<const RowTarget> eventTarget_;  // of the rows event being grouped
  struct KeptHash {
    std::shared_ptr<const binlog::TableMap> map;
    std::string hash;
  };
  std::unordered_map<std::string, KeptHash> keptHashes_;
  std::unordered_map<std::string, std::shared_ptr<const binlog::TableMap>> keptColumnNames_;
};

// A row image with the facts of `map` applied where the value lacks them:
// unsigned columns read unsigned, text tagged with its character set, BINARY(N)
// padded to N bytes, INET6 and UUID to 16. Gives `row` itself when nothing
// changes, else `scratch`.
const RowImage& FixRowValues(const binlog::TableMap& map, const RowImage& row, RowImage& scratch);

}  // namespace binlog_sync
