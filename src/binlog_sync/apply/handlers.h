#pragma once
// The pipe of the stream's events: row, query and table-map events in, each
// rows event checked for its table's health and drift, translated into row
// statements and handed to the applier of the apply mode.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "binlog_sync/apply/applier.h"
#include "binlog_sync/apply/apply_context.h"
#include "binlog_sync/apply/row_translator.h"
#include "binlog_sync/apply/table_catalogue.h"
#include "binlog_sync/common/kept_schemas.h"
#include "binlog_sync/common/settings.h"
#include "binlog_sync/common/signals.h"
#include "platform/binlogclient/events.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

class EventHandlers {
 public:
  // `secondaryDB` is shared with every other holder of the secondary pool;
  // `secondarySettings` reopen it after a lost connection. A stop on `stop`
  // ends the waits of retries and reconnects. Rows go to a row applier until
  // SetApplier. Rows and statements of databases that `schemas` does not
  // keep are passed over.
  // `metrics`, when set, is told of what is applied and outlives the handlers.
  EventHandlers(sql::PoolRef& secondaryDB, sql::ConnectionSettings secondarySettings,
                std::shared_ptr<const StopFlag> stop = nullptr, KeptSchemas schemas = {},
                observe::ServiceMetrics* metrics = nullptr);

  // Error("schema drift detected") on drift; an error whose IsStopped() is
  // true when a stop cut a retry short (of a statement or of a catalogue
  // read), with the event's later rows not applied; never fails otherwise.
  platform::Status HandleRows(const binlog::EventHeader& header, const binlog::RowsEvent& event);
  // Only a stop is returned, as by HandleRows.
  platform::Status HandleQuery(const binlog::QueryEvent& event);
  void HandleTableMap(std::shared_ptr<const binlog::TableMap> map);
  std::shared_ptr<const binlog::TableMap> GetTableMap(uint64_t tableId) const;
  size_t tableMapCount() const;
  // Table maps kept at most; past it the older ones are dropped (a rows
  // event always carries its own map, so a miss costs nothing).
  size_t maxTableMaps = 1024;
  platform::Status PingSecondary();

  // Where row statements and statement events go from now on.
  void SetApplier(std::unique_ptr<Applier> applier);
  // The executor, health, statement session and counters every applier shares.
  ApplyContext& context() { return context_; }

  void OpenReplayWindow() { context_.OpenReplayWindow(); }
  void CloseReplayWindow() { context_.CloseReplayWindow(); }
  // Runs the row statements; its knobs set the retries and reconnects.
  RetryingExecutor& executor() { return context_.executor(); }
  // Row statements applied successfully since the handlers were made.
  uint64_t rowsApplied() const { return context_.rowsApplied(); }

 private:
  // `currentHash` receives the hash read, empty when it could not be read.
  // An error only when the read was stopped or lost the connection at every
  // attempt.
  platform::Result<bool> detectSchemaDrift(const std::shared_ptr<const binlog::TableMap>& map,
                                           std::string& currentHash);
  // A catalogue read of a rows event failed: a stop is returned, as by
  // the applier; a connection lost at every attempt counts the event's rows
  // as a failure of the table; any other error is only logged.
  platform::Status catalogueReadFailed(const platform::Error& err, const std::string& schema,
                                       const std::string& table);
  // After a statement ran: the series of tables it dropped go with them.
  void forgetDroppedTables();
  // Only a stop is returned, as by the applier.
  platform::Status replicate(const binlog::RowsEvent& event, ChangeKind kind, const std::string& schemaHash);

  sql::PoolRef& secondaryDB;
  const KeptSchemas schemas_;
  ApplyContext context_;
  TableCatalogue catalogue_;
  RowTranslator translator_;
  std::unique_ptr<Applier> applier_;
  std::unordered_map<uint64_t, std::shared_ptr<const binlog::TableMap>> tableMapCache;
  // The latest table id of each table: an older id of the same table is
  // never referred to again (a flush or DDL gives the table a new id).
  std::unordered_map<std::string, uint64_t> tableMapIdByName;
  mutable std::shared_mutex tableMapMu;
};

}  // namespace binlog_sync
