/*
 * Finds and logs the differences between two servers' copies of a table, going from coarse to
 * fine. A keyed table is cut into key ranges whose checksums are read in the background and taken
 * in key order; a range that still differs after waiting for the secondary is halved until its
 * rows can be compared by digest, and each suspect row is then read in full. A table without a key
 * is checksummed whole and, if it differs, its sorted digests are merged. Background reads use the
 * pools and watch_ concurrently, but the report and chunkRows_ change only on the thread that
 * called Verify.
 */
#include "verify/table_verifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>

#include "binlog_sync/common/logging.h"
#include "verify/repair.h"

namespace verify {

using binlog_sync::Infof;
using binlog_sync::Warnf;
using platform::Error;
using platform::Result;
using platform::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kFirstChunkRows = 1000;
constexpr int64_t kLeastChunkRows = 100;
constexpr int64_t kMostChunkRows = 4'000'000;
// Ends the halving in narrow even when the row counts do not shrink from one split to the next.
constexpr int kDeepestSplit = 64;
// Each read in flight runs one checksum per server, so this is also the number of such queries a
// server gets at once. The pools must allow that many connections and the ones the calling thread
// uses meanwhile.
constexpr size_t kChunksInFlight = 4;
constexpr size_t kLongestShownValue = 80;

// For log lines only: a literal of 81 bytes becomes its first 80 and "...". Repair statements are
// built from the row itself, so they are never shortened here.
std::string Shown(const Column& column, const std::optional<std::string>& form) {
  std::string text = ValueLiteral(column, form);
  if (text.size() > kLongestShownValue) text = text.substr(0, kLongestShownValue) + "...";
  return text;
}

std::string Where(const TableShape& shape, const std::optional<KeyValue>& lower, const std::optional<KeyValue>& upper) {
  return KeyRangePredicate(shape, lower, upper);
}

}  // namespace

// shape.key holds indexes into shape.columns, so the parts come out in key order, not in column
// order. Values of ordinal columns are written as they are; the others go through Shown and may be
// cut.
std::string DescribeKey(const TableShape& shape, const KeyValue& key) {
  std::string out;
  for (size_t i = 0; i < shape.key.size(); ++i) {
    const Column& c = shape.columns[shape.key[i]];
    out += fmt::format("{}{}={}", i ? ", " : "", c.name, c.ordinal ? key[i] : Shown(c, key[i]));
  }
  return "(" + out + ")";
}

// row must run parallel to shape.columns: row[i] is the value of column i.
std::string DescribeRow(const TableShape& shape, const RowForms& row) {
  std::string out;
  for (size_t i = 0; i < shape.columns.size(); ++i)
    out += fmt::format("{}{}={}", i ? ", " : "", shape.columns[i].name, Shown(shape.columns[i], row[i]));
  return "(" + out + ")";
}

// Keeps references only, so the pools, the watch, the progress and the options must all outlive
// the verifier.
TableVerifier::TableVerifier(sql::Pool& primary, sql::Pool& secondary, ServiceWatch& watch, Progress& progress,
                             const Options& options)
    : primary_(primary), secondary_(secondary), watch_(watch), progress_(progress), options_(options) {}

// An absent table reads as an empty shape, not as an error. Absent on one side or with other
// columns, it yields a normal report with tableDifference set, which differences() counts as one;
// no rows are read then. Absent on both sides, it is an error.
Result<TableReport> TableVerifier::Verify(const std::string& database, const std::string& table) {
  TableReport report;
  report.name = database + "." + table;
  auto onPrimary = ReadShape(primary_, database, table);
  if (!onPrimary) return onPrimary.error().Wrap("failed to read " + report.name + " on the primary");
  auto onSecondary = ReadShape(secondary_, database, table);
  if (!onSecondary) return onSecondary.error().Wrap("failed to read " + report.name + " on the secondary");
  if (!*onPrimary && !*onSecondary) return Error("table " + report.name + " exists on neither server");
  if (!*onPrimary || !*onSecondary) {
    report.tableDifference = *onPrimary ? "missing on the secondary" : "missing on the primary";
  } else if (!onPrimary->value().SameColumns(onSecondary->value())) {
    report.tableDifference = "columns or primary key differ between the servers";
  }
  if (!report.tableDifference.empty()) {
    Warnf("[DIFF] {}: table {}", report.name, report.tableDifference);
    return report;
  }
  const TableShape& shape = onPrimary->value();
  // The verifier is used for one table after another, so the size reached on the previous table is
  // dropped here.
  chunkRows_ = kFirstChunkRows;
  Status st = shape.key.empty() ? verifyKeyless(shape, report) : verifyKeyed(shape, report);
  // A Status is set when something failed, so true means an error here, while a Result tests true
  // on success. Both kinds of check appear side by side in these methods.
  if (st) return *st;
  return report;
}

Status TableVerifier::verifyKeyed(const TableShape& shape, TableReport& report) {
  // Each chunk ends at the primary's row chunkRows_ past its start; the last
  // chunk is open-ended, so rows past the primary's end are seen too.
  // Several chunks are read at once, each on its own connections: a
  // server evaluates one query on one thread. Results are taken in key
  // order, and differences are rechecked and narrowed one chunk at a time.
  std::deque<InFlight> inFlight;
  std::optional<KeyValue> lower;
  bool cutAll = false;
  Status failed;
  // Cutting goes first while there is room; otherwise the oldest chunk is finished. Once the last
  // chunk is cut, the loop only drains the queue.
  while (!failed && (!cutAll || !inFlight.empty())) {
    if (!cutAll && inFlight.size() < kChunksInFlight) {
      if (auto st = watch_.PauseWhileBehind()) { failed = st; break; }
      // The upper bound comes from the primary alone: with 1000 rows per chunk, it is the key at
      // offset 999 after lower. Rows that only the secondary has between two bounds fall into the
      // same range and change its checksum.
      auto upper = KeyAt(primary_, shape, Where(shape, lower, std::nullopt), chunkRows_ - 1);
      if (!upper) { failed = upper.error(); break; }
      InFlight chunk{Range{lower, *upper}, chunkRows_, {}};
      // The task owns its predicate, because upper is moved from a few lines below. It holds shape
      // by reference, which is why no path may leave this method while a read is running.
      chunk.read = std::async(std::launch::async, [this, &shape, where = Where(shape, lower, *upper)] {
        return readChunk(shape, where);
      });
      // No key at that offset means fewer rows than a full chunk remain, so this range stays open
      // and is the last. lower then becomes empty too, which would mean the start of the table if
      // another chunk were cut.
      cutAll = !upper->has_value();
      lower = std::move(upper.value());
      inFlight.push_back(std::move(chunk));
      continue;
    }
    failed = finishChunk(shape, inFlight.front(), report);
    inFlight.pop_front();
  }
  // Reads still in flight refer to this frame: wait for them all.
  for (auto& chunk : inFlight) (void)chunk.read.get();
  return failed;
}

// Runs on the calling thread for the oldest chunk. The row counts are those of the last checksums
// read, and they are added only once any narrowing has succeeded.
Status TableVerifier::finishChunk(const TableShape& shape, InFlight& chunk, TableReport& report) {
  auto read = chunk.read.get();
  if (!read) return read.error();
  // Uses the time of the background read alone, so waits for the secondary in the recheck do not
  // shrink later chunks.
  adaptChunkSize(chunk.rows, read->took);
  const std::string where = Where(shape, chunk.range.lower, chunk.range.upper);
  auto pair = recheckChunk(shape, where, read->pair, read->end, report);
  if (pair && !pair->Same()) {
    if (auto st = narrow(shape, chunk.range, *pair, 0, report)) return st;
  }
  if (!pair) return pair.error();
  report.chunks += 1;
  report.primaryRows += pair->primary.rows;
  report.secondaryRows += pair->secondary.rows;
  progress_.Add(pair->primary.rows);
  progress_.MaybeReport();
  return platform::Ok();
}

Status TableVerifier::verifyKeyless(const TableShape& shape, TableReport& report) {
  if (auto st = watch_.PauseWhileBehind()) return st;
  // The empty predicate stands for the whole table, as there is no key to cut it by.
  auto pair = compareChunk(shape, "", report);
  if (!pair) return pair.error();
  report.chunks = 1;
  report.primaryRows = pair->primary.rows;
  report.secondaryRows = pair->secondary.rows;
  progress_.Add(pair->primary.rows);
  if (pair->Same()) return platform::Ok();
  // Rows are told apart only by their content: merge both sorted digest
  // streams and report each digest that one side has more often.
  auto onPrimary = DigestStream::Open(primary_, shape);
  if (!onPrimary) return onPrimary.error();
  auto onSecondary = DigestStream::Open(secondary_, shape);
  if (!onSecondary) return onSecondary.error();
  std::vector<std::pair<std::string, Kind>> found;
  auto p = onPrimary->Next();
  auto s = onSecondary->Next();
  // Both streams must sort as std::string compares, or equal digests would pass each other. With
  // a, a, b on the primary and a, b, c on the secondary, the first a pairs up, the second is
  // missing, b pairs up and c is extra. Errors are checked at the top, before either side is
  // dereferenced.
  for (;;) {
    if (!p) return p.error();
    if (!s) return s.error();
    if (!p->has_value() && !s->has_value()) break;
    if (p->has_value() && s->has_value() && **p == **s) {
      p = onPrimary->Next();
      s = onSecondary->Next();
    } else if (!s->has_value() || (p->has_value() && **p < **s)) {
      found.emplace_back(**p, Kind::kMissing);
      p = onPrimary->Next();
    } else {
      found.emplace_back(**s, Kind::kExtra);
      s = onSecondary->Next();
    }
  }
  // A digest appears here once for each surplus copy, so two missing duplicates are reported, and
  // repaired, as two rows.
  for (const auto& [digest, kind] : found) {
    if (auto st = reportKeyless(shape, digest, kind, report)) return st;
  }
  return platform::Ok();
}

Result<TableVerifier::Pair> TableVerifier::checksumBoth(const TableShape& shape, const std::string& where,
                                                        std::optional<Coordinates>* end) {
  auto onSecondary = std::async(std::launch::async, [&] { return ChecksumOf(secondary_, shape, where); });
  auto onPrimary = ChecksumOf(primary_, shape, where);
  // Read after the primary's checksum, so this position covers every change the checksum saw. Read
  // before it, a wait for the position could end too early and leave lag looking like a
  // difference.
  Result<std::optional<Coordinates>> now = watch_.PrimaryNow();
  auto secondary = onSecondary.get();
  if (!onPrimary) return onPrimary.error().Wrap("on the primary");
  if (!secondary) return secondary.error().Wrap("on the secondary");
  if (!now) return now.error();
  *end = *now;
  return Pair{onPrimary.value(), secondary.value()};
}

// Running out of time is only a warning: the caller compares anyway, and rows still lagging may
// then be reported as differences. An empty position means there is nothing to wait for.
Status TableVerifier::waitForService(const std::optional<Coordinates>& end) {
  if (!end) return platform::Ok();
  auto reached = watch_.WaitUntilApplied(*end);
  if (!reached) return reached.error();
  if (!*reached)
    Warnf("[LAG] The secondary did not reach {} within {}", end->Text(),
          binlog_sync::ShortDuration{options_.catchUpTimeout});
  return platform::Ok();
}

// Runs on a background thread, so it returns its result, position and duration instead of touching
// the report.
Result<TableVerifier::ChunkRead> TableVerifier::readChunk(const TableShape& shape, const std::string& where) {
  const auto start = Clock::now();
  ChunkRead read;
  auto pair = checksumBoth(shape, where, &read.end);
  if (!pair) return pair.error();
  read.pair = std::move(pair.value());
  read.took = Clock::now() - start;
  return read;
}

Result<TableVerifier::Pair> TableVerifier::compareChunk(const TableShape& shape, const std::string& where,
                                                        TableReport& report) {
  std::optional<Coordinates> end;
  auto pair = checksumBoth(shape, where, &end);
  if (!pair) return pair.error();
  return recheckChunk(shape, where, std::move(pair.value()), end, report);
}

Result<TableVerifier::Pair> TableVerifier::recheckChunk(const TableShape& shape, const std::string& where,
                                                        Pair first, std::optional<Coordinates> end,
                                                        TableReport& report) {
  Result<Pair> pair = std::move(first);
  // With rechecks at 0 the first pair is returned as it is; with 3 it is read up to three more
  // times. Each round waits for the position taken after the previous primary read, since
  // checksumBoth renews end.
  for (int attempt = 1; attempt <= options_.rechecks && !pair->Same(); ++attempt) {
    if (end) Infof("[LAG] {}: a chunk differs; waiting for the secondary to reach {}", report.name, end->Text());
    if (auto st = waitForService(end)) return *st;
    pair = checksumBoth(shape, where, &end);
    if (!pair) return pair.error();
    if (pair->Same()) {
      report.lagRechecks += 1;
      Infof("[LAG] {}: a chunk matched once the secondary had caught up (check {})", report.name, attempt);
    }
  }
  return pair;
}

// The halves are checksummed once, without waiting for the secondary, so lag can make one look
// different. That costs extra reads but no false report, because confirmRow has the last word on
// each row.
Status TableVerifier::narrow(const TableShape& shape, const Range& range, const Pair& pair, int depth,
                             TableReport& report) {
  const std::string where = Where(shape, range.lower, range.upper);
  const int64_t rows = std::max(pair.primary.rows, pair.secondary.rows);
  if (rows <= options_.leafRows || depth >= kDeepestSplit) return compareRows(shape, where, report);
  // Split at the middle row of the side that holds more of them.
  sql::Pool& fuller = pair.primary.rows >= pair.secondary.rows ? primary_ : secondary_;
  // For 2000 rows this asks for offset 999, so the lower half ends with the 1000th row. As lower
  // is exclusive and upper inclusive, the middle row belongs to the first half only.
  auto middle = KeyAt(fuller, shape, where, rows / 2 - 1);
  if (!middle) return middle.error();
  // The rows have gone since they were counted, so there is no key to split at.
  if (!middle->has_value()) return compareRows(shape, where, report);
  for (const Range& half : {Range{range.lower, *middle}, Range{*middle, range.upper}}) {
    std::optional<Coordinates> end;
    auto halves = checksumBoth(shape, Where(shape, half.lower, half.upper), &end);
    if (!halves) return halves.error();
    if (halves->Same()) continue;
    if (auto st = narrow(shape, half, *halves, depth + 1, report)) return st;
  }
  return platform::Ok();
}

Status TableVerifier::compareRows(const TableShape& shape, const std::string& where, TableReport& report) {
  auto onSecondary = std::async(std::launch::async, [&] { return RowDigests(secondary_, shape, where); });
  auto primary = RowDigests(primary_, shape, where);
  auto secondary = onSecondary.get();
  if (!primary) return primary.error();
  if (!secondary) return secondary.error();
  // The two digest reads are not taken at the same position, so these keys are only suspects. The
  // first loop finds missing and changed rows, the second those on the secondary alone; the map
  // holds each key once.
  std::map<std::string, KeyValue> candidates;
  for (const auto& [text, row] : *primary) {
    auto other = secondary->find(text);
    if (other == secondary->end() || other->second.digest != row.digest) candidates.emplace(text, row.key);
  }
  for (const auto& [text, row] : *secondary) {
    if (!primary->count(text)) candidates.emplace(text, row.key);
  }
  for (const auto& [text, key] : candidates) {
    if (auto st = confirmRow(shape, key, report)) return st;
  }
  return platform::Ok();
}

Status TableVerifier::confirmRow(const TableShape& shape, const KeyValue& key, TableReport& report) {
  const std::string where = KeyEqualsPredicate(shape, key);
  std::optional<RowForms> primary, secondary;
  // Always reads at least once: with rechecks at 2, up to three times. A later change on the
  // primary may already have reached the secondary when it is read, so a mismatch is tried again
  // with both rows read anew.
  for (int attempt = 0; attempt <= options_.rechecks; ++attempt) {
    // The secondary is read only after it has applied what the primary's
    // read saw, so a row still in flight is not taken for a difference.
    auto p = FormsOf(primary_, shape, where);
    if (!p) return p.error();
    auto end = watch_.PrimaryNow();
    if (!end) return end.error();
    if (auto st = waitForService(*end)) return st;
    auto s = FormsOf(secondary_, shape, where);
    if (!s) return s.error();
    primary = std::move(p.value());
    secondary = std::move(s.value());
    if (primary == secondary) {
      report.lagRechecks += 1;
      Infof("[LAG] {} {}: the row matched once the secondary had caught up", report.name, DescribeKey(shape, key));
      return platform::Ok();
    }
  }
  reportKeyed(shape, key, primary, secondary, report);
  return platform::Ok();
}

// Called only with rows that differ, so they are never both absent, and the last branch can
// dereference both.
void TableVerifier::reportKeyed(const TableShape& shape, const KeyValue& key, const std::optional<RowForms>& primary,
                                const std::optional<RowForms>& secondary, TableReport& report) {
  const std::string who = report.name + " " + DescribeKey(shape, key);
  if (primary && !secondary) {
    report.missing += 1;
    Warnf("[DIFF] {}: missing on the secondary", who);
  } else if (!primary && secondary) {
    report.extra += 1;
    Warnf("[DIFF] {}: extra on the secondary", who);
  } else {
    std::string columns;
    for (size_t i = 0; i < shape.columns.size(); ++i) {
      if ((*primary)[i] != (*secondary)[i]) columns += (columns.empty() ? "" : ", ") + shape.columns[i].name;
    }
    report.changed += 1;
    Warnf("[DIFF] {}: changed: {}", who, columns);
  }
  if (!options_.printRepair) return;
  // From the primary's row as last read.
  Infof("[REPAIR] {}", primary ? ReplaceStatement(shape, *primary) : DeleteByKey(shape, key));
}

Status TableVerifier::reportKeyless(const TableShape& shape, const std::string& digest, Kind kind,
                                    TableReport& report) {
  // The digest is placed between quotes in the predicate below, so nothing but 32 lowercase hex
  // digits is let through.
  if (digest.size() != 32 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
    return Error("unexpected row digest from " + report.name);
  // A missing row can be read only on the primary, an extra one only on the secondary.
  sql::Pool& holder = kind == Kind::kMissing ? primary_ : secondary_;
  auto row = FormsOf(holder, shape, fmt::format("{} = '{}'", RowDigest(shape), digest));
  if (!row) return row.error();
  // The row changed since the digests were read: nothing left to show.
  if (!row->has_value()) return platform::Ok();
  const std::string who = report.name + " row " + DescribeRow(shape, **row);
  if (kind == Kind::kMissing) {
    report.missing += 1;
    Warnf("[DIFF] {}: missing on the secondary", who);
  } else {
    report.extra += 1;
    Warnf("[DIFF] {}: extra on the secondary", who);
  }
  if (options_.printRepair)
    Infof("[REPAIR] {}", kind == Kind::kMissing ? InsertStatement(shape, **row) : DeleteOneRow(shape, **row));
  return platform::Ok();
}

void TableVerifier::adaptChunkSize(int64_t rows, Clock::duration took) {
  // Toward the target time per chunk, at most doubling or halving the size
  // the finished chunk was cut with: chunks cut since then must not make
  // the size run ahead of what has been measured.
  const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-4);
  const double target = std::chrono::duration<double>(options_.chunkTime).count();
  // A 1000-row chunk read in a quarter of the target time gives 4, held to 2, so the next is cut
  // at 2000. The first four chunks are all cut at 1000, and finishing each of them gives 2000
  // again, not 16000. At the low end, 150 rows halved to 75 are raised to 100.
  const double factor = std::clamp(target / seconds, 0.5, 2.0);
  chunkRows_ = std::clamp(static_cast<int64_t>(static_cast<double>(rows) * factor), kLeastChunkRows,
                          kMostChunkRows);
}

}  // namespace verify
