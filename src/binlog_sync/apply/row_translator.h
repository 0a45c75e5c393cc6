#pragma once
// Rows events into row statements: catalogue facts and row images in,
// statement texts out, with no I/O of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binlog_sync/apply/sqlbuilder.h"
#include "binlog_sync/apply/table_facts.h"
#include "binlog_sync/apply/transaction_group.h"
#include "platform/binlogclient/events.h"
#include "platform/common/error.h"

namespace binlog_sync {

enum class ChangeKind { kInsert, kUpdate, kDelete, kUnknown };
// By rows event type code, every version and the compressed forms included.
ChangeKind ChangeKindOf(uint8_t typeCode);
std::string_view ChangeKindText(ChangeKind kind);

// The clause that runs one row statement under the checks the primary had
// off for `event` ("SET STATEMENT ... FOR "); empty when it had them on.
std::string PrimaryChecksClause(const binlog::RowsEvent& event);

// Takes the statements in order; an error ends the event's translation and
// is handed back.
using RowStatementSink = std::function<platform::Status(GroupEntry)>;

// One rows event's table, as the statements write it.
struct RowsTarget {
  const binlog::TableMap* map = nullptr;  // names the columns
  const TableFacts* facts = nullptr;      // null: every column written, no key known
  std::string schema;
  std::string table;
  std::string checks;  // PrimaryChecksClause of the event
  // The rows may be on the secondary already (a resumed copy's or a
  // restart's replay): an UPDATE that moves a row's key also carries the
  // statement that removes the row at its old key.
  bool replayWindow = false;
  // The event's own table map, which holds every column's type where `map`
  // (the catalogue's, when the primary writes no names) does not; null: `map`.
  const binlog::TableMap* binlogMap = nullptr;
};

class RowTranslator {
 public:
  // One statement per row (per before/after pair of an UPDATE), history rows
  // of a system-versioned table left out; a DELETE found by a key of
  // non-null columns also carries its key's values, for a merged DELETE.
  platform::Status Translate(ChangeKind kind, const RowsTarget& target, const std::vector<RowImage>& rows,
                             const RowStatementSink& sink) const;

 private:
  platform::Status translateInsert(const RowsTarget& target, const std::vector<RowImage>& rows,
                                   const RowStatementSink& sink) const;
  platform::Status translateUpdate(const RowsTarget& target, const std::vector<RowImage>& rows,
                                   const RowStatementSink& sink) const;
  platform::Status translateDelete(const RowsTarget& target, const std::vector<RowImage>& rows,
                                   const RowStatementSink& sink) const;

  SQLBuilder sqlBuilder_;
};

}  // namespace binlog_sync
