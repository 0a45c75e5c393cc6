#include "binlog_sync/apply/row_folding.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace binlog_sync {
namespace {

struct RowChanges {
  std::vector<size_t> updates;  // since the row's last INSERT or DELETE
  // The row's last INSERT, made after a DELETE of the range removed it.
  std::optional<size_t> insertAfterDelete;
  bool deleted = false;  // a DELETE of the range removed it, nothing put it back
  std::optional<size_t> lastInsert;
  std::optional<std::pair<size_t, size_t>> lastPairFolded;  // invariant 3
  bool autoIncrementKey = false;
};

std::string RowName(const GroupEntry& e) {
  std::string name;
  name.reserve(e.target->schema.size() + e.target->table.size() + e.keyTuple.size() + 2);
  // No name holds a NUL.
  name += e.target->schema;
  name += '\0';
  name += e.target->table;
  name += '\0';
  name += e.keyTuple;
  return name;
}

}  // namespace

std::vector<bool> FoldRowChanges(const std::vector<GroupEntry>& entries, size_t from, size_t to) {
  std::vector<bool> folded(to - from, false);
  auto mark = [&](size_t i, bool value) { folded[i - from] = value; };
  std::unordered_map<std::string, RowChanges> rows;
  // Invariants 4 and 5: the rows seen so far end their folds.
  auto settle = [&] {
    for (const auto& [name, row] : rows) {
      if (row.autoIncrementKey && row.lastPairFolded && row.lastInsert == row.lastPairFolded->first) {
        mark(row.lastPairFolded->first, false);
        mark(row.lastPairFolded->second, false);
      }
    }
    rows.clear();
  };
  for (size_t i = from; i < to; ++i) {
    const GroupEntry& e = entries[i];
    if (!e.target) {
      settle();
      continue;
    }
    if (!e.target->foldable) continue;
    if (e.keyTuple.empty() || e.duplicateMeansApplied || !e.movedRowCleanup.empty()) {
      settle();
      continue;
    }
    RowChanges& row = rows[RowName(e)];
    row.autoIncrementKey = e.target->autoIncrementKey;
    switch (e.kind) {
      case GroupEntry::Kind::kUpdate:
        row.updates.push_back(i);
        break;
      case GroupEntry::Kind::kDelete:
        for (size_t u : row.updates) mark(u, true);  // invariant 2
        row.updates.clear();
        if (row.insertAfterDelete) {  // invariant 3
          mark(*row.insertAfterDelete, true);
          mark(i, true);
          row.lastPairFolded = {*row.insertAfterDelete, i};
          row.insertAfterDelete.reset();
        }
        row.deleted = true;
        break;
      case GroupEntry::Kind::kInsert:
        // UPDATEs before an INSERT of their row with no DELETE between
        // cannot have found it: left as they are.
        row.updates.clear();
        row.lastInsert = i;
        if (row.deleted) {
          row.insertAfterDelete = i;
        } else {
          row.insertAfterDelete.reset();
        }
        row.deleted = false;
        break;
      case GroupEntry::Kind::kSavepoint:
        break;
    }
  }
  settle();
  return folded;
}

}  // namespace binlog_sync
