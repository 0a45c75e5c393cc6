/*
 * Reads the two binlog coordinates, the primary's end and the position saved on the secondary, and
 * does the arithmetic on them. Comparison rests on the numeric file suffix, and the byte distance
 * rests on that comparison. Both readers keep "there is no position" (an empty optional) apart
 * from a failed query (an error), so callers must test both levels.
 */
#include "verify/positions.h"

#include <cctype>

namespace verify {

using platform::Result;

namespace {
// The server's error number for a table that does not exist.
constexpr unsigned kNoSuchTable = 1146;
}

std::optional<uint64_t> FileSequence(const std::string& file) {
  const size_t dot = file.rfind('.');
  // The length counts the full stop, so at most 19 digits pass; the largest such number still fits
  // in 64 bits and the loop below can't overflow.
  if (dot == std::string::npos || dot + 1 == file.size() || file.size() - dot > 20) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = dot + 1; i < file.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(file[i]))) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(file[i] - '0');
  }
  return n;
}

// Numbers matter once suffixes differ in length: "bin.1000000" comes after "bin.999999", though as
// text it sorts before it.
int CompareCoordinates(const Coordinates& a, const Coordinates& b) {
  auto sa = FileSequence(a.file);
  auto sb = FileSequence(b.file);
  if (sa && sb && *sa != *sb) return *sa < *sb ? -1 : 1;
  if (!(sa && sb) && a.file != b.file) return a.file < b.file ? -1 : 1;
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  return 0;
}

std::optional<uint64_t> BytesBehind(const Coordinates& applied, const Coordinates& end) {
  // Answers 0 at or past the end, which also keeps the unsigned subtraction below from wrapping
  // around.
  if (CompareCoordinates(applied, end) >= 0) return 0;
  if (applied.file != end.file) return std::nullopt;
  return end.offset - applied.offset;
}

Result<std::optional<Coordinates>> PrimaryEnd(sql::Pool& primary) {
  auto rows = primary.Query("SHOW MASTER STATUS");
  if (!rows) return rows.error().Wrap("failed to read the primary's binlog position");
  // No row can mean an empty result or a read that broke off; Err tells which.
  if (!rows->Next()) {
    if (auto st = rows->Err()) return st->Wrap("failed to read the primary's binlog position");
    return std::optional<Coordinates>();
  }
  Coordinates end;
  std::string offset, doDb, ignoreDb;
  if (auto st = rows->Scan({end.file, offset, doDb, ignoreDb}))
    return st->Wrap("failed to read the primary's binlog position");
  end.offset = std::stoull(offset);
  return std::optional<Coordinates>(end);
}

Result<std::optional<Coordinates>> AppliedPosition(sql::Pool& secondary) {
  sql::Value file, offset;
  // In the secondary connection's default database, as the service keeps it.
  auto st = secondary.QueryRow("SELECT log_file, CAST(log_pos AS CHAR) FROM binlog_position WHERE id = 1",
                               {}, {file, offset});
  // A missing table or row counts as no saved position; every other failure is passed on.
  if (st && (st->IsNoRows() || st->code() == kNoSuchTable)) return std::optional<Coordinates>();
  if (st) return st->Wrap("failed to read the secondary's binlog position");
  // A NULL column does not hold a string, and is treated as no position.
  if (!std::holds_alternative<std::string>(file) || !std::holds_alternative<std::string>(offset))
    return std::optional<Coordinates>();
  const std::string& fileName = std::get<std::string>(file);
  const std::string& offsetText = std::get<std::string>(offset);
  // stoull accepts a minus sign and wraps the result to a huge number, which would look like a
  // position far ahead, so negative text is turned away first.
  if (fileName.empty() || offsetText.empty() || offsetText[0] == '-') return std::optional<Coordinates>();
  return std::optional<Coordinates>(Coordinates{fileName, std::stoull(offsetText)});
}

}  // namespace verify
