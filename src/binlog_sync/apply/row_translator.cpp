/*
 * Turns the row images of one rows event into GroupEntry statements and hands them to a sink in
 * row order. Translate picks the path by change kind; each path builds one RowTarget shared by its
 * entries, skips history rows, repairs values through FixRowValues and lets SQLBuilder write the
 * text. Entries may also carry a key tuple, which FoldRowChanges uses to recognise changes of the
 * same row. An empty tuple in a foldable table makes that fold settle every row seen so far, so it
 * is the cautious answer when a key is in doubt.
 */
#include "binlog_sync/apply/row_translator.h"

#include <memory>
#include <utility>

#include "binlog_sync/apply/row_values.h"

namespace binlog_sync {

using platform::Ok;
using platform::Status;

namespace {

// A row of a system-versioned table's history: the secondary keeps its own.
bool IsHistory(const TableFacts* facts, const RowImage& row) {
  // Without facts or a row-end column no row counts as history, and neither does an image too
  // short to hold that column.
  return facts && facts->rowEnd && *facts->rowEnd < row.size() && !IsCurrentVersion(row[*facts->rowEnd]);
}

const TableShape* ShapeOf(const TableFacts* facts) { return facts ? &facts->shape : nullptr; }

// Under a checks clause the secondary may hold rows the fold cannot see,
// and in the replay window rows may be there already.
bool Foldable(const RowsTarget& target) {
  return target.facts && target.facts->rowsStandAlone && target.checks.empty() && !target.replayWindow;
}

// The heads hold the statement parts common to an event's rows; a kind that has no use for one
// leaves it empty.
std::shared_ptr<const RowTarget> TargetOf(const RowsTarget& target, std::string insertHead = {},
                                          std::string deleteHead = {}, std::string loadHead = {}) {
  RowTarget made{target.schema, target.table, target.checks, std::move(insertHead), std::move(deleteHead),
                 std::move(loadHead)};
  made.foldable = Foldable(target);
  // Foldable already implies that facts is not null, so the order of these two assignments
  // matters.
  made.autoIncrementKey = made.foldable && target.facts->autoIncrementKey;
  return std::make_shared<const RowTarget>(std::move(made));
}

GroupEntry Entry(GroupEntry::Kind kind, std::shared_ptr<const RowTarget> target, std::string text) {
  GroupEntry entry;
  entry.kind = kind;
  entry.target = std::move(target);
  entry.text = std::move(text);
  return entry;
}

}  // namespace

// With both checks off the result is "SET STATEMENT foreign_key_checks=0, unique_checks=0 FOR ",
// its trailing space letting a statement follow directly.
std::string PrimaryChecksClause(const binlog::RowsEvent& event) {
  // One statement under the primary's settings, on whichever pooled session
  // runs it; the session's own settings stay as they are.
  std::string settings;
  if (event.foreignKeyChecksOff()) settings = "foreign_key_checks=0";
  if (event.uniqueChecksRelaxed()) settings += settings.empty() ? "unique_checks=0" : ", unique_checks=0";
  return settings.empty() ? std::string() : "SET STATEMENT " + settings + " FOR ";
}

ChangeKind ChangeKindOf(uint8_t typeCode) {
  switch (typeCode) {
    case binlog::kWriteRowsEventV0:
    case binlog::kWriteRowsEventV1:
    case binlog::kWriteRowsEventV2:
    case binlog::kWriteRowsCompressedEventV1:
    case binlog::kWriteRowsCompressedEvent:
      return ChangeKind::kInsert;
    case binlog::kUpdateRowsEventV0:
    case binlog::kUpdateRowsEventV1:
    case binlog::kUpdateRowsEventV2:
    case binlog::kUpdateRowsCompressedEventV1:
    case binlog::kUpdateRowsCompressedEvent:
      return ChangeKind::kUpdate;
    case binlog::kDeleteRowsEventV0:
    case binlog::kDeleteRowsEventV1:
    case binlog::kDeleteRowsEventV2:
    case binlog::kDeleteRowsCompressedEventV1:
    case binlog::kDeleteRowsCompressedEvent:
      return ChangeKind::kDelete;
    default:
      return ChangeKind::kUnknown;
  }
}

std::string_view ChangeKindText(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kInsert:
      return "INSERT";
    case ChangeKind::kUpdate:
      return "UPDATE";
    case ChangeKind::kDelete:
      return "DELETE";
    case ChangeKind::kUnknown:
      break;
  }
  return "UNKNOWN";
}

Status RowTranslator::Translate(ChangeKind kind, const RowsTarget& target, const std::vector<RowImage>& rows,
                                const RowStatementSink& sink) const {
  switch (kind) {
    case ChangeKind::kInsert:
      return translateInsert(target, rows, sink);
    case ChangeKind::kUpdate:
      return translateUpdate(target, rows, sink);
    case ChangeKind::kDelete:
      return translateDelete(target, rows, sink);
    case ChangeKind::kUnknown:
      break;
  }
  // An unknown kind hands nothing to the sink and is not an error.
  return Ok();
}

Status RowTranslator::translateInsert(const RowsTarget& target, const std::vector<RowImage>& rows,
                                      const RowStatementSink& sink) const {
  // The column count below is read from the first row, so there must be one.
  if (rows.empty()) return Ok();
  const binlog::TableMap& map = *target.map;
  const TableShape* shape = ShapeOf(target.facts);
  const size_t columns = rows.front().size();
  // A LOAD DATA cannot run under SET STATEMENT.
  auto shared = TargetOf(target, sqlBuilder_.BuildInsertHead(target.schema, target.table, &map, columns, shape), {},
                         target.checks.empty()
                             ? sqlBuilder_.BuildLoadDataHead(target.schema, target.table, &map,
                                                             target.binlogMap ? *target.binlogMap : map, columns, shape)
                             : std::string());
  // FixRowValues returns either the row itself or this buffer, so a fixed row is good only until
  // the next one is fixed; its text must be built before that.
  RowImage scratch;
  for (const RowImage& row : rows) {
    if (IsHistory(target.facts, row)) continue;
    const RowImage& fixed = FixRowValues(map, row, scratch);
    // The entry's own text is only the row's values; the INSERT head sits in the shared target.
    GroupEntry entry = Entry(GroupEntry::Kind::kInsert, shared, {});
    sqlBuilder_.AppendInsertValues(entry.text, fixed, shape);
    // Foldable implies facts, so shape can be dereferenced here.
    if (shared->foldable && SQLBuilder::CanDeleteByKey(fixed, shape)) sqlBuilder_.AppendKeyTuple(entry.keyTuple, fixed, *shape);
    if (Status err = sink(std::move(entry))) return err;
  }
  return Ok();
}

Status RowTranslator::translateUpdate(const RowsTarget& target, const std::vector<RowImage>& rows,
                                      const RowStatementSink& sink) const {
  const binlog::TableMap& map = *target.map;
  const TableShape* shape = ShapeOf(target.facts);
  auto shared = TargetOf(target);
  // Both images of a pair are in use at once, and a single buffer would let the after image
  // overwrite the before image.
  RowImage beforeScratch;
  RowImage afterScratch;
  // Images come as before, after: four rows give the pairs (0,1) and (2,3). A last image without a
  // partner is not read.
  for (size_t i = 0; i + 1 < rows.size(); i += 2) {
    // A before image that is already history drops the whole pair.
    if (IsHistory(target.facts, rows[i])) continue;
    const RowImage& before = FixRowValues(map, rows[i], beforeScratch);
    if (IsHistory(target.facts, rows[i + 1])) {
      // A versioned row ended: its DELETE on the primary; the secondary
      // ends its own copy the same way.
      std::string statement = sqlBuilder_.BuildDelete(target.schema, target.table, &map, before, shape);
      // This entry has no key tuple, so in a foldable table it ends the folds of the rows before
      // it.
      if (Status err = sink(Entry(GroupEntry::Kind::kDelete, shared, std::move(statement)))) return err;
      continue;
    }
    const RowImage& after = FixRowValues(map, rows[i + 1], afterScratch);
    GroupEntry entry = Entry(GroupEntry::Kind::kUpdate, shared,
                             sqlBuilder_.BuildUpdate(target.schema, target.table, &map, before, after, shape));
    // The cleanup is kept without the checks clause, which RowApplier puts in front when it runs
    // it. A target in the replay window is never foldable, so such an entry gets no key tuple
    // below.
    if (target.replayWindow) {
      entry.movedRowCleanup = sqlBuilder_.BuildMovedRowCleanup(target.schema, target.table, &map, before, after, shape);
    }
    if (shared->foldable && SQLBuilder::CanDeleteByKey(before, shape) && SQLBuilder::CanDeleteByKey(after, shape)) {
      std::string afterKey;
      // The tuple is taken from the before image and kept only if the after image gives the same
      // one: an UPDATE from key 7 to 7 keeps it, one from 7 to 9 ends with it empty.
      sqlBuilder_.AppendKeyTuple(entry.keyTuple, before, *shape);
      sqlBuilder_.AppendKeyTuple(afterKey, after, *shape);
      // A row moved to another key touches two: it folds with neither.
      if (afterKey != entry.keyTuple) entry.keyTuple.clear();
    }
    if (Status err = sink(std::move(entry))) return err;
  }
  return Ok();
}

Status RowTranslator::translateDelete(const RowsTarget& target, const std::vector<RowImage>& rows,
                                      const RowStatementSink& sink) const {
  const binlog::TableMap& map = *target.map;
  const TableFacts* facts = target.facts;
  const TableShape* shape = ShapeOf(facts);
  // Rows found by a key of non-null columns may go many to one DELETE.
  const bool byKey = facts && !facts->shape.key.empty();
  // Without a usable key the target has no merged DELETE head, and each row is deleted by its own
  // text alone.
  auto shared = byKey ? TargetOf(target, {}, sqlBuilder_.BuildDeleteByKeyHead(target.schema, target.table, &map, facts->shape))
                      : TargetOf(target);
  RowImage scratch;
  for (const RowImage& row : rows) {
    if (IsHistory(facts, row)) continue;
    const RowImage& fixed = FixRowValues(map, row, scratch);
    // Every row gets a complete DELETE, even when it also carries a key tuple.
    GroupEntry entry = Entry(GroupEntry::Kind::kDelete, shared, sqlBuilder_.BuildDelete(target.schema, target.table, &map, fixed, shape));
    // Unlike an INSERT or UPDATE, a DELETE gets its tuple in tables that are not foldable too,
    // since merging needs only the key; FoldRowChanges passes over those entries by their target.
    // The byKey test comes first because it also guards the use of facts.
    if (byKey && SQLBuilder::CanDeleteByKey(fixed, &facts->shape)) sqlBuilder_.AppendKeyTuple(entry.keyTuple, fixed, facts->shape);
    // An error stops the loop, but entries already handed over stay with the sink.
    if (Status err = sink(std::move(entry))) return err;
  }
  return Ok();
}

}  // namespace binlog_sync
