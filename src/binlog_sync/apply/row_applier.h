#pragma once
// Row mode: each row statement runs by itself in autocommit, with the
// executor's retries and reconnects, and its outcome counts for its table.

#include <string>

#include "binlog_sync/apply/applier.h"
#include "binlog_sync/apply/apply_context.h"

namespace binlog_sync {

class RowApplier : public Applier {
 public:
  explicit RowApplier(ApplyContext& context) : context_(context) {}

  bool KeepsCatalogueReads() const override { return false; }
  void BeginRows(ChangeKind kind, const std::string& schema, const std::string& table) override;
  platform::Status Apply(GroupEntry statement) override;
  // Row statements are applied one by one in autocommit: a savepoint has
  // nothing to mark.
  void Savepoint(std::string) override {}
  platform::Status RunStatement(const binlog::QueryEvent& event) override { return context_.RunStatement(event); }

 private:
  ApplyContext& context_;
};

}  // namespace binlog_sync
