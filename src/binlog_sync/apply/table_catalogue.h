#pragma once
// The secondary's catalogue as the rows events need it: a table's schema
// hash, its column names with what the binlog may not say about them, and
// its columns and keys, each read with retries after a lost connection.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "binlog_sync/apply/retrying_executor.h"
#include "binlog_sync/apply/table_facts.h"
#include "platform/binlogclient/events.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

class TableCatalogue {
 public:
  // Reads run on the pool current in `secondary` at each attempt; a
  // reconnect of `executor` forgets every read kept.
  TableCatalogue(sql::PoolRef& secondary, RetryingExecutor& executor);

  // Kept: schema hashes and column names are read once per table map's
  // columns until Forget (grouped apply); otherwise at every event.
  bool keepReads = false;

  // The table's schema hash; empty when the secondary lists no columns.
  platform::Result<std::string> SchemaHash(const std::string& schema, const std::string& table);
  // The hash kept for a table map with these columns, if any (kept reads only).
  std::optional<std::string> KeptHash(const binlog::TableMap& map);
  void KeepHash(std::shared_ptr<const binlog::TableMap> map, std::string schemaHash);
  // The secondary's column names with what the binlog may not say about them
  // (signedness, character set, BINARY, INET6 and UUID length), as a table map.
  platform::Result<std::shared_ptr<const binlog::TableMap>> ColumnNames(const std::string& schema,
                                                                        const std::string& table);
  // The facts for a rows event's table, from a catalogue read kept while the
  // table's schema hash stays the same and nothing was forgotten. nullopt
  // (no error) when the secondary's catalogue says nothing.
  platform::Result<std::optional<TableFacts>> Facts(const binlog::TableMap& own,
                                                    const std::vector<std::string>& binlogNames,
                                                    const std::string& schemaHash);
  // Every read kept is read again (a statement event may have changed any table).
  void Forget();

 private:
  platform::Result<std::string> readSchemaHash(const std::string& schema, const std::string& table);
  platform::Result<binlog::TableMap> readColumnNames(const std::string& schema, const std::string& table);
  platform::Result<TableCatalog> readTableCatalog(const std::string& schema, const std::string& table);
  // A foreign key of some table refers to this one.
  platform::Result<bool> isReferenced(const std::string& schema, const std::string& table);

  sql::PoolRef& secondary_;
  RetryingExecutor& executor_;
  struct CachedCatalog {
    std::string schemaHash;
    std::shared_ptr<const TableCatalog> catalog;
  };
  std::unordered_map<std::string, CachedCatalog> catalogCache_;
  mutable std::shared_mutex catalogCacheMu_;
  struct KeptHashEntry {
    std::shared_ptr<const binlog::TableMap> map;
    std::string hash;
  };
  std::unordered_map<std::string, KeptHashEntry> keptHashes_;
  std::unordered_map<std::string, std::shared_ptr<const binlog::TableMap>> keptColumnNames_;
  std::mutex referencedMu_;
  std::optional<std::set<std::string>> referenced_;  // guarded by referencedMu_; dotted names
};

}  // namespace binlog_sync
