/*
 * Copies the primary's databases to the secondary before streaming begins, in a way that a later
 * run can resume. Transfer loads the checkpoint, opens one snapshot session for reading and a
 * separate pool for writing, and walks databases and tables; transferTable then picks bulk copy,
 * key ranges or ordered pages. Key ranges and pages both write through insertRows and publish
 * their position in progress, which saveProgress stores as JSON. The snapshot has to be open
 * before its binlog position is read. progress and stats are shared with parallel writers and
 * changed under mu.
 */
#include "binlog_sync/initial_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "binlog_sync/bulk_copy.h"
#include "binlog_sync/logging.h"
#include "binlog_sync/session_settings.h"
#include "binlog_sync/sqlbuilder.h"
#include "binlog_sync/table_names.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kSaveEvery = 1000;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// The clock is read once per 64 rows, which keeps the cost per row small.
constexpr int kMeterCheckEvery = 64;

// The integer kinds the SQL client reads as signed 64-bit values.
bool IsIntegerType(const std::string& type) {
  // Compared without regard to case. A key of another type, such as varchar or decimal, is copied
  // in ordered pages instead of key ranges.
  static const std::set<std::string> kInts = {"tinyint", "smallint", "mediumint", "int", "bigint", "year"};
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return kInts.count(lower) > 0;
}

// The pointer leads into the caller's vector and is good until that vector changes. Names must
// match exactly, case included; null means not found.
const ColumnInfo* FindColumn(const std::vector<ColumnInfo>& schema, const std::string& name) {
  for (const auto& c : schema)
    if (c.Name == name) return &c;
  return nullptr;
}

// ---- checkpoint JSON ----

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  AppendJsonEscaped(out, s, JsonEscaping::kHtmlSafe);
  out += '"';
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end. For 1970-01-01 the year
  // becomes 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first. January of year 0 is year -1
  // here, and (-1 - 399) / 400 gives era -1 where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11. The formula gives the days before a month: 155 / 5
  // = 31 for April and 308 / 5 = 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads the fixed date and time layout, an optional fraction of one to nine digits and a required
// zone, and returns the moment in UTC. Leap second 60 is refused.
Result<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& s) {
  auto bad = [&] { return Error(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  // Takes plain digits only, so signs and spaces that library number parsers accept are refused.
  // It checks its own bounds and sets the output only on success.
  auto digits = [&](size_t at, size_t n, int* out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    *out = v;
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test stands before the first direct index into the text. 20 is the 19 characters of
  // date and time plus at least one for the zone.
  if (!digits(0, 4, &Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &M) || s[7] != '-' || !digits(8, 2, &D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &m) || s[16] != ':' ||
      !digits(17, 2, &sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return bad();
    nanos = std::stoll(s.substr(start, n));
    // Scales the fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, &om)) return bad();
    // The offset is subtracted below: 12:00 at +02:00 has an offset of 7200 seconds and is 10:00
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (i != s.size()) return bad();
  int64_t secs = DaysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

// Null reads as 0. Unsigned values above the signed maximum are refused instead of wrapping to
// negative, and so are fractions, 3.0 included.
Result<int64_t> JsonInt64(const nlohmann::json& v, const char* what) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(kInt64Max)) return v.get<int64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  return Error(fmt::format("cannot read {} as a 64-bit integer", what));
}

// Null leaves the output as it was, so the caller's default stands.
Status JsonString(const nlohmann::json& v, const char* what, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Error(fmt::format("cannot read {} as a string", what));
  *out = v.get<std::string>();
  return Ok();
}

// Starts with its own comma, so it must follow another member.
void AppendCoordinatesMember(std::string& out, const char* name, const BinlogCoordinates& c) {
  out += fmt::format(",\n  \"{}\": {{\n    \"File\": ", name);
  AppendJsonString(out, c.first);
  out += fmt::format(",\n    \"Position\": {}\n  }}", c.second);
}

// Null and an empty or absent file name both mean that there are no coordinates. An absent
// Position reads as 0, and a value that does not fit in 32 bits is an error.
Result<std::optional<BinlogCoordinates>> CoordinatesMember(const nlohmann::json& v, const std::string& name) {
  if (v.is_null()) return std::optional<BinlogCoordinates>();
  if (!v.is_object()) return Error(fmt::format("cannot read {} as an object", name));
  std::string file;
  if (auto f = v.find("File"); f != v.end())
    if (auto st = JsonString(*f, (name + ".File").c_str(), &file)) return *st;
  int64_t pos = 0;
  if (auto f = v.find("Position"); f != v.end()) {
    auto n = JsonInt64(*f, (name + ".Position").c_str());
    if (!n || *n < 0 || *n > std::numeric_limits<uint32_t>::max())
      return Error(fmt::format("cannot read {}.Position as a 32-bit offset", name));
    pos = *n;
  }
  if (file.empty()) return std::optional<BinlogCoordinates>();
  return std::optional<BinlogCoordinates>(BinlogCoordinates{file, static_cast<uint32_t>(pos)});
}

// A file descriptor closed on every path.
class Fd {
 public:
  // Takes ownership of the descriptor. A failed open's -1 may be held and tested, and the
  // destructor leaves it alone.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it must be called straight after the call that failed, before anything else can
// overwrite it.
Status SystemError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// The directory part of `path` ("." for a bare name), for syncing a rename.
std::string DirectoryOf(const std::string& path) {
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what was accepted. EINTR
    // means that nothing was written, and the same part is tried again.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path);
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Written beside the target and renamed over it, so that a stop at any
// moment leaves either the old checkpoint or the new one, never a torn one.
// The staging file is always a new file: a link or file planted under its
// name is removed, never followed or written through.
Status WriteWholeFile(const std::string& path, const std::string& text) {
  // Placed in the same directory as the target, so the rename stays within one file system and is
  // atomic.
  const std::string staging = path + ".tmp";
  // A leftover of an interrupted run would make the O_EXCL open below fail. ENOENT is the normal
  // case.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return SystemError("remove", staging);
  {
    Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return SystemError("create", staging);
    if (auto st = WriteAll(fd.get(), text, staging)) return st;
    // The data must reach the disk before the rename, or after a power loss the checkpoint's name
    // could lead to an incomplete file.
    if (::fsync(fd.get()) != 0) return SystemError("sync", staging);
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) return SystemError("rename", staging);
  const std::string dir = DirectoryOf(path);
  // The rename is a change to the directory, so the directory is synced as well to make the new
  // name last.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return SystemError("open", dir);
  if (::fsync(dirFd.get()) != 0) return SystemError("sync", dir);
  return Ok();
}

// A link at the checkpoint's name is not followed: it reads as no checkpoint.
Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // An absent file is an error like any other here; both callers take an error as having no
  // checkpoint.
  if (fd.get() < 0) return *SystemError("open", path);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *SystemError("read", path);
    // A read of 0 bytes is the end of the file; shorter reads before that are normal and simply
    // appended.
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string RoundedDuration(double seconds) {
  // Rounds to whole seconds before splitting, so 59.6 becomes "1m0s" and not "60s"; 3661.7 gives
  // "1h1m2s".
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

bool IsGeneratedColumn(const ColumnInfo& c) {
  // EXTRA can hold other words too, so the kinds are searched for inside it and without regard to
  // case. PERSISTENT is MariaDB's word for STORED.
  std::string extra(c.Extra);
  std::transform(extra.begin(), extra.end(), extra.begin(), [](unsigned char ch) { return std::toupper(ch); });
  for (const char* kind : {"VIRTUAL GENERATED", "STORED GENERATED", "PERSISTENT GENERATED"})
    if (extra.find(kind) != std::string::npos) return true;
  return false;
}

bool IsFloatType(const std::string& type) {
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "float";
}

}  // namespace

// A dot inside a name would make keys ambiguous: database "a.b" with table "c" and database "a"
// with table "b.c" both give "a.b.c". Such names use the form from Qualified instead.
std::string TableKey(const std::string& db, const std::string& table) {
  if (db.find('.') == std::string::npos && table.find('.') == std::string::npos) return db + "." + table;
  return Qualified(db, table);
}

// Deletes a checkpoint only when it can be read and says Finished. One of an unfinished copy
// stays, since the next run resumes from it.
void RemoveFinishedCheckpoint(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return;
  auto decoded = DecodeProgress(*text);
  if (!decoded || !decoded->Finished) return;
  if (::unlink(path.c_str()) == 0) Infof("[TRANSFER] Removed the checkpoint of a copy whose position was kept");
}

// The server computes generated columns itself and refuses values for them, so they are left out
// of both the SELECT and the INSERT. The order of the rest is kept.
std::vector<ColumnInfo> CopiedColumns(const std::vector<ColumnInfo>& schema) {
  std::vector<ColumnInfo> copied;
  for (const auto& c : schema)
    if (!IsGeneratedColumn(c)) copied.push_back(c);
  return copied;
}

// Must list the columns in the same order as SelectList, because insertRows binds values by
// position.
std::string InsertColumnList(const std::vector<ColumnInfo>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + QuoteIdentifier(c.Name);
  return out;
}

std::string SelectList(const std::vector<ColumnInfo>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    // A FLOAT sent as text is rounded to a few significant digits; read as DOUBLE it keeps its
    // full value.
    out += IsFloatType(c.Type) ? "CAST(" + QuoteIdentifier(c.Name) + " AS DOUBLE)" : QuoteIdentifier(c.Name);
  }
  return out;
}

std::string SelectRowsFrom(const std::string& db, const std::string& table, const std::vector<ColumnInfo>& columns) {
  return "SELECT " + SelectList(columns) + " FROM " + Qualified(db, table);
}

// Writes indented JSON that DecodeProgress reads back. Members that are unset, false or empty at
// the end of the object are left out, and each of them brings its own leading comma so that any
// mix of them stays valid.
std::string EncodeProgress(const TransferProgress& p) {
  std::string out = "{\n";
  out += fmt::format("  \"DatabasesProcessed\": {},\n", p.DatabasesProcessed);
  out += "  \"CurrentDatabase\": ";
  AppendJsonString(out, p.CurrentDatabase);
  out += ",\n  \"TablesProcessed\": {";
  bool first = true;
  for (const auto& [key, value] : p.TablesProcessed) {
    out += first ? "\n    " : ",\n    ";
    AppendJsonString(out, key);
    out += fmt::format(": {}", value);
    first = false;
  }
  // An empty map closes on the same line as "{}"; otherwise the brace goes on a line of its own.
  out += p.TablesProcessed.empty() ? "},\n" : "\n  },\n";
  out += "  \"LastCheckpoint\": ";
  AppendJsonString(out, FormatRfc3339Local(p.LastCheckpoint));
  if (!p.TablesCompleted.empty()) {
    out += ",\n  \"TablesCompleted\": [";
    first = true;
    for (const auto& key : p.TablesCompleted) {
      out += first ? "\n    " : ",\n    ";
      AppendJsonString(out, key);
      first = false;
    }
    out += "\n  ]";
  }
  if (p.FirstSnapshot) AppendCoordinatesMember(out, "FirstSnapshot", *p.FirstSnapshot);
  if (p.Finished) out += ",\n  \"Finished\": true";
  if (p.LastSnapshot) AppendCoordinatesMember(out, "LastSnapshot", *p.LastSnapshot);
  return out + "\n}";
}

Result<TransferProgress> DecodeProgress(const std::string& text) {
  // An absent or null member keeps its default and unknown members are ignored. A member of the
  // wrong type fails the whole text, so a caller does not get a partly filled result.
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  TransferProgress p;
  // A document that is just null counts as an empty checkpoint.
  if (j.is_null()) return p;
  if (!j.is_object()) return Error("checkpoint is not a JSON object");
  if (auto it = j.find("DatabasesProcessed"); it != j.end()) {
    auto v = JsonInt64(*it, "DatabasesProcessed");
    if (!v) return v.error();
    p.DatabasesProcessed = *v;
  }
  if (auto it = j.find("CurrentDatabase"); it != j.end()) {
    if (auto st = JsonString(*it, "CurrentDatabase", &p.CurrentDatabase)) return *st;
  }
  if (auto it = j.find("TablesProcessed"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error("cannot read TablesProcessed as an object");
    for (auto m = it->begin(); m != it->end(); ++m) {
      auto v = JsonInt64(m.value(), "a TablesProcessed value");
      if (!v) return v.error();
      p.TablesProcessed[m.key()] = *v;
    }
  }
  if (auto it = j.find("LastCheckpoint"); it != j.end() && !it->is_null()) {
    std::string t;
    if (auto st = JsonString(*it, "LastCheckpoint", &t)) return *st;
    auto when = ParseRfc3339(t);
    if (!when) return when.error();
    p.LastCheckpoint = *when;
  }
  if (auto it = j.find("TablesCompleted"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error("cannot read TablesCompleted as an array");
    for (const auto& v : *it) {
      if (!v.is_string()) return Error("cannot read a TablesCompleted entry as a string");
      p.TablesCompleted.insert(v.get<std::string>());
    }
  }
  for (auto [name, out] : {std::pair{"FirstSnapshot", &p.FirstSnapshot}, std::pair{"LastSnapshot", &p.LastSnapshot}}) {
    if (auto it = j.find(name); it != j.end()) {
      auto c = CoordinatesMember(*it, name);
      if (!c) return c.error();
      *out = *c;
    }
  }
  if (auto it = j.find("Finished"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error("cannot read Finished as a boolean");
    p.Finished = it->get<bool>();
  }
  return p;
}

// ---- the snapshot session ----

// One primary connection inside START TRANSACTION WITH CONSISTENT SNAPSHOT;
// every row the copy reads comes through it.
class InitialTransfer::Snapshot {
 public:
  explicit Snapshot(sql::Session s) : session(std::move(s)) {}
  ~Snapshot() {
    // COMMIT ends the read transaction before the session goes back to its pool. If that fails the
    // session is thrown away, so that no later user inherits an open transaction.
    if (!session.Execute("COMMIT").ok()) session.Discard();
  }
  sql::Session session;
};

// Progress lines of one table copy, at most one per interval.
class InitialTransfer::TableMeter {
 public:
  TableMeter(std::string name, int64_t total, std::chrono::milliseconds interval)
      : name_(std::move(name)), total_(total), interval_(interval), start_(Clock::now()), last_(start_) {}

  void Row() {
    // Rows between the checks are only counted, so a table of fewer than 64 rows prints no line.
    if (++copied_ % kMeterCheckEvery != 0) return;
    auto now = Clock::now();
    if (now - last_ < interval_) return;
    last_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    double rate = elapsed > 0 ? static_cast<double>(copied_) / elapsed : 0;
    // Capped at 100 in case more rows arrive than were counted, and a total of 0 shows 100. With
    // 2000 of 10000 rows after 4 s the line says 20%, 500 rows/s and about 16 s left.
    double pct = total_ > 0 ? std::min(100.0, 100.0 * static_cast<double>(copied_) / static_cast<double>(total_)) : 100;
    double left = rate > 0 ? static_cast<double>(std::max<int64_t>(0, total_ - copied_)) / rate : 0;
    Infof("[TRANSFER] Copying {}: {} of {} rows ({:.1f}%), {:.0f} rows/s, about {} left", name_, copied_, total_, pct,
          rate, RoundedDuration(left));
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::string name_;
  int64_t total_;
  std::chrono::milliseconds interval_;
  // Must be declared before last_, which the constructor initialises from it.
  Clock::time_point start_;
  Clock::time_point last_;
  int64_t copied_ = 0;
};

// Instructions for copyPages. The references point at the caller's arguments, so an instance must
// not outlive the call that built it.
struct InitialTransfer::PageCopy {
  const std::string& db;
  const std::string& table;
  const std::vector<ColumnInfo>& schema;
  int64_t rowCount;
  // Must give a total order; otherwise two pages could overlap or miss rows.
  std::string orderBy;
  int64_t firstOffset = 0;
  // Resumed keyed copy: rows after the last key already on the secondary,
  // paged until a short page; progress values continue from progressBase.
  std::string keyFilter{};
  // One value per question mark in keyFilter, in the same order.
  std::vector<sql::Value> filterArgs{};
  int64_t progressBase = 0;
};

// batchSize has two uses: the width of a key range in transferTableChunked and the number of rows
// per page in copyPages. It must be positive, or neither loop moves forward.
InitialTransfer::InitialTransfer(std::shared_ptr<sql::Pool> primary, const sql::PoolRef& secondary,
                                 int64_t batchSize, std::set<std::string> excluded, std::string checkpointFile)
    : primaryDB(std::move(primary)),
      secondaryDB(secondary),
      batchSize(batchSize),
      excludedDBs(std::move(excluded)),
      checkpointFile(std::move(checkpointFile)) {}

// ---- driver ----

Status InitialTransfer::Transfer(const std::vector<std::string>& excludeDBs) {
  auto start = std::chrono::steady_clock::now();
  loadProgress();
  for (const auto& name : excludeDBs) excludedDBs.insert(name);
  if (progress.Finished) {
    // Stopped after the copy ended but before its position was kept.
    Infof("[TRANSFER] Copy already complete, keeping its binlog position");
    // No snapshot is opened on this path, so the coordinates come from the checkpoint.
    startPosition_ = progress.FirstSnapshot;
    currentSnapshot_ = progress.LastSnapshot;
    return finishTransfer();
  }

  auto dbs = getDatabases();
  if (!dbs) return dbs.error().Wrap("failed to get databases");
  Infof("[TRANSFER] Starting initial data transfer...");
  Infof("[TRANSFER] Found {} databases to transfer", dbs->size());

  // Covers the early returns below. The normal path calls endSnapshot itself, and a second call
  // finds nothing left to end.
  struct EndSnapshot {
    InitialTransfer* t;
    ~EndSnapshot() { t->endSnapshot(); }
  } endGuard{this};
  // Opened before the position is read, because getBinlogPosition takes the coordinates from this
  // session and stores them in currentSnapshot_.
  if (auto st = startSnapshot()) return st->Wrap("failed to start snapshot");
  if (auto st = openCopyTarget()) return st->Wrap("failed to open copy sessions");

  std::string position;
  if (auto pos = getBinlogPosition(); !pos) Warnf("[WARN] Failed to get binlog position: {}", pos.error());
  else position = *pos;
  // A resumed transfer holds tables copied at an earlier snapshot: streaming
  // must begin at the earliest one so that nothing they lack is lost.
  {
    std::lock_guard lock(mu);
    // If an earlier run started at file 3, offset 500 and this one at file 5, offset 120,
    // streaming starts at file 3, offset 500.
    startPosition_ = progress.FirstSnapshot ? progress.FirstSnapshot : currentSnapshot_;
    progress.FirstSnapshot = startPosition_;
  }

  for (size_t i = 0; i < dbs->size(); ++i) {
    const std::string& db = (*dbs)[i];
    if (excludedDBs.count(db)) {
      Infof("[TRANSFER] Skipping excluded database: {}", db);
      continue;
    }
    if (static_cast<int64_t>(i) < progress.DatabasesProcessed) {
      Infof("[TRANSFER] Skipping already processed database: {}", db);
      continue;
    }
    if (shouldStop()) break;
    {
      std::lock_guard lock(mu);
      progress.CurrentDatabase = db;
    }
    // The first save also puts FirstSnapshot on disk before any row is copied, so a run cut short
    // still leaves its start position behind.
    saveProgress();
    if (auto st = transferDatabase(db)) {
      // A stop travels up as an error, and stopped_ tells it from a real failure.
      if (stopped_) break;
      return st->Wrap(fmt::format("failed to transfer database {}", db));
    }
    {
      std::lock_guard lock(mu);
      ++progress.DatabasesProcessed;
    }
    saveProgress();
  }
  // The read transaction ends here, so it is not held open while the position is being kept.
  endSnapshot();
  // A stop returns Ok without finishTransfer, so the checkpoint stays and is not marked finished.
  if (stopped_) {
    saveProgress();
    Infof("[TRANSFER] Stopped at a chunk boundary; the next start resumes the copy");
    return Ok();
  }

  stats.TransferTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Infof("[TRANSFER] Transfer completed: {} tables, {} rows in {}ms", stats.TotalTables, stats.TotalRows,
        stats.TransferTime);
  if (!position.empty()) Infof("[TRANSFER] Binlog position before transfer: {}", position);
  return finishTransfer();
}

// The checkpoint goes last: until the caller has kept the start position, a
// stop must leave a file that says the copy is done and where it began.
Status InitialTransfer::finishTransfer() {
  bool markFinished = false;
  {
    std::lock_guard lock(mu);
    // Finished is written only if a checkpoint was loaded or saved before, and not a second time
    // when Transfer came here straight from a finished one.
    markFinished = checkpointKept_ && !progress.Finished;
    if (markFinished) {
      progress.Finished = true;
      progress.LastSnapshot = currentSnapshot_;
    }
  }
  if (markFinished) saveProgress();
  if (keepStartPosition) {
    // On failure the checkpoint is kept, and if it is marked finished the next Transfer comes
    // straight back to this step without copying.
    if (auto st = keepStartPosition()) return *st;
  }
  ::unlink(checkpointFile.c_str());
  return Ok();
}

// Once true it stays true, and stopRequested is not asked again. The callback is optional; without
// it the copy runs to its end.
bool InitialTransfer::shouldStop() {
  if (!stopped_ && stopRequested && stopRequested()) stopped_ = true;
  return stopped_;
}

// The text is for people; callers look at stopped_ to recognise a stop.
Status InitialTransfer::stoppedError() const { return Error("transfer stopped"); }

Status InitialTransfer::startSnapshot() {
  auto session = primaryDB->Acquire();
  if (!session) return session.error();
  // WITH CONSISTENT SNAPSHOT takes effect only under REPEATABLE READ. SET TRANSACTION without
  // SESSION applies to the next transaction alone, so the order of the two matters and the
  // session's own default is unchanged.
  for (const char* stmt : {"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ",
                           "START TRANSACTION WITH CONSISTENT SNAPSHOT"}) {
    if (auto r = session->Execute(stmt); !r) {
      // The session may have the isolation level set already, so it is not given back for others
      // to use.
      session->Discard();
      return r.error();
    }
  }
  snapshot_ = std::make_unique<Snapshot>(std::move(session.value()));
  return Ok();
}

// May be called more than once. Resetting snapshot_ runs its COMMIT, and copyTarget() falls back
// to the row sessions' pool afterwards.
void InitialTransfer::endSnapshot() {
  snapshot_.reset();
  if (copyTarget_) copyTarget_->Close();
  copyTarget_.reset();
}

// The copy writes through sessions of its own: they hold the row sessions'
// settings but check no foreign keys, so a child table listed before its
// parent copies, and clearing a resumed range cascades into no other table.
Status InitialTransfer::openCopyTarget() {
  // A copy of the current pool's settings, of which only the session statements are replaced.
  sql::ConnectionSettings settings = secondaryDB.Get()->settings();
  settings.sessionStatements = CopySessionStatements();
  auto pool = sql::Pool::Open(std::move(settings));
  if (!pool) return pool.error();
  copyTarget_ = std::move(pool).value();
  return Ok();
}

std::shared_ptr<sql::Pool> InitialTransfer::copyTarget() const {
  return copyTarget_ ? copyTarget_ : secondaryDB.Get();
}

// Goes through the snapshot when there is one, so that checks, counts and chunks all see the same
// data. Without one, each query sees the primary as it is at that moment.
Result<sql::Rows> InitialTransfer::readRows(const std::string& query, const std::vector<sql::Value>& args) {
  if (snapshot_) return snapshot_->session.Query(query, args);
  return primaryDB->Query(query, args);
}

Status InitialTransfer::readRow(const std::string& query, const std::vector<sql::Value>& args,
                                std::initializer_list<sql::Dest> dests) {
  if (snapshot_) return snapshot_->session.QueryRow(query, args, dests);
  return primaryDB->QueryRow(query, args, dests);
}

void InitialTransfer::saveProgress() {
  // The text is built under the lock but written after it, so parallel writers do not wait for the
  // disk.
  std::string text;
  {
    // Parallel writers move progress values while this runs.
    std::lock_guard lock(mu);
    progress.LastCheckpoint = std::chrono::system_clock::now();
    // Encoding cannot fail: every text is escaped, invalid bytes included.
    text = EncodeProgress(progress);
  }
  if (auto st = WriteWholeFile(checkpointFile, text)) {
    // A failed save does not stop the copy; the file from the last good save stays in place.
    Warnf("[WARN] Failed to save progress: {}", *st);
    return;
  }
  std::lock_guard lock(mu);
  checkpointKept_ = true;
}

void InitialTransfer::loadProgress() {
  // No file and an undecodable file both leave progress as it was and resumed_ unset, so the copy
  // starts from the beginning.
  auto text = ReadWholeFile(checkpointFile);
  if (!text) {
    Infof("[INFO] No previous progress found, starting fresh");
    return;
  }
  auto decoded = DecodeProgress(*text);
  if (!decoded) {
    Warnf("[WARN] Failed to load progress: {}", decoded.error());
    return;
  }
  std::lock_guard lock(mu);
  progress = std::move(decoded.value());
  // Makes the table copies clear or skip what the earlier run left on the secondary.
  resumed_ = true;
  checkpointKept_ = true;
  Infof("[INFO] Resuming transfer: {} databases, {} tables in progress", progress.DatabasesProcessed,
        progress.TablesProcessed.size());
}

namespace {
Result<std::vector<std::string>> ReadNames(sql::Pool& pool, const std::string& query) {
  auto rows = pool.Query(query);
  if (!rows) return rows.error();
  std::vector<std::string> names;
  std::vector<std::string> row(rows->ColumnCount());
  // The destinations refer to the strings in row, which must therefore not be resized while the
  // loop runs.
  std::vector<sql::Dest> dests(row.begin(), row.end());
  while (rows->Next()) {
    // The name is the first column; a listing may add others.
    if (auto st = rows->Scan(dests)) return *st;
    // Moving the text out is fine, because the next Scan writes the string anew.
    names.push_back(std::move(row[0]));
  }
  if (auto st = rows->Err()) return *st;
  return names;
}
}  // namespace

Result<std::vector<std::string>> DatabasesToCopy(sql::Pool& primary, const std::set<std::string>& excluded) {
  auto all = ReadNames(primary, "SHOW DATABASES");
  if (!all) return all.error();
  std::erase_if(all.value(), [&](const std::string& db) { return excluded.count(db) > 0; });
  return all;
}

Result<std::vector<std::string>> InitialTransfer::getDatabases() { return ReadNames(*primaryDB, "SHOW DATABASES"); }

// Views are left out: copying one would insert through it into its base
// table a second time. A system-versioned table is listed as a base table.
Result<std::vector<std::string>> InitialTransfer::getTables(const std::string& db) {
  return ReadNames(*primaryDB, "SHOW FULL TABLES FROM " + QuoteIdentifier(db) + " WHERE Table_type = 'BASE TABLE'");
}

// Returns "file:offset", or an empty text when the server reports no binlog position. With a
// snapshot open it also sets currentSnapshot_, which Transfer takes as the start of streaming.
Result<std::string> InitialTransfer::getBinlogPosition() {
  if (!snapshot_) {
    std::string file, doDB, ignoreDB;
    uint32_t pos = 0;
    if (auto st = primaryDB->QueryRow("SHOW MASTER STATUS", {}, {file, pos, doDB, ignoreDB})) {
      // No row means that binary logging is off, which is an answer and not a failure.
      if (st->IsNoRows()) return std::string();
      return *st;
    }
    return fmt::format("{}:{}", file, pos);
  }
  // The snapshot's own coordinates: exactly where the copied data ends.
  auto rows = snapshot_->session.Query("SHOW STATUS LIKE 'binlog_snapshot_%'");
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
  // currentSnapshot_ stays unset here.
  if (file.empty()) return std::string();
  uint32_t offset = 0;
  // The whole text has to be a number that fits in 32 bits: "12x", an empty text and 4294967296
  // are all refused.
  auto [end, ec] = std::from_chars(position.data(), position.data() + position.size(), offset);
  if (ec != std::errc() || end != position.data() + position.size())
    return Error(fmt::format("invalid binlog snapshot position \"{}\"", position));
  currentSnapshot_ = BinlogCoordinates{file, offset};
  return fmt::format("{}:{}", file, offset);
}

Status InitialTransfer::transferDatabase(const std::string& db) {
  Infof("[TRANSFER] Transferring database: {}", db);
  auto tables = getTables(db);
  if (!tables) return tables.error().Wrap("failed to get tables");
  Infof("[TRANSFER] Found {} tables in {}", tables->size(), db);
  for (const auto& table : *tables) {
    if (shouldStop()) return stoppedError();
    std::string key = TableKey(db, table);
    // Tables finished by an earlier run are known by this key, so its form must stay the same
    // between runs.
    if (progress.TablesCompleted.count(key)) {
      Infof("[TRANSFER] Skipping already processed table: {}", key);
      continue;
    }
    if (auto st = transferTable(db, table)) {
      // Only a stop ends the loop. Another error is logged and the next table is tried, and the
      // failed one is not entered in TablesCompleted.
      if (stopped_) return st;
      Errorf("[ERROR] Failed to transfer table {}.{}: {}", db, table, *st);
      continue;
    }
    std::lock_guard lock(mu);
    progress.TablesCompleted.insert(key);
  }
  return Ok();
}

// ---- table copy ----

Status InitialTransfer::transferTable(const std::string& db, const std::string& table) {
  auto schema = getTableSchema(db, table);
  if (!schema) return schema.error().Wrap("failed to get table schema");
  auto hasData = tableHasData(db, table);
  if (!hasData) return hasData.error().Wrap("failed to check table data");
  // An empty table ends here with success, so transferDatabase marks it completed, but it is not
  // counted in TotalTables.
  if (!*hasData) {
    Infof("[TRANSFER] Table {}.{} is empty, skipping data transfer", db, table);
    return Ok();
  }
  auto count = getRowCount(db, table);
  if (!count) return count.error().Wrap("failed to get row count");
  Infof("[TRANSFER] Transferring {}.{} ({} rows)", db, table, *count);

  TableMeter meter(TableKey(db, table), *count, progressInterval);
  // meter_ points at a local object and must be cleared on every return. scope is declared after
  // meter, so it is destroyed first and the pointer never outlives its target.
  struct MeterScope {
    InitialTransfer* t;
    ~MeterScope() { t->meter_ = nullptr; }
  } scope{this};
  meter_ = &meter;

  const std::vector<ColumnInfo> copied = CopiedColumns(*schema);
  Status st;
  // The order of the cases decides: bulk mode takes any table, then a table without a usable key
  // is read in pages, then one whose key is not an integer, and the rest go by key range.
  if (copyMode == CopyMode::kBulk) {
    st = BulkTableCopy(*this, db, table, copied).Run();
  } else if (auto key = getPrimaryKey(db, table); !key) {
    Warnf("[WARN] No primary key found for {}.{}, using full scan", db, table);
    st = transferTableFullScan(db, table, copied, *count);
  } else if (const ColumnInfo* col = FindColumn(*schema, *key); col && !IsIntegerType(col->Type)) {
    Infof("[TRANSFER] Key {} of {}.{} is not an integer ({}), copying in key order", *key, db, table, col->Type);
    st = transferTableFullScan(db, table, copied, *count);
  } else {
    st = transferTableChunked(db, table, copied, *count, *key);
  }
  if (st) return st;
  std::lock_guard lock(mu);
  ++stats.TotalTables;
  return Ok();
}

// Reads the catalog through the pool and not through the snapshot session. The column order set
// here runs on into the select list, the insert list and the bound values.
Result<std::vector<ColumnInfo>> InitialTransfer::getTableSchema(const std::string& db, const std::string& table) {
  auto rows = primaryDB->Query(
      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA FROM INFORMATION_SCHEMA.COLUMNS "
      "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {db, table});
  if (!rows) return rows.error();
  std::vector<ColumnInfo> schema;
  while (rows->Next()) {
    ColumnInfo c;
    if (auto st = rows->Scan({c.Name, c.Type, c.Nullable, c.Key, c.Extra})) return *st;
    schema.push_back(std::move(c));
  }
  if (auto st = rows->Err()) return *st;
  return schema;
}

// Stops at the first row, so a large table is not counted just to find out that it is not empty.
// No row is the answer false and not an error.
Result<bool> InitialTransfer::tableHasData(const std::string& db, const std::string& table) {
  int64_t one = 0;
  if (auto st = readRow("SELECT 1 FROM " + Qualified(db, table) + " LIMIT 1", {}, {one})) {
    if (st->IsNoRows()) return false;
    return *st;
  }
  return true;
}

// Counted in the same snapshot the pages are read from, which is why copyPages can use it as its
// end when it has no key filter.
Result<int64_t> InitialTransfer::getRowCount(const std::string& db, const std::string& table) {
  int64_t count = 0;
  if (auto st = readRow("SELECT COUNT(*) FROM " + Qualified(db, table), {}, {count})) return *st;
  return count;
}

// For a key of several columns this is the first one. Chunks are ranges of its values, so rows
// that share a value fall into the same chunk and uniqueness is not needed.
Result<std::string> InitialTransfer::getPrimaryKey(const std::string& db, const std::string& table) {
  std::string column;
  if (auto st = primaryDB->QueryRow(
          "SELECT COLUMN_NAME FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
          "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION LIMIT 1",
          {db, table}, {column})) {
    if (st->IsNoRows()) return Error("no primary key");
    return *st;
  }
  return column;
}

Result<MinMax> InitialTransfer::getMinMaxPK(const std::string& db, const std::string& table, const std::string& key) {
  // COALESCE turns the NULL of an empty table into 0 so that both values can be read as integers.
  MinMax mm;
  if (auto st = readRow(fmt::format("SELECT COALESCE(MIN({0}), 0), COALESCE(MAX({0}), 0) FROM {1}", QuoteIdentifier(key),
                                    Qualified(db, table)),
                        {}, {mm.Min, mm.Last}))
    return *st;
  // Adding 1 to the highest possible key would overflow, so the bound stays at the maximum.
  mm.Max = mm.Last == kInt64Max ? kInt64Max : mm.Last + 1;
  return mm;
}

void InitialTransfer::setProgress(const std::string& tableKey, int64_t value) {
  std::lock_guard lock(mu);
  progress.TablesProcessed[tableKey] = value;
}

// Absent is kept apart from 0, because 0 is a possible key value.
std::optional<int64_t> InitialTransfer::savedProgress(const std::string& tableKey) {
  std::lock_guard lock(mu);
  auto it = progress.TablesProcessed.find(tableKey);
  if (it == progress.TablesProcessed.end()) return std::nullopt;
  return it->second;
}

void InitialTransfer::meterRows(int64_t rows) {
  // meter_ is set only while transferTable runs.
  if (!meter_) return;
  for (int64_t i = 0; i < rows; ++i) meter_->Row();
}

Result<std::optional<int64_t>> InitialTransfer::nextKeyFrom(const std::string& db, const std::string& table,
                                                            const std::string& key, int64_t from) {
  // MIN over no rows gives one row holding NULL, so the end of the keys shows up as NULL and not
  // as a missing row.
  sql::Value next;
  if (auto st = readRow(fmt::format("SELECT MIN({0}) FROM {1} WHERE {0} >= {2}", QuoteIdentifier(key), Qualified(db, table), from),
                        {}, {next}))
    return *st;
  if (sql::IsNull(next)) return std::optional<int64_t>();
  if (auto* v = std::get_if<int64_t>(&next)) return std::optional<int64_t>(*v);
  // An unsigned result is taken when it fits; a larger one would turn negative in the cast and
  // ends in the error below.
  if (auto* v = std::get_if<uint64_t>(&next); v && *v <= static_cast<uint64_t>(kInt64Max))
    return std::optional<int64_t>(static_cast<int64_t>(*v));
  return Error("next key is not a signed 64-bit integer");
}

Status InitialTransfer::transferTableChunked(const std::string& db, const std::string& table,
                                             const std::vector<ColumnInfo>& schema, int64_t /*rowCount*/,
                                             const std::string& key) {
  const std::string tableKey = TableKey(db, table);
  auto mm = getMinMaxPK(db, table, key);
  if (!mm) return mm.error().Wrap("failed to get min/max");
  int64_t lower = mm->Min;
  const std::optional<int64_t> saved = savedProgress(tableKey);
  // The saved value is the first key not yet copied. It may lie below the lowest key of the
  // present snapshot, and the ranges then start at that key.
  if (saved) lower = std::max(*saved, mm->Min);

  const std::string qk = QuoteIdentifier(key), qt = Qualified(db, table);
  // On a fresh run nothing is deleted from the secondary.
  if (resumed_) {
    // An earlier run may have inserted rows at or past the resume point (a
    // chunk cut short, chunks after the last save): they are copied again.
    auto cleared = copyTarget()->Execute(fmt::format("DELETE FROM {} WHERE {} >= {}", qt, qk, lower));
    if (!cleared) return cleared.error().Wrap("failed to clear resumed range");
    if (saved || *cleared > 0)
      Infof("[TRANSFER] Resuming {} from key {} ({} rows of the earlier run removed)", tableKey, lower, *cleared);
  }

  while (lower <= mm->Last) {
    // Near the top of the range the upper bound would overflow: the last chunk is open-ended.
    const bool top = lower > kInt64Max - batchSize;
    // Ranges include lower and exclude upper. Keys 1 to 2500 with a batch of 1000 give 1 to 1000,
    // 1001 to 2000 and 2001 to 3000; the next bound, 3001, is past the last key and ends the loop.
    const int64_t upper = top ? kInt64Max : lower + batchSize;
    const std::string select = SelectRowsFrom(db, table, schema);
    std::string query = top ? fmt::format("{0} WHERE {1} >= {2} ORDER BY {1}", select, qk, lower)
                            : fmt::format("{0} WHERE {1} >= {2} AND {1} < {3} ORDER BY {1}", select, qk, lower, upper);
    InsertOutcome out;
    {
      // The result ends with this block, before nextKeyFrom puts another query to the same
      // snapshot session.
      auto rows = readRows(query);
      if (!rows) return rows.error().Wrap("failed to query chunk");
      out = insertRows(copyTarget(), db, table, schema, *rows);
    }
    if (out.err) return out.err->Wrap("failed to insert chunk");
    // Set after the rows are in, and to the first key that has not been copied, so a resumed run
    // can start there directly.
    setProgress(tableKey, upper);
    // Goes by the rows of this chunk alone: 1000, 2000 or 0 rows cause a save, 999 do not. The
    // value in memory is current either way, and a stop saves it.
    if (out.rows % kSaveEvery == 0) saveProgress();
    // Tested before shouldStop, so a table whose last chunk is done counts as complete even if a
    // stop was asked for.
    if (top || upper > mm->Last) break;
    if (shouldStop()) return stoppedError();
    lower = upper;
    // With keys 10 and 5000000 and a batch of 1000, walking range by range would take thousands of
    // empty queries; one lookup jumps to 5000000.
    if (out.rows == 0) {
      // Sparse keys: go straight to the next key that exists.
      auto next = nextKeyFrom(db, table, key, lower);
      if (!next) return next.error().Wrap("failed to query chunk");
      if (!*next) break;
      lower = **next;
    }
  }
  return Ok();
}

Status InitialTransfer::transferTableFullScan(const std::string& db, const std::string& table,
                                              const std::vector<ColumnInfo>& schema, int64_t rowCount) {
  // Pages are stable only in a total order: the key, or else every column.
  std::vector<std::string> keyColumns, allColumns;
  for (const auto& c : schema) {
    allColumns.push_back(c.Name);
    if (c.Key == "PRI") keyColumns.push_back(c.Name);
  }
  // With a key the resume point is the last key on the secondary; the row count below is used only
  // for tables without one.
  if (resumed_ && !keyColumns.empty()) return resumeKeyedPages(db, table, schema, rowCount, keyColumns);

  PageCopy copy{db, table, schema, rowCount, JoinQuoted(keyColumns.empty() ? allColumns : keyColumns)};
  const std::string tableKey = TableKey(db, table);
  if (auto saved = savedProgress(tableKey)) copy.firstOffset = *saved;
  if (resumed_) {
    // Without a key the secondary's row count is where the earlier run stopped,
    // a page cut short included.
    int64_t have = 0;
    if (auto st = copyTarget()->QueryRow("SELECT COUNT(*) FROM " + Qualified(db, table), {}, {have}))
      return st->Wrap("failed to count copied rows");
    // Replaces the saved offset, which can lag behind the rows that really arrived.
    copy.firstOffset = have;
    if (have > 0) Infof("[TRANSFER] Resuming {} at offset {}", tableKey, have);
  }
  return copyPages(copy);
}

Status InitialTransfer::resumeKeyedPages(const std::string& db, const std::string& table,
                                         const std::vector<ColumnInfo>& schema, int64_t rowCount,
                                         const std::vector<std::string>& keyColumns) {
  // The earlier run copied a prefix of the key order: go on after its last key.
  std::string cols = JoinQuoted(keyColumns), desc;
  // DESC applies to one column only, so each column gets its own; otherwise the first row would
  // not hold the highest key.
  for (const auto& k : keyColumns) desc += (desc.empty() ? "" : ", ") + QuoteIdentifier(k) + " DESC";
  auto target = copyTarget();
  // Sized before dests is made, since dests refers to its elements.
  std::vector<sql::Value> last(keyColumns.size());
  bool haveRows = false;
  {
    auto rows = target->Query(fmt::format("SELECT {} FROM {} ORDER BY {} LIMIT 1", cols, Qualified(db, table), desc));
    if (!rows) return rows.error().Wrap("failed to read copied keys");
    if (rows->Next()) {
      std::vector<sql::Dest> dests(last.begin(), last.end());
      if (auto st = rows->Scan(dests)) return st->Wrap("failed to read copied keys");
      haveRows = true;
    }
    if (auto st = rows->Err()) return st->Wrap("failed to read copied keys");
  }
  PageCopy copy{db, table, schema, rowCount, cols};
  // Nothing arrived earlier, so the copy runs as a fresh one from offset 0.
  if (!haveRows) return copyPages(copy);
  int64_t have = 0;
  if (auto st = target->QueryRow("SELECT COUNT(*) FROM " + Qualified(db, table), {}, {have}))
    return st->Wrap("failed to count copied rows");
  std::string marks;
  for (size_t i = 0; i < keyColumns.size(); ++i) marks += i ? ", ?" : "?";
  // Row comparison goes column by column, like the ORDER BY. After last key (3, 7) the rows (3, 8)
  // and (4, 1) follow, while (3, 7) and (2, 9) are left out.
  copy.keyFilter = fmt::format(" WHERE ({}) > ({})", cols, marks);
  copy.filterArgs = std::move(last);
  // Page offsets start again at 0 behind the filter, so the rows already there are added to the
  // published value.
  copy.progressBase = have;
  Infof("[TRANSFER] Resuming {} after {} rows copied earlier", TableKey(db, table), have);
  return copyPages(copy);
}

Status InitialTransfer::copyPages(const PageCopy& copy) {
  const std::string tableKey = TableKey(copy.db, copy.table);
  const bool filtered = !copy.keyFilter.empty();
  // Without a filter the row count is the end: 2500 rows in pages of 1000 are read at offsets 0,
  // 1000 and 2000. With a filter the number of remaining rows is not known and the short page
  // below ends the loop.
  for (int64_t offset = copy.firstOffset; filtered || offset < copy.rowCount; offset += batchSize) {
    std::string query = fmt::format("{}{} ORDER BY {} LIMIT {} OFFSET {}",
                                    SelectRowsFrom(copy.db, copy.table, copy.schema), copy.keyFilter, copy.orderBy,
                                    batchSize, offset);
    InsertOutcome out;
    {
      auto rows = readRows(query, copy.filterArgs);
      if (!rows) return rows.error().Wrap("failed to query chunk");
      out = insertRows(copyTarget(), copy.db, copy.table, copy.schema, *rows);
    }
    if (out.err) return out.err->Wrap("failed to insert chunk");
    // This is the offset where the page just written began. A resumed run goes by the rows it
    // finds on the secondary and not by this value.
    setProgress(tableKey, copy.progressBase + offset);
    if (out.rows % kSaveEvery == 0) saveProgress();
    // A last page that is exactly full is followed by one more query, which returns no rows and
    // ends the loop.
    if (filtered && out.rows < batchSize) break;
    if (shouldStop()) return stoppedError();
  }
  return Ok();
}

// Sends the rows one at a time through a prepared INSERT. On an error the outcome still carries
// the number of rows that went in before it.
InitialTransfer::InsertOutcome InitialTransfer::insertRows(const std::shared_ptr<sql::Pool>& target,
                                                           const std::string& db, const std::string& table,
                                                           const std::vector<ColumnInfo>& schema, sql::Rows& rows) {
  std::string marks;
  for (size_t i = 0; i < schema.size(); ++i) marks += i ? ", ?" : "?";
  auto stmt = target->Prepare(
      fmt::format("INSERT INTO {} ({}) VALUES ({})", Qualified(db, table), InsertColumnList(schema), marks));
  if (!stmt) return {0, stmt.error().Wrap("failed to prepare statement")};

  std::vector<sql::Value> values(schema.size());
  // The destinations point into values, so each Scan fills the very values that Execute binds; the
  // vector must keep its size.
  std::vector<sql::Dest> dests(values.begin(), values.end());
  int64_t count = 0;
  while (rows.Next()) {
    if (auto st = rows.Scan(dests)) return {count, st->Wrap("failed to scan row")};
    if (auto r = stmt->Execute(values); !r) return {count, r.error().Wrap("failed to insert row")};
    ++count;
    if (meter_) meter_->Row();
  }
  {
    std::lock_guard lock(mu);
    stats.TotalRows += count;
  }
  Infof("[TRANSFER] Inserted {} rows into {}.{}", count, db, table);
  // Next also returns false when reading breaks off, so the reader's own status is handed back for
  // the caller to tell a complete chunk from a cut one.
  return {count, rows.Err()};
}

// Defined here and not in the class, because destroying snapshot_ needs the full Snapshot type,
// which this file defines.
InitialTransfer::~InitialTransfer() = default;

}  // namespace binlog_sync
