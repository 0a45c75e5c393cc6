#pragma once
// Compares one table on both servers: checksums of key-range chunks, chunks
// that differ compared again once the service has caught up, and those that
// still differ narrowed down to the rows that differ.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "verify/catalogue.h"
#include "verify/expressions.h"
#include "verify/options.h"
#include "verify/progress.h"
#include "verify/reads.h"
#include "verify/service_watch.h"

namespace verify {

struct TableReport {
  std::string name;
  int64_t primaryRows = 0;
  int64_t secondaryRows = 0;
  int64_t chunks = 0;
  int64_t lagRechecks = 0;  // differences that went away once the service caught up
  int64_t missing = 0;      // rows on the primary only
  int64_t extra = 0;        // rows on the secondary only
  int64_t changed = 0;      // same key, other values
  std::string tableDifference;  // the table itself differs (absent on one side, other columns)

  int64_t differences() const { return missing + extra + changed + (tableDifference.empty() ? 0 : 1); }
};

class TableVerifier {
 public:
  TableVerifier(sql::Pool& primary, sql::Pool& secondary, ServiceWatch& watch, Progress& progress,
                const Options& options);

  // Differences are logged as they are found; an error means the table
  // could not be compared (absent on both servers, a failed read).
  platform::Result<TableReport> Verify(const std::string& database, const std::string& table);

 private:
  struct Range {
    std::optional<KeyValue> lower;  // exclusive
    std::optional<KeyValue> upper;  // inclusive
  };
  struct Pair {
    Checksum primary;
    Checksum secondary;
    bool Same() const { return primary == secondary; }
  };
  enum class Kind { kMissing, kExtra, kChanged };

  platform::Status verifyKeyed(const TableShape& shape, TableReport& report);
  platform::Status verifyKeyless(const TableShape& shape, TableReport& report);
  // Checksums on both servers at once; `end` gets the primary's binlog end
  // read after the primary's checksum.
  platform::Result<Pair> checksumBoth(const TableShape& shape, const std::string& where,
                                      std::optional<Coordinates>* end);
  // The chunk's checksums, compared again after the service has passed the
  // primary's position, up to the recheck bound; the last pair read.
  platform::Result<Pair> compareChunk(const TableShape& shape, const std::string& where, TableReport& report);
  platform::Status waitForService(const std::optional<Coordinates>& end);
  platform::Status narrow(const TableShape& shape, const Range& range, const Pair& pair, int depth,
                          TableReport& report);
  platform::Status compareRows(const TableShape& shape, const std::string& where, TableReport& report);
  // Reads the row on both servers (the secondary after it has caught up),
  // up to the recheck bound; reports it when it still differs.
  platform::Status confirmRow(const TableShape& shape, const KeyValue& key, TableReport& report);
  void reportKeyed(const TableShape& shape, const KeyValue& key, const std::optional<RowForms>& primary,
                   const std::optional<RowForms>& secondary, TableReport& report);
  platform::Status reportKeyless(const TableShape& shape, const std::string& digest, Kind kind,
                                 TableReport& report);
  void adaptChunkSize(std::chrono::steady_clock::duration took);

  sql::Pool& primary_;
  sql::Pool& secondary_;
  ServiceWatch& watch_;
  Progress& progress_;
  const Options& options_;
  int64_t chunkRows_ = 0;
};

// Display of a key or a row for the log: name=value pairs.
std::string DescribeKey(const TableShape& shape, const KeyValue& key);
std::string DescribeRow(const TableShape& shape, const RowForms& row);

}  // namespace verify
