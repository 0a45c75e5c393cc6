/*
 * Turns a transfer's progress into JSON text and back, and keeps such text in a file that is
 * replaced whole. EncodeProgress writes the members by hand in a fixed order, and DecodeProgress
 * reads them in any order, leaving absent ones at their defaults and refusing the whole text when
 * a member has the wrong type. CheckpointFile::Save passes its callback's text to WriteWholeFile
 * under a mutex, while Read returns the raw text undecoded. RemoveFinishedCheckpoint joins both
 * halves: it reads and decodes a file to decide whether to delete it. A Status tests true when it
 * holds an error, a Result when it holds a value.
 */
#include "binlog_sync/copy/checkpoint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "binlog_sync/common/logging.h"
#include "binlog_sync/common/table_names.h"

namespace binlog_sync {

using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  AppendJsonEscaped(out, s, JsonEscaping::kHtmlSafe);
  out += '"';
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080;
  // 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Accepts a full date and time with an optional fraction of one to nine digits and a required
// zone, and refuses text left over after the zone. Second 60 is refused too.
Result<std::chrono::system_clock::time_point> ParseRfc3339(const std::string& s) {
  auto bad = [&] { return Error(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  // Checks its own bounds and sets *out only on success; a sign or a space counts as a failure.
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
  // The shortest accepted text, such as 2024-01-02T03:04:05Z, has 20 characters. The size test
  // comes before the first fixed index, so each s[...] here and s[19] below stay in range.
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
    // Scales the fraction to nanoseconds: ".5" gives n = 1 and nanos = 5, and eight
    // multiplications make it 500000000. The limit of nine digits also keeps stoll from
    // overflowing.
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, &om)) return bad();
    // The offset is local time minus UTC, so it is subtracted below: 12:00:00+02:00 gives 7200 and
    // becomes 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs = DaysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

// Null reads as 0. Fractional numbers and values above the signed 64-bit maximum are errors, not
// rounded or wrapped.
Result<int64_t> JsonInt64(const nlohmann::json& v, const char* what) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(kInt64Max)) return v.get<int64_t>();
  // The library counts unsigned numbers as integers as well, so they are excluded here; otherwise
  // a value too large for the test above would be accepted and wrap.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  return Error(fmt::format("cannot read {} as a 64-bit integer", what));
}

// Null succeeds and leaves *out as it was, so the caller's initial value is the default.
Status JsonString(const nlohmann::json& v, const char* what, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Error(fmt::format("cannot read {} as a string", what));
  *out = v.get<std::string>();
  return Ok();
}

// Begins with a comma, so it can only follow a member already written; in EncodeProgress that is
// at least LastCheckpoint.
void AppendCoordinatesMember(std::string& out, const char* name, const BinlogCoordinates& c) {
  out += fmt::format(",\n  \"{}\": {{\n    \"File\": ", name);
  AppendJsonString(out, c.first);
  out += fmt::format(",\n    \"Position\": {}\n  }}", c.second);
}

// Null, a missing File and an empty File all mean no coordinates, which is not an error. Position
// is still checked first, so a bad one fails even without a File.
Result<std::optional<BinlogCoordinates>> CoordinatesMember(const nlohmann::json& v, const std::string& name) {
  if (v.is_null()) return std::optional<BinlogCoordinates>();
  if (!v.is_object()) return Error(fmt::format("cannot read {} as an object", name));
  std::string file;
  if (auto f = v.find("File"); f != v.end())
    if (auto st = JsonString(*f, (name + ".File").c_str(), &file)) return *st;
  int64_t pos = 0;
  if (auto f = v.find("Position"); f != v.end()) {
    auto n = JsonInt64(*f, (name + ".Position").c_str());
    // The bounds 0 to 4294967295 make the narrowing cast below lossless.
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
  // Takes ownership of the descriptor. A failed open's -1 may be passed in: the caller tests
  // get(), and the destructor skips it.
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

// Reads errno, so call it straight after the failed call, before anything else can change it. In a
// return statement it runs before the local Fd closes.
Status SystemError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

// The directory part of `path` ("." for a bare name), for syncing a rename.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from the bytes already done; an
    // interrupted call is repeated.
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
  const std::string staging = path + ".tmp";
  // A staging file left by an earlier failed save is removed here. Its absence is the usual case
  // and no error. O_EXCL below then fails if the name has reappeared.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return SystemError("remove", staging);
  {
    Fd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return SystemError("create", staging);
    if (auto st = WriteAll(fd.get(), text, staging)) return st;
    // The data must reach the disk before the rename; otherwise a crash could leave the
    // checkpoint's name on a file with missing contents. The block also closes the descriptor
    // before the rename.
    if (::fsync(fd.get()) != 0) return SystemError("sync", staging);
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) return SystemError("rename", staging);
  const std::string dir = DirectoryOf(path);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return SystemError("open", dir);
  // Syncing the directory makes the rename itself survive a crash. An error from here or from the
  // open above comes after the rename, so the path already holds the new text.
  if (::fsync(dirFd.get()) != 0) return SystemError("sync", dir);
  return Ok();
}

// A link at the checkpoint's name is not followed: it reads as no checkpoint.
Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return *SystemError("open", path);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return *SystemError("read", path);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

// Plain joining is used only when neither name has a dot. Otherwise "a.b" with "c" and "a" with
// "b.c" would both give "a.b.c" and share one progress entry.
std::string TableKey(const std::string& db, const std::string& table) {
  if (db.find('.') == std::string::npos && table.find('.') == std::string::npos) return db + "." + table;
  return Qualified(db, table);
}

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
  // An empty map closes on the same line as its brace, giving {}.
  out += p.TablesProcessed.empty() ? "},\n" : "\n  },\n";
  out += "  \"LastCheckpoint\": ";
  AppendJsonString(out, FormatRfc3339Local(p.LastCheckpoint));
  // This member and those after it are left out when empty, unset or false, which DecodeProgress
  // reads back as the same defaults.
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
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  TransferProgress p;
  // A JSON null counts as a transfer with no progress, whereas empty text fails in the parser.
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
      // Unlike the string members above, a null entry is an error here.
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

CheckpointFile::CheckpointFile(std::string path) : path_(std::move(path)) {}

Status CheckpointFile::Save(const std::function<std::string()>& text) {
  // The lock is taken before text() runs, so of two saves the later writer also has the later text
  // and cannot be overwritten by an older one. It also keeps two saves through this object from
  // sharing the staging file.
  std::lock_guard turn(writeMu_);
  return WriteWholeFile(path_, text());
}

// Needs no lock against Save: the rename means a read opens either the old file or the new one,
// each complete.
Result<std::string> CheckpointFile::Read() const { return ReadWholeFile(path_); }

void CheckpointFile::Remove() const { ::unlink(path_.c_str()); }

// Deletes only a checkpoint that reads, decodes and says Finished. A missing, unreadable or
// malformed file is left alone without an error, as is one of an unfinished transfer, which may
// still be needed to resume.
void RemoveFinishedCheckpoint(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return;
  auto decoded = DecodeProgress(*text);
  if (!decoded || !decoded->Finished) return;
  if (::unlink(path.c_str()) == 0) Infof("[TRANSFER] Removed the checkpoint of a copy whose position was kept");
}

}  // namespace binlog_sync
