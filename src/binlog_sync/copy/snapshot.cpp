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
  if (!session_.Execute("COMMIT").ok()) session_.Discard();
}

Result<sql::Rows> SnapshotReader::Query(const std::string& query, const std::vector<sql::Value>& args) {
  return session_.Query(query, args);
}

Status SnapshotReader::QueryRow(const std::string& query, const std::vector<sql::Value>& args,
                                std::initializer_list<sql::Dest> dests) {
  return session_.QueryRow(query, args, dests);
}

Result<std::optional<BinlogCoordinates>> SnapshotReader::Coordinates() {
  if (coordinatesRead_) return coordinates_;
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
    if (ec != std::errc() || end != position.data() + position.size())
      return Error(fmt::format("invalid binlog snapshot position \"{}\"", position));
    coordinates_ = BinlogCoordinates{file, offset};
  }
  coordinatesRead_ = true;
  return coordinates_;
}

Result<std::vector<std::unique_ptr<SnapshotReader>>> OpenSnapshotReaders(sql::Pool& primary, size_t count) {
  std::vector<std::unique_ptr<SnapshotReader>> readers;
  for (int attempt = 0; attempt < kMatchAttempts; ++attempt) {
    readers.clear();
    auto first = SnapshotReader::Open(primary);
    if (!first) return first.error();
    readers.push_back(std::move(first).value());
    if (count <= 1) return readers;
    auto at = readers[0]->Coordinates();
    // Without coordinates nothing tells two snapshots apart.
    if (!at || !*at) return readers;
    bool same = true;
    while (same && readers.size() < count) {
      auto next = SnapshotReader::Open(primary);
      if (!next) return next.error();
      auto nextAt = (*next)->Coordinates();
      same = nextAt && *nextAt == *at;
      if (same) readers.push_back(std::move(next).value());
    }
    if (same) return readers;
  }
  readers.resize(1);
  return readers;
}

}  // namespace binlog_sync
