/*
 * Queues row statements in the order they are added, marks where transactions end, and turns a
 * range of them into texts to send. Entries of ended transactions stand at the front of one vector
 * and those of the transaction under way behind them, so the end of the last ended transaction
 * divides the two. Batches picks the entries to send, merges neighbours with equal targets and
 * passes the results to BatchWriter, which packs them up to the byte limit. The byte and row
 * counters must change together with the entries.
 */
#include "binlog_sync/apply/transaction_group.h"

#include <cctype>
#include <utility>

#include "binlog_sync/apply/row_folding.h"
#include "binlog_sync/apply/sqlbuilder.h"

namespace binlog_sync {
namespace {

constexpr std::string_view kValues = " VALUES ";
// Keys of one merged DELETE. Past some tens of thousands of ranges the
// server's range optimizer runs out of its memory and scans the whole table
// for each statement instead.
constexpr size_t kDeleteKeys = 5000;

// The kinds are checked first because a savepoint has no target to read. Equal targets may be
// separate objects, hence the comparison by text; the checks must match since a merged INSERT
// carries only those of its first entry.
bool SameInsertTarget(const GroupEntry& a, const GroupEntry& b) {
  if (!a.isInsert() || !b.isInsert()) return false;
  if (a.target == b.target) return true;
  return a.target->checks == b.target->checks && a.target->insertHead == b.target->insertHead &&
         a.target->loadHead == b.target->loadHead;
}

// A DELETE without key values or a delete head cannot be merged and is sent as its own text.
bool DeletesByKey(const GroupEntry& e) {
  return e.kind == GroupEntry::Kind::kDelete && !e.keyTuple.empty() && !e.target->deleteHead.empty();
}

bool SameDeleteTarget(const GroupEntry& a, const GroupEntry& b) {
  if (!DeletesByKey(a) || !DeletesByKey(b)) return false;
  if (a.target == b.target) return true;
  return a.target->checks == b.target->checks && a.target->deleteHead == b.target->deleteHead;
}

// For an INSERT this is the exact length of Statement(): checks, head, the 8 bytes of kValues and
// the tuple. Add and BytesOf both use it, so DropSent takes off the same bytes that were added.
size_t EntryBytes(const GroupEntry& e) {
  return e.text.size() + (e.target ? e.target->checks.size() + e.target->insertHead.size() + kValues.size() : 0);
}

// Joins statements into texts of at most `limit` bytes. Several statements
// go as one compound statement: the server then answers the text once, not
// once per statement (for statements of one row each, those answers took a
// sixth of its time). A failing statement ends the block, and the rest is
// not run, as in a text of several statements.
class BatchWriter {
 public:
  explicit BatchWriter(size_t limit) : limit_(limit) {}
  void Add(std::string statement) {
    if (statement.size() > limit_) {
      // Flushed first so that the long statement keeps its place after those already gathered.
      flush();
      batches_.push_back(Batch::Of(std::move(statement), true));
      return;
    }
    const size_t head = count_ == 1 ? kBlockHead.size() : 0;  // not in the text yet
    // The size is that of the finished block. With 40 bytes gathered and 40 more coming it is 17 +
    // 40 + 1 + 40 + 5 = 103, so a limit of 100 sends the two apart.
    if (count_ > 0 && (count_ == kBlockStatements ||
                       head + current_.size() + 1 + statement.size() + kBlockTail.size() > limit_)) {
      flush();
    }
    // The block's head goes in once a second statement comes: the first
    // statement alone is copied, not the whole text at its end.
    if (count_ == 1) current_.insert(0, kBlockHead);
    if (count_ > 0) current_ += ';';
    current_ += statement;
    ++count_;
  }
  // A batch of its own, between the texts before and after it.
  void AddAlone(Batch batch) {
    flush();
    batches_.push_back(std::move(batch));
  }
  std::vector<Batch> Take() {
    flush();
    return std::move(batches_);
  }

 private:
  static constexpr std::string_view kBlockHead = "BEGIN NOT ATOMIC ";
  static constexpr std::string_view kBlockTail = "; END";
  // Bounds the server's memory for one block's parsed statements.
  static constexpr size_t kBlockStatements = 500;

  void flush() {
    if (count_ == 0) return;
    // A lone statement goes without a block, so its head was never put in either.
    if (count_ > 1) current_ += kBlockTail;
    batches_.push_back(Batch::Of(std::move(current_)));
    // A moved-from string has an unspecified value, so it is emptied before reuse.
    current_.clear();
    count_ = 0;
  }
  size_t limit_;
  std::string current_;
  size_t count_ = 0;
  std::vector<Batch> batches_;
};

// `word` must be in capitals, as only the letters of `text` are raised. On a match the word and
// the blanks after it are cut from `text`; otherwise `text` stays as it was. A blank or the end
// must follow, so SAVEPOINTS does not match SAVEPOINT.
bool StartsWithWord(std::string_view& text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  if (text.size() > word.size() && !std::isspace(static_cast<unsigned char>(text[word.size()]))) return false;
  text.remove_prefix(word.size());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return true;
}

// A savepoint name, quoted (`a``b`) or bare, and nothing after it but blanks
// and a semicolon.
std::optional<std::string> SavepointName(std::string_view text) {
  std::string name;
  size_t at = 0;
  if (!text.empty() && text.front() == '`') {
    for (at = 1;; ++at) {
      // The opening quote was never closed.
      if (at >= text.size()) return std::nullopt;
      if (text[at] == '`') {
        // A doubled backquote stands for one inside the name; a single one ends it.
        if (at + 1 < text.size() && text[at + 1] == '`') {
          name += '`';
          ++at;
          continue;
        }
        ++at;
        break;
      }
      name += text[at];
    }
  } else {
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != ';') {
      name += text[at++];
    }
  }
  for (; at < text.size(); ++at) {
    if (!std::isspace(static_cast<unsigned char>(text[at])) && text[at] != ';') return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::string GroupEntry::Statement() const {
  // A savepoint has no target, and its text is already the whole statement.
  if (!target) return text;
  std::string out;
  out.reserve(EntryBytes(*this));
  out += target->checks;
  if (isInsert()) {
    out += target->insertHead;
    out += kValues;
  }
  out += text;
  return out;
}

std::string_view GroupEntry::KindText() const {
  switch (kind) {
    case Kind::kInsert: return "INSERT";
    case Kind::kUpdate: return "UPDATE";
    case Kind::kDelete: return "DELETE";
    case Kind::kSavepoint: return "SAVEPOINT";
  }
  return "UNKNOWN";
}

std::string_view MetricKind(GroupEntry::Kind kind) {
  switch (kind) {
    case GroupEntry::Kind::kInsert: return "insert";
    case GroupEntry::Kind::kUpdate: return "update";
    case GroupEntry::Kind::kDelete: return "delete";
    case GroupEntry::Kind::kSavepoint: break;
  }
  return "other";
}

void TransactionGroup::Add(GroupEntry entry) {
  bytes_ += EntryBytes(entry);
  entries_.push_back(std::move(entry));
}

void TransactionGroup::EndTransaction(PositionSave save, bool nonTransactional) {
  Transaction t;
  t.nonTransactional = nonTransactional;
  t.begin = partialBegin();
  t.end = entries_.size();
  t.save = std::move(save);
  // Rows sent early still count: with 300 forgotten by DropSent and 20 row entries left, the
  // transaction has 320 rows. If no entries are left, its range is empty but it is still recorded
  // as completed.
  t.rows = std::exchange(sentRows_, 0);
  sentBytes_ = 0;
  for (size_t i = t.begin; i < t.end; ++i) t.rows += entries_[i].kind != GroupEntry::Kind::kSavepoint;
  completedRows_ += t.rows;
  completed_.push_back(std::move(t));
  // Nothing is under way at this point, so all bytes held belong to ended transactions.
  completedBytes_ = bytes_;
}

void TransactionGroup::DropPartial() {
  // Cutting only the tail leaves the ranges of ended transactions valid.
  entries_.resize(partialBegin());
  bytes_ = completedBytes_;
  sentRows_ = 0;
  sentBytes_ = 0;
}

void TransactionGroup::DropSent(size_t n) {
  // Measured before the erase, while the entries can still be read. Erasing from the front needs a
  // group without completed transactions, whose ranges would otherwise point at the wrong entries;
  // `n` must not exceed the entries held.
  const size_t bytes = BytesOf(0, n);
  for (size_t i = 0; i < n; ++i) sentRows_ += entries_[i].kind != GroupEntry::Kind::kSavepoint;
  sentBytes_ += bytes;
  bytes_ -= bytes;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
}

void TransactionGroup::DropCompleted() {
  // Read before completed_ is cleared, since partialBegin() gives 0 afterwards. The entries under
  // way then move to the front, which matches that 0.
  const size_t end = partialBegin();
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(end));
  completed_.clear();
  bytes_ -= completedBytes_;
  completedBytes_ = 0;
  completedRows_ = 0;
}

size_t TransactionGroup::BytesOf(size_t from, size_t to) const {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += EntryBytes(entries_[i]);
  return n;
}

std::vector<Batch> TransactionGroup::CompletedBatches(size_t batchBytes, size_t insertBytes, size_t loadRows,
                                                     bool fold) const {
  return Batches(0, partialBegin(), batchBytes, insertBytes, loadRows, fold);
}

std::optional<Batch> TransactionGroup::LoadBatch(std::span<const size_t> run) const {
  Batch batch;
  batch.text = entries_[run.front()].target->loadHead;
  batch.loadRows = run.size();
  for (size_t i : run) {
    // One unsuitable value gives up the whole load, and Batches sends the run as an INSERT
    // instead.
    if (!SQLBuilder::AppendLoadDataLine(batch.loadData, entries_[i].text)) return std::nullopt;
  }
  return batch;
}

std::vector<Batch> TransactionGroup::Batches(size_t from, size_t end, size_t batchBytes, size_t insertBytes,
                                             size_t loadRows, bool fold) const {
  // The entries sent, in order.
  std::vector<size_t> sent;
  sent.reserve(end - from);
  const std::vector<bool> folded = fold ? FoldRowChanges(entries_, from, end) : std::vector<bool>(end - from, false);
  for (size_t i = from; i < end; ++i) {
    // `folded` is indexed from `from`, not from the start of entries_.
    if (!folded[i - from]) sent.push_back(i);
  }
  BatchWriter writer(batchBytes);
  const size_t count = sent.size();
  for (size_t p = 0; p < count;) {
    const GroupEntry& first = entries_[sent[p]];
    size_t next = p + 1;
    size_t bytes = EntryBytes(first);
    if (first.isInsert()) {
      // Only neighbours merge, so statements keep their order. Each further row costs its tuple
      // and a comma: after a first statement of 100 bytes, with tuples of 30, a limit of 150 takes
      // two rows (131), as a third would make 162. The first row is taken whatever its size.
      while (next < count && SameInsertTarget(entries_[sent[next]], first) &&
             bytes + 1 + entries_[sent[next]].text.size() <= insertBytes) {
        bytes += 1 + entries_[sent[next]].text.size();
        ++next;
      }
      if (loadRows > 0 && next - p >= loadRows && !first.target->loadHead.empty()) {
        if (std::optional<Batch> load = LoadBatch(std::span<const size_t>(sent).subspan(p, next - p))) {
          writer.AddAlone(std::move(*load));
          p = next;
          continue;
        }
      }
    }
    std::string statement = first.Statement();
    if (first.isInsert()) {
      statement.reserve(bytes);
      for (size_t k = p + 1; k < next; ++k) {
        statement += ',';
        statement += entries_[sent[k]].text;
      }
    } else if (next < count && SameDeleteTarget(entries_[sent[next]], first)) {
      // Built from the key tuples, because each entry's own text is a complete DELETE and cannot
      // be joined to another.
      statement = first.target->checks + first.target->deleteHead + "(" + first.keyTuple;
      // The 2 covers the comma before the key and the closing parenthesis.
      while (next < count && next - p < kDeleteKeys && SameDeleteTarget(entries_[sent[next]], first) &&
             statement.size() + 2 + entries_[sent[next]].keyTuple.size() <= insertBytes) {
        statement += ',';
        statement += entries_[sent[next]].keyTuple;
        ++next;
      }
      statement += ')';
    }
    writer.Add(std::move(statement));
    p = next;
  }
  return writer.Take();
}

std::optional<std::string> SavepointStatement(std::string_view binlogStatement) {
  std::string_view text = binlogStatement;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  std::string prefix;
  if (StartsWithWord(text, "SAVEPOINT")) {
    prefix = "SAVEPOINT ";
  } else if (StartsWithWord(text, "ROLLBACK") && StartsWithWord(text, "TO")) {
    (void)StartsWithWord(text, "SAVEPOINT");
    // The word SAVEPOINT is optional after ROLLBACK TO, and both forms yield the same text.
    prefix = "ROLLBACK TO SAVEPOINT ";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> name = SavepointName(text);
  if (!name) return std::nullopt;
  return prefix + QuoteIdentifier(*name);
}

}  // namespace binlog_sync
