#include "binlog_sync/copy/bulk_copy.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/table_names.h"
#include "binlog_sync/copy/copy_context.h"
#include "binlog_sync/copy/key_scale.h"
#include "binlog_sync/copy/load_data_text.h"
#include "binlog_sync/copy/snapshot.h"
#include "binlog_sync/copy/table_copy.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

// Pages start this small and double: a table of very wide rows reads few of
// them past the byte bound before the width is known.
constexpr int64_t kFirstPageRows = 16;
// Bounds on what one page and one statement hold, so that memory stays
// within (writers + queued + 1) pages whatever the rows' width.
constexpr size_t kPageBytes = size_t{2} << 20;
constexpr size_t kStatementBytes = size_t{2} << 20;
// The client keeps a bound parameter of a few hundred bytes for every
// placeholder of a prepared statement: fewer per statement keep a writer's
// prepared INSERTs small, at no cost in speed.
constexpr int64_t kMaxPlaceholders = 4096;
constexpr auto kSaveInterval = std::chrono::seconds(1);
// What a value costs beyond its bytes, in memory and on the wire.
constexpr size_t kValueOverhead = sizeof(sql::Value);

size_t RowBytes(const std::vector<sql::Value>& row) {
  size_t bytes = 0;
  for (const auto& v : row) {
    bytes += kValueOverhead;
    if (const auto* s = std::get_if<std::string>(&v)) bytes += s->size();
  }
  return bytes;
}

std::string DescribeValue(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "NULL";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "'" + x + "'";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

int64_t LargestPowerOfTwoUpTo(int64_t n) {
  int64_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

}  // namespace

void PageBudget::Slot::release() {
  if (!budget_) return;
  {
    std::lock_guard lock(budget_->mu_);
    ++budget_->free_;
  }
  budget_->freed_.notify_one();
  budget_ = nullptr;
}

PageBudget::Slot PageBudget::Take() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
  return Slot(this);
}

struct BulkTableCopy::Page {
  PageBudget::Slot slot;
  int64_t index = 0;  // from 1, in key order
  std::string start;  // where the page begins, for error lines
  int64_t rows = 0;
  // One multi-row INSERT each: its row count and its values, row after row.
  std::vector<std::pair<int64_t, std::vector<sql::Value>>> statements;
  std::string data;  // or, for LOAD DATA, the rows as its text
  std::vector<sql::Value> lastKey;
};

// Pages from the reader to the writers; the reader waits while it is full.
class BulkTableCopy::PageQueue {
 public:
  explicit PageQueue(size_t capacity) : capacity_(capacity) {}

  void push(Page page) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return pages_.size() < capacity_; });
    pages_.push_back(std::move(page));
    ready_.notify_one();
  }
  // Nothing once closed and empty.
  std::optional<Page> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !pages_.empty() || closed_; });
    if (pages_.empty()) return std::nullopt;
    Page page = std::move(pages_.front());
    pages_.pop_front();
    space_.notify_one();
    return page;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Page> pages_;
  bool closed_ = false;
};

// Cuts a page's rows into statements: full ones of `maxRows` rows, the rest
// in powers of two, so that a table needs only a few distinct INSERT texts.
// As `text`, it writes them as LOAD DATA text instead, leaving `row` as it is.
class BulkTableCopy::PageBuilder {
 public:
  PageBuilder(Page& page, int64_t maxRows, size_t maxBytes, bool text)
      : page_(page), maxRows_(maxRows), maxBytes_(maxBytes), text_(text) {}

  void add(std::vector<sql::Value>& row, size_t bytes) {
    if (text_) {
      AppendLoadDataRow(page_.data, row);
      lastRow_ = &row;
      ++page_.rows;
      return;
    }
    if (pendingRows_ > 0 && (pendingRows_ == maxRows_ || pendingBytes_ + bytes > maxBytes_)) flush();
    if (columns_ == 0) columns_ = row.size();
    for (auto& v : row) pending_.push_back(std::move(v));
    ++pendingRows_;
    pendingBytes_ += bytes;
    ++page_.rows;
  }
  const sql::Value& lastRowValue(size_t column) const {
    if (text_) return (*lastRow_)[column];
    return pending_[pending_.size() - columns_ + column];
  }
  void finish() {
    if (pendingRows_ > 0) flush();
  }

 private:
  void flush() {
    if (pendingRows_ == maxRows_) {
      page_.statements.emplace_back(pendingRows_, std::move(pending_));
    } else {
      auto from = pending_.begin();
      for (int64_t left = pendingRows_; left > 0;) {
        const int64_t rows = LargestPowerOfTwoUpTo(left);
        auto to = from + static_cast<std::ptrdiff_t>(rows * static_cast<int64_t>(columns_));
        page_.statements.emplace_back(rows, std::vector<sql::Value>(std::make_move_iterator(from),
                                                                    std::make_move_iterator(to)));
        from = to;
        left -= rows;
      }
    }
    pending_ = {};
    pendingRows_ = 0;
    pendingBytes_ = 0;
  }

  Page& page_;
  const int64_t maxRows_;
  const size_t maxBytes_;
  const bool text_;
  const std::vector<sql::Value>* lastRow_ = nullptr;
  size_t columns_ = 0;
  std::vector<sql::Value> pending_;
  int64_t pendingRows_ = 0;
  size_t pendingBytes_ = 0;
};

BulkTableCopy::BulkTableCopy(TableCopier& copier, const std::string& db, const std::string& table,
                             const std::vector<ColumnInfo>& schema, int64_t rows, size_t writersBeside)
    : copier_(copier),
      c_(copier.context()),
      db_(db),
      table_(table),
      schema_(schema),
      tableKey_(TableKey(db, table)),
      qualified_(Qualified(db, table)),
      rampUp_(rows >= kAloneRows),
      writers_(rows >= kAloneRows ? kWriters : std::clamp<size_t>(writersBeside, 1, kWriters)),
      lastSave_(std::chrono::steady_clock::now()) {}

BulkTableCopy::~BulkTableCopy() = default;

Status BulkTableCopy::Run() {
  if (auto st = prepare()) return st;
  PageQueue queue(writers_);
  std::vector<std::jthread> writers;
  // Declared last, so that it runs first on every way out: writers then see
  // the end of the queue and can be joined.
  struct CloseQueue {
    PageQueue& q;
    ~CloseQueue() { q.close(); }
  } closeQueue{queue};

  readPages(queue, writers);
  queue.close();
  writers.clear();
  if (error_) return *error_;
  if (c_.stop.Ended()) return c_.stop.EndError();
  return Ok();
}

Status BulkTableCopy::prepare() {
  std::vector<std::string> names;
  for (const auto& c : schema_) names.push_back(c.Name);
  columns_ = InsertColumnList(schema_);
  selectList_ = SelectList(schema_);

  auto keys = primaryKeyColumns();
  if (!keys) return keys.error().Wrap("failed to get primary key");
  if (keys->empty() && !c_.sharedSnapshot)
    return Error("a table without a primary key must be read at the snapshot where streaming begins");
  if (keys->empty()) Warnf("[WARN] No primary key found for {}.{}, using full scan", db_, table_);
  for (const auto& k : *keys) {
    auto at = std::find(names.begin(), names.end(), k);
    if (at == names.end()) return Error(fmt::format("key column {} is not among the table's columns", k));
    const auto pos = static_cast<size_t>(at - names.begin());
    key_.push_back({k, IsOrdinalType(schema_[pos].Type)});
    if (key_.back().ordinal) {
      selectList_ += ", " + KeyValueForm(key_.back());
      keyPositions_.push_back(schema_.size() + ordinalForms_++);
    } else {
      keyPositions_.push_back(pos);
    }
  }
  after_ = KeyBeyond(key_, KeyBound::kAfter, [](size_t) { return "?"; });
  loadData_ = c_.loadData && LoadDataCopies(schema_);
  if (loadData_) loadText_ = LoadDataStatement(qualified_, "utf8mb4", columns_);

  // Read once for the whole copy: the pool keeps it.
  auto maxPacket = c_.target->MaxAllowedPacket();
  if (!maxPacket) return maxPacket.error();
  statementBytes_ = std::min<uint64_t>(kStatementBytes, std::max<uint64_t>(*maxPacket, 2048) / 2);
  // A full page is a few statements of equal rows: each writer prepares
  // one INSERT text for all of them.
  const int64_t mostPerStatement =
      std::clamp<int64_t>(kMaxPlaceholders / std::max<int64_t>(1, static_cast<int64_t>(schema_.size())), 1, kPageRows);
  const int64_t statementsPerPage = (kPageRows + mostPerStatement - 1) / mostPerStatement;
  rowsPerStatement_ = kPageRows / statementsPerPage;
  fullPageRows_ = rowsPerStatement_ * statementsPerPage;

  if (c_.resumed) return findResumePoint();
  return Ok();
}

// SHOW KEYS opens the one table; the catalogue views may open many. Read in
// the snapshot session, which holds the table's metadata lock.
Result<std::vector<std::string>> BulkTableCopy::primaryKeyColumns() {
  constexpr size_t kColumnName = 4;  // rows come in the key's column order
  auto rows = copier_.reader().Query("SHOW KEYS FROM " + qualified_ + " WHERE Key_name = 'PRIMARY'");
  if (!rows) return rows.error();
  std::vector<sql::Value> row(rows->ColumnCount());
  if (row.size() <= kColumnName) return Error("unexpected SHOW KEYS layout");
  std::vector<sql::Dest> dests(row.begin(), row.end());
  std::vector<std::string> columns;
  while (rows->Next()) {
    if (auto st = rows->Scan(dests)) return *st;
    const auto* name = std::get_if<std::string>(&row[kColumnName]);
    if (!name) return Error("unexpected SHOW KEYS layout");
    columns.push_back(*name);
  }
  if (auto st = rows->Err()) return *st;
  return columns;
}

// Pages commit in order, so the secondary holds a prefix of the key order:
// the copy goes on right after it. A table without a key starts again.
Status BulkTableCopy::findResumePoint() {
  if (key_.empty()) return copier_.startAgainWithoutKey();
  auto target = c_.target;
  if (auto st = target->QueryRow("SELECT COUNT(*) FROM " + qualified_, {}, {rowsBefore_}))
    return st->Wrap("failed to count copied rows");
  if (rowsBefore_ == 0) return Ok();
  copier_.continuesEarlierRun();
  std::vector<sql::Value> last(key_.size());
  std::vector<sql::Dest> dests(last.begin(), last.end());
  auto rows = target->Query(LastKeyQuery(qualified_, key_));
  if (!rows) return rows.error().Wrap("failed to read copied keys");
  if (!rows->Next()) {
    if (auto st = rows->Err()) return st->Wrap("failed to read copied keys");
    return Ok();
  }
  if (auto st = rows->Scan(dests)) return st->Wrap("failed to read copied keys");
  lastKey_ = std::move(last);
  Infof("[TRANSFER] Resuming {} after {} rows copied earlier", tableKey_, rowsBefore_);
  return Ok();
}

std::string BulkTableCopy::pageQuery(int64_t limit) const {
  if (key_.empty()) {
    return fmt::format("SELECT {} FROM {} ORDER BY {} LIMIT {} OFFSET {}", selectList_, qualified_, columns_, limit,
                       offset_);
  }
  std::string where;
  if (lastKey_) where = " WHERE " + after_.text;
  return fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT {}", selectList_, qualified_, where, KeyOrderBy(key_),
                     limit);
}

std::vector<sql::Value> BulkTableCopy::pageArguments() const {
  std::vector<sql::Value> args;
  if (!lastKey_) return args;
  for (size_t j : after_.operands) args.push_back((*lastKey_)[j]);
  return args;
}

std::string BulkTableCopy::describeStart() const {
  if (key_.empty()) return fmt::format("from offset {}", offset_);
  if (!lastKey_) return "from the first key";
  std::string key;
  for (const auto& v : *lastKey_) key += (key.empty() ? "" : ", ") + DescribeValue(v);
  return "after key (" + key + ")";
}

void BulkTableCopy::readPages(PageQueue& queue, std::vector<std::jthread>& writers) {
  std::vector<sql::Value> row(schema_.size()), forms(ordinalForms_);
  std::vector<sql::Dest> dests(row.begin(), row.end());
  dests.insert(dests.end(), forms.begin(), forms.end());
  // Small first pages set the writers going at once; later ones grow.
  int64_t limit = kFirstPageRows;
  // A stop request ends the copy at a page boundary; the pages read commit.
  for (int64_t index = 1; !failed() && !c_.stop.ShouldStop(); ++index) {
    Page page;
    page.slot = c_.pageBudget->Take();
    page.index = index;
    page.start = describeStart();
    const std::string where = fmt::format("page {} ({})", index, page.start);
    PageBuilder builder(page, rowsPerStatement_, statementBytes_, loadData_);
    size_t pageBytes = 0;
    bool cut = false;
    {
      auto rows = copier_.reader().Query(pageQuery(limit), pageArguments());
      if (!rows) return fail(index, rows.error().Wrap("failed to query " + where));
      while (rows->Next()) {
        if (auto st = rows->Scan(dests)) return fail(index, st->Wrap("failed to scan a row of " + where));
        const size_t bytes = RowBytes(row);
        builder.add(row, bytes);
        pageBytes += bytes;
        // A page of wide rows ends early; the rest of the result is let go.
        if (pageBytes >= kPageBytes) {
          cut = true;
          break;
        }
      }
      if (!cut) {
        if (auto st = rows->Err()) return fail(index, st->Wrap("failed to query " + where));
      }
      if (page.rows > 0) {
        for (size_t pos : keyPositions_)
          page.lastKey.push_back(pos < row.size() ? builder.lastRowValue(pos) : forms[pos - row.size()]);
      }
      builder.finish();
    }
    if (page.rows == 0) return;
    const bool last = !cut && page.rows < limit;
    if (key_.empty()) offset_ += page.rows;
    else lastKey_ = page.lastKey;
    limit = nextLimit(limit, page.rows, pageBytes);
    if (writers.size() < writers_) writers.emplace_back([this, &queue] { writePages(queue); });
    queue.push(std::move(page));
    if (last) return;
  }
}

// Later pages hold as many rows as fit the byte bound, cut so that they
// make whole statements (or one of a power of two rows): few INSERT texts.
int64_t BulkTableCopy::nextLimit(int64_t limit, int64_t rows, size_t bytes) const {
  const int64_t fits = static_cast<int64_t>(kPageBytes / std::max<size_t>(1, bytes / static_cast<size_t>(rows)));
  const int64_t wanted = std::clamp<int64_t>(rampUp_ ? std::min(fits, 2 * limit) : fits, 1, fullPageRows_);
  if (wanted >= rowsPerStatement_) return wanted / rowsPerStatement_ * rowsPerStatement_;
  return LargestPowerOfTwoUpTo(wanted);
}

namespace {
// A session whose transaction cannot be ended is not used again.
void RollBack(std::optional<sql::Session>& session) {
  if (session && !session->Execute("ROLLBACK").ok()) {
    session->Discard();
    session.reset();
  }
}
}  // namespace

void BulkTableCopy::writePages(PageQueue& queue) {
  std::optional<sql::Session> session;
  // Its prepared INSERTs are this table's and their buffers large: they
  // are closed, and the connection goes back to the pool for the next table.
  struct ForgetStatements {
    std::optional<sql::Session>& s;
    ~ForgetStatements() {
      if (s) s->ForgetPreparedStatements();
    }
  } forget{session};
  while (auto page = queue.pop()) {
    const std::string where = fmt::format("page {} ({})", page->index, page->start);
    if (!pageStillWanted(page->index)) continue;
    if (!session) {
      auto acquired = c_.target->Acquire();
      if (!acquired) {
        fail(page->index, acquired.error().Wrap("failed to open a session for " + where));
        continue;
      }
      session.emplace(std::move(acquired.value()));
    }
    if (auto st = insertPage(*session, *page)) {
      RollBack(session);
      fail(page->index, st->Wrap("failed to insert " + where));
      continue;
    }
    if (!awaitTurn(page->index)) {
      RollBack(session);
      continue;
    }
    if (auto r = session->Execute("COMMIT"); !r) {
      session->Discard();
      session.reset();
      fail(page->index, r.error().Wrap("failed to commit " + where));
      continue;
    }
    committed(*page);
  }
}

Status BulkTableCopy::insertPage(sql::Session& session, const Page& page) {
  if (auto r = session.Execute("START TRANSACTION"); !r) return r.error().Wrap("failed to start transaction");
  if (page.data.empty()) return insertStatements(session, page);
  auto loaded = session.LoadLocalData(loadText_, page.data);
  if (!loaded) return loaded.error().Wrap("failed to load rows");
  if (loaded->rows == page.rows && loaded->warnings == 0) return Ok();
  // LOAD DATA LOCAL skips with a warning what an INSERT refuses (a duplicate
  // key, a failed check): the page goes again as INSERTs, which fail as such.
  Infof("[TRANSFER] LOAD DATA of page {} of {} wrote {} of {} rows with {} warnings: the page is written again "
        "as INSERTs",
        page.index, tableKey_, loaded->rows, page.rows, loaded->warnings);
  if (auto r = session.Execute("ROLLBACK"); !r) return r.error().Wrap("failed to roll back the loaded rows");
  if (auto r = session.Execute("START TRANSACTION"); !r) return r.error().Wrap("failed to start transaction");
  auto rows = ParseLoadDataRows(page.data, schema_.size());
  if (!rows) return rows.error();
  Page again;
  PageBuilder builder(again, rowsPerStatement_, statementBytes_, false);
  for (auto& row : *rows) builder.add(row, RowBytes(row));
  builder.finish();
  return insertStatements(session, again);
}

Status BulkTableCopy::insertStatements(sql::Session& session, const Page& page) {
  for (const auto& [rows, values] : page.statements) {
    if (auto r = session.ExecutePrepared(insertText(rows), values); !r) return r.error().Wrap("failed to insert rows");
  }
  return Ok();
}

const std::string& BulkTableCopy::insertText(int64_t rows) {
  std::lock_guard lock(textsMu_);
  auto [it, made] = texts_.try_emplace(rows);
  if (made) {
    std::string one;
    for (size_t i = 0; i < schema_.size(); ++i) one += i ? ", ?" : "(?";
    one += ")";
    std::string text = fmt::format("INSERT INTO {} ({}) VALUES ", qualified_, columns_);
    for (int64_t r = 0; r < rows; ++r) text += (r ? ", " : "") + one;
    it->second = std::move(text);
  }
  return it->second;
}

bool BulkTableCopy::pageStillWanted(int64_t index) {
  std::lock_guard lock(mu_);
  return !failedPage_ || index < *failedPage_;
}

bool BulkTableCopy::awaitTurn(int64_t index) {
  std::unique_lock lock(mu_);
  turn_.wait(lock, [&] { return nextCommit_ == index || (failedPage_ && *failedPage_ < index); });
  return nextCommit_ == index;
}

void BulkTableCopy::committed(const Page& page) {
  std::lock_guard lock(mu_);
  committedRows_ += page.rows;
  copier_.setProgress(progressValue(page));
  Infof("[TRANSFER] Inserted {} rows into {}.{}", page.rows, db_, table_);
  copier_.countRows(page.rows);
  if (auto now = std::chrono::steady_clock::now(); now - lastSave_ >= kSaveInterval) {
    c_.progress.Save();
    lastSave_ = now;
  }
  ++nextCommit_;
  turn_.notify_all();
}

void BulkTableCopy::fail(int64_t index, Error error) {
  std::lock_guard lock(mu_);
  if (!failedPage_ || index < *failedPage_) {
    failedPage_ = index;
    error_ = std::move(error);
  }
  turn_.notify_all();
}

bool BulkTableCopy::failed() {
  std::lock_guard lock(mu_);
  return failedPage_.has_value();
}

// An integer first key column gives what the key-range copy records: the
// key below which every row has committed. Other keys (an ordinal one's
// index among them), and tables without one, record the rows committed in order.
int64_t BulkTableCopy::progressValue(const Page& page) const {
  if (!page.lastKey.empty() && !key_.front().ordinal) {
    const sql::Value& first = page.lastKey.front();
    if (auto scale = KeyScale::Of(first)) {
      const uint64_t point = *scale->Point(first);
      if (key_.size() > 1) return scale->Progress(point);
      return scale->Progress(point == KeyScale::kTop ? point : point + 1);
    }
  }
  return rowsBefore_ + committedRows_;
}

}  // namespace binlog_sync
