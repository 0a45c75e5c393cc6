#pragma once
// The bulk copy of one table. A reader takes pages of rows in key order from
// the transfer's snapshot (the next rows after the last key; by offset for a
// table without a key); several writers each insert a page as multi-row
// INSERTs inside one transaction on the secondary. Pages commit in page
// order, so the secondary always holds a prefix of the table in key order:
// a resumed copy goes on after the last row there and deletes nothing (a
// table without a key is emptied and copied again).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binlog_sync/common/key_range.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

class TableCopier;
struct CopyContext;
struct ColumnInfo;

// The pages that all bulk table copies of a transfer hold at once, read or
// being written: the bound on their memory however many tables are in flight.
class PageBudget {
 public:
  explicit PageBudget(size_t pages) : free_(pages) {}

  // One page's share, given back when it is destroyed.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(PageBudget* budget) : budget_(budget) {}
    Slot(Slot&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }

   private:
    void release();
    PageBudget* budget_ = nullptr;
  };

  // Waits for a free share.
  Slot Take();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
};

class BulkTableCopy {
 public:
  // `rows`: the table's row count in the snapshot; `writersBeside`: the
  // writer sessions of a table copied beside others.
  BulkTableCopy(TableCopier& copier, const std::string& db, const std::string& table,
                const std::vector<ColumnInfo>& schema, int64_t rows, size_t writersBeside);
  ~BulkTableCopy();
  BulkTableCopy(const BulkTableCopy&) = delete;
  BulkTableCopy& operator=(const BulkTableCopy&) = delete;

  // Most rows of one page; pages of wide rows hold fewer.
  static constexpr int64_t kPageRows = 2000;
  // Writer sessions of a table copied alone.
  static constexpr size_t kWriters = 4;
  // Writer sessions of all the tables in flight together. Writers of one
  // table contend for the same end of its key order on the secondary:
  // several tables with a writer or two each load faster than one with many.
  static constexpr size_t kWritersInFlight = 16;
  // Pages (of at most about 2 MiB) that the tables in flight hold together.
  static constexpr size_t kPagesInFlight = 24;
  // A table this large keeps the secondary busy with its own writers: it is
  // copied alone, its pages growing from small ones so that its writers
  // start at once. Smaller tables are copied beside others, which keep the
  // secondary busy meanwhile: they go to full pages after the first.
  static constexpr int64_t kAloneRows = 100000;

  // Copies the rows; an error names the page that failed. Pages before it
  // stay committed and counted in the table's progress value.
  platform::Status Run();

  struct Page;

 private:
  class PageQueue;
  class PageBuilder;

  platform::Status prepare();
  platform::Result<std::vector<std::string>> primaryKeyColumns();
  platform::Status findResumePoint();
  std::string pageQuery(int64_t limit) const;
  // The next page's row limit after a page of `rows` rows and `bytes` bytes read with `limit`.
  int64_t nextLimit(int64_t limit, int64_t rows, size_t bytes) const;
  std::vector<sql::Value> pageArguments() const;
  std::string describeStart() const;
  // Reads pages into the queue until the table ends or a page fails.
  void readPages(PageQueue& queue, std::vector<std::jthread>& writers);
  void writePages(PageQueue& queue);
  platform::Status insertPage(sql::Session& session, const Page& page);
  platform::Status insertStatements(sql::Session& session, const Page& page);
  const std::string& insertText(int64_t rows);
  // False once a page before this one has failed.
  bool pageStillWanted(int64_t index);
  // Waits for the page's turn; false when a page before it failed.
  bool awaitTurn(int64_t index);
  void committed(const Page& page);
  void fail(int64_t index, platform::Error error);
  bool failed();
  int64_t progressValue(const Page& page) const;

  TableCopier& copier_;
  const CopyContext& c_;
  const std::string& db_;
  const std::string& table_;
  const std::vector<ColumnInfo>& schema_;
  const std::string tableKey_;
  const std::string qualified_;
  const bool rampUp_;
  const size_t writers_;

  std::string columns_;     // the INSERT's column list
  std::string selectList_;  // what a page reads: the row, then its ordinal key forms
  std::vector<KeyColumn> key_;
  // Of each key column's value in a row read; an ordinal one's index form
  // comes after the row's columns.
  std::vector<size_t> keyPositions_;
  size_t ordinalForms_ = 0;
  KeyPredicate after_;  // the rows after the last key, its values as placeholders
  size_t statementBytes_ = 0;
  int64_t rowsPerStatement_ = 0;
  int64_t fullPageRows_ = 0;  // whole statements, at most kPageRows
  std::mutex textsMu_;
  std::map<int64_t, std::string> texts_;  // INSERT text by its row count
  bool loadData_ = false;  // pages go as LOAD DATA text
  std::string loadText_;

  // Where the next page begins.
  std::optional<std::vector<sql::Value>> lastKey_;
  int64_t offset_ = 0;
  int64_t rowsBefore_ = 0;  // rows already on the secondary when the copy began

  std::mutex mu_;
  std::condition_variable turn_;
  int64_t nextCommit_ = 1;
  int64_t committedRows_ = 0;
  std::optional<int64_t> failedPage_;
  std::optional<platform::Error> error_;
  std::chrono::steady_clock::time_point lastSave_;
};

}  // namespace binlog_sync
