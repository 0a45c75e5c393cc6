#pragma once
// Binlog coordinates: where the primary's binlog ends and how far the service
// has applied it on the secondary (binlog_position in its default database).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace verify {

struct Coordinates {
  std::string file;
  uint64_t offset = 0;
  std::string Text() const { return file + ":" + std::to_string(offset); }
};

// The number after the last full stop of a binlog file name ("mysql-bin.000012"
// gives 12); nullopt when there is none.
std::optional<uint64_t> FileSequence(const std::string& file);
// Negative, 0 or positive as `a` is before, at or past `b`: files by their
// numeric suffix (by name when either has none), then offsets.
int CompareCoordinates(const Coordinates& a, const Coordinates& b);
// How many bytes of binlog lie between `applied` and `end`; nullopt when they
// are in different files (the distance is then unknown).
std::optional<uint64_t> BytesBehind(const Coordinates& applied, const Coordinates& end);

// SHOW MASTER STATUS; nullopt when the primary writes no binlog.
platform::Result<std::optional<Coordinates>> PrimaryEnd(sql::Pool& primary);
// The service's saved position; nullopt when none is kept (no table, no row).
platform::Result<std::optional<Coordinates>> AppliedPosition(sql::Pool& secondary);

}  // namespace verify
