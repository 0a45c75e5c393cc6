#pragma once
// The initial transfer's checkpoint: the record it keeps, its JSON text, and
// the file in the working directory that holds it between runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/common/error.h"

namespace binlog_sync {

using BinlogCoordinates = std::pair<std::string, uint32_t>;

struct TransferProgress {
  int64_t DatabasesProcessed = 0;
  std::string CurrentDatabase;
  std::map<std::string, int64_t> TablesProcessed;
  std::chrono::system_clock::time_point LastCheckpoint{};
  // Members an older reader ignores; written only when set.
  // Tables whose copy ended without error: a resumed run copies nothing more of them.
  std::set<std::string> TablesCompleted;
  // The snapshot coordinates of the run that began this transfer: changes after
  // them may be missing from tables copied by that run.
  std::optional<BinlogCoordinates> FirstSnapshot;
  // Every table has been walked: a later start only keeps the coordinates
  // below and removes the file; it copies nothing again.
  bool Finished = false;
  // The snapshot coordinates of the run that finished the copy.
  std::optional<BinlogCoordinates> LastSnapshot;
};

// The checkpoint file's text for `p` (exact layout, no trailing line feed).
std::string EncodeProgress(const TransferProgress& p);
// Any JSON object of that shape; missing members stay empty.
platform::Result<TransferProgress> DecodeProgress(const std::string& text);

// The checkpoint's key of a table: "db.table", or, when a name holds a full
// stop, both names in backticks ("`a.b`.`c`"), so that no two tables share one.
std::string TableKey(const std::string& db, const std::string& table);

// The file itself. A save is written beside it, synced and renamed over it,
// and the directory synced, so a stop at any moment leaves the old text or
// the new one. Nothing planted at the staging name or at the file's own name
// is followed.
class CheckpointFile {
 public:
  explicit CheckpointFile(std::string path);

  const std::string& path() const { return path_; }
  // Saves take turns and `text` is made inside the turn, so a later save's
  // text never lands before an earlier one's.
  [[nodiscard]] platform::Status Save(const std::function<std::string()>& text);
  [[nodiscard]] platform::Result<std::string> Read() const;
  // A missing file is no failure.
  void Remove() const;

 private:
  std::string path_;
  std::mutex writeMu_;
};

// Removes the checkpoint file at `path` when it records a finished copy (one
// whose position was saved before a stop kept the file from being removed).
void RemoveFinishedCheckpoint(const std::string& path);

}  // namespace binlog_sync
