#pragma once
// What a table map without full metadata leaves unsaid about a column's
// values, told by the secondary's catalogue, and row images completed by it.

#include <cstdint>
#include <string>

#include "binlog_sync/apply/sqlbuilder.h"
#include "platform/binlogclient/events.h"

namespace binlog_sync {

// A column as a table map with full metadata would describe it, from its
// catalogue entry.
binlog::ColumnDef ColumnFromCatalog(bool isUnsigned, const std::string& charset, const std::string& dataType,
                                    int64_t octetLength);

// A row image with the facts of `map` applied where the value lacks them:
// unsigned columns read unsigned, text tagged with its character set, BINARY(N)
// padded to N bytes, INET6 and UUID to 16. Gives `row` itself when nothing
// changes, else `scratch`.
const RowImage& FixRowValues(const binlog::TableMap& map, const RowImage& row, RowImage& scratch);

}  // namespace binlog_sync
