#pragma once
// Where the row statements and statement events of the stream go: each
// apply mode has its own retry, reconnect, stop and failure policy.

#include <string>

#include "binlog_sync/apply/row_translator.h"
#include "binlog_sync/apply/transaction_group.h"
#include "platform/binlogclient/events.h"
#include "platform/common/error.h"

namespace binlog_sync {

class Applier {
 public:
  virtual ~Applier() = default;

  // Catalogue reads may be kept per table map until a statement event or a
  // reconnect: nothing runs per row event that would catch a change sooner.
  virtual bool KeepsCatalogueReads() const = 0;
  // A rows event of the table begins.
  virtual void BeginRows(ChangeKind kind, const std::string& schema, const std::string& table) = 0;
  // One row statement. Only a stop is returned: the statement and the rows
  // after it are left for the restart. A failure is counted for the table.
  virtual platform::Status Apply(GroupEntry statement) = 0;
  // A SAVEPOINT or ROLLBACK TO SAVEPOINT, rebuilt from the binlog's.
  virtual void Savepoint(std::string statement) = 0;
  // A statement event. Ok when it ran; an error whose IsStopped() is true
  // when a stop cut it short; any other error, logged here, when the
  // secondary refused it (the stream goes on past it).
  virtual platform::Status RunStatement(const binlog::QueryEvent& event) = 0;
};

}  // namespace binlog_sync
