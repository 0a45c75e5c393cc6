/*
 * Opens primary sessions that each hold one consistent snapshot, and passes reads through them.
 * Check is the one place that sets lost_, and from then on Query and QueryRow return that stored
 * error. OpenSnapshotReaders gathers several readers and compares their binlog coordinates to
 * learn whether they see the same moment. A Status tests true when it holds an error, a Result
 * when it holds a value.
 */
#include "binlog_sync/copy/snapshot.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {
constexpr int kMatchAttempts = 3;
}  // namespace

Result<std::unique_ptr<SnapshotReader>> SnapshotReader::Open(sql::Pool& primary) {
  auto session = primary.Acquire();
  if (!session) return session.error();
  // SET TRANSACTION without SESSION applies to the next transaction only, so it must run directly
  // before the START. The server takes the snapshot at that point only under REPEATABLE READ.
  for (const char* stmt : {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                           "START TRANSACTION WITH CONSISTENT SNAPSHOT"}) {
    if (auto r = session->Execute(stmt); !r) {
      session->Discard();
      return r.error();
    }
  }
  return std::unique_ptr<SnapshotReader>(new SnapshotReader(std::move(session.value())));
}

SnapshotReader::~SnapshotReader() {
  // lost_ is tested first, so no COMMIT is sent on a session already known to be lost.
  if (lost_ || !session_.Execute("COMMIT").ok()) session_.Discard();
}

Result<sql::Rows> SnapshotReader::Query(const std::string& query, const std::vector<sql::Value>& args) {
  if (lost_) return *lost_;
  return session_.Query(query, args);
}

Status SnapshotReader::QueryRow(const std::string& query, const std::vector<sql::Value>& args,
                                std::initializer_list<sql::Dest> dests) {
  if (lost_) return *lost_;
  return session_.QueryRow(query, args, dests);
}

// A transaction rolled back by the server (a deadlock, a kill) would leave
// later reads outside the snapshot: asked, not inferred from the error.
Status SnapshotReader::Check() {
  if (lost_) return *lost_;
  int64_t open = 0;
  Status st = session_.QueryRow("SELECT @@in_transaction", {}, {open});
  if (!st && open == 1) return Ok();
  lost_ = Error(fmt::format("the snapshot session is lost: {}", st ? st->message() : "its transaction has ended"));
  return *lost_;
}

Result<std::optional<BinlogCoordinates>> SnapshotReader::Coordinates() {
  // The flag is set only after a full read, so a failed one is asked again while an answer of no
  // binlog is remembered. Coordinates already read are still given after the reader is lost.
  if (coordinatesRead_) return coordinates_;
  if (lost_) return *lost_;
  auto rows = session_.Query("SHOW STATUS LIKE 'binlog_snapshot_%'");
  if (!rows) return rows.error();
  std::string file, position;
  while (rows->Next()) {
    std::string name, value;
    if (auto st = rows->Scan({name, value})) return *st;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "binlog_snapshot_file") file = value;
    if (name == "binlog_snapshot_position") position = value;
  }
  if (auto st = rows->Err()) return *st;
  if (!file.empty()) {
    uint32_t offset = 0;
    auto [end, ec] = std::from_chars(position.data(), position.data() + position.size(), offset);
    // The whole text must be a number that fits 32 bits: "123x" stops early and an empty text has
    // no digits, so both are refused.
    if (ec != std::errc() || end != position.data() + position.size())
      return Error(fmt::format("invalid binlog snapshot position \"{}\"", position));
    coordinates_ = BinlogCoordinates{file, offset};
  }
  coordinatesRead_ = true;
  return coordinates_;
}

Result<std::vector<std::unique_ptr<SnapshotReader>>> OpenSnapshotReaders(sql::Pool& primary, size_t count) {
  std::vector<std::unique_ptr<SnapshotReader>> readers;
  for (int attempt = 1;; ++attempt) {
    // Ends the previous try's transactions before new ones open, so the sessions of two tries are
    // not held together.
    readers.clear();
    auto first = SnapshotReader::Open(primary);
    if (!first) return first.error();
    readers.push_back(std::move(first).value());
    if (count <= 1) return readers;
    // A failed read is no answer: only an empty one means no binlog.
    auto at = readers[0]->Coordinates();
    if (!at) return at.error();
    // Without coordinates nothing tells two snapshots apart.
    if (!*at) return readers;
    // The last try keeps readers whose snapshots differ.
    const bool keepDiffering = attempt == kMatchAttempts;
    bool same = true;
    // With four readers wanted, a second one that differs ends tries 1 and 2 at once; try 3 goes
    // on until all four are open.
    while ((same || keepDiffering) && readers.size() < count) {
      auto next = SnapshotReader::Open(primary);
      if (!next) return next.error();
      auto nextAt = (*next)->Coordinates();
      if (!nextAt) return nextAt.error();
      same = same && *nextAt == *at;
      if (same || keepDiffering) readers.push_back(std::move(next).value());
    }
    if (same || keepDiffering) return readers;
  }
}

}  // namespace binlog_sync
