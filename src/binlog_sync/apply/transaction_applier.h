#pragma once
// Transaction mode: row statements and savepoints gather in the grouped
// applier's transaction group, which commits them with the position; no line
// is logged per row.

#include <string>

#include "binlog_sync/apply/applier.h"
#include "binlog_sync/apply/apply_context.h"
#include "binlog_sync/apply/grouped_applier.h"

namespace binlog_sync {

class TransactionApplier : public Applier {
 public:
  TransactionApplier(GroupedApplier& grouped, ApplyContext& context) : grouped_(grouped), context_(context) {}

  bool KeepsCatalogueReads() const override { return true; }
  void BeginRows(ChangeKind, const std::string&, const std::string&) override {}
  platform::Status Apply(GroupEntry statement) override;
  // Rows rolled back to a savepoint on the primary go here too.
  void Savepoint(std::string statement) override;
  platform::Status RunStatement(const binlog::QueryEvent& event) override { return context_.RunStatement(event); }

 private:
  GroupedApplier& grouped_;
  ApplyContext& context_;
};

}  // namespace binlog_sync
