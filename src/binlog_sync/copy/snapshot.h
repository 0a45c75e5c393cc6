#pragma once
// Reads of the initial copy: primary sessions inside START TRANSACTION WITH
// CONSISTENT SNAPSHOT, so every table is read as of one moment, together
// with the binlog coordinates of that moment.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/copy/checkpoint_file.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

class SnapshotReader {
 public:
  [[nodiscard]] static platform::Result<std::unique_ptr<SnapshotReader>> Open(sql::Pool& primary);
  // Ends the snapshot's transaction; a session that cannot end it is not reused.
  ~SnapshotReader();
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;

  // Once the reader is lost these fail at once, without touching the session.
  [[nodiscard]] platform::Result<sql::Rows> Query(const std::string& query, const std::vector<sql::Value>& args = {});
  [[nodiscard]] platform::Status QueryRow(const std::string& query, const std::vector<sql::Value>& args,
                                          std::initializer_list<sql::Dest> dests);
  // Where the snapshot stands in the primary's binlog; none when the primary
  // writes no binlog (an empty answer). Read once and kept.
  [[nodiscard]] platform::Result<std::optional<BinlogCoordinates>> Coordinates();
  // After a failed read: whether the session still holds the snapshot. A
  // session that lost its connection or its transaction never gets it back:
  // the reader is lost for good, and every later call fails.
  [[nodiscard]] platform::Status Check();

 private:
  explicit SnapshotReader(sql::Session session) : session_(std::move(session)) {}
  sql::Session session_;
  std::optional<platform::Error> lost_;
  bool coordinatesRead_ = false;
  std::optional<BinlogCoordinates> coordinates_;
};

// `count` readers opened one after another (one only when the primary
// writes no binlog: nothing tells two snapshots apart). Sessions opened
// while no transaction commits share one snapshot, which their equal binlog
// coordinates tell; after a few tries that meet commits, the readers of the
// last try are kept as they are. They come in the order opened, so the
// first holds the earliest snapshot and the last the latest.
[[nodiscard]] platform::Result<std::vector<std::unique_ptr<SnapshotReader>>> OpenSnapshotReaders(sql::Pool& primary,
                                                                                                 size_t count);

}  // namespace binlog_sync
