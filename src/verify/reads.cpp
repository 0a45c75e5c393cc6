/*
 * Builds and runs the SELECTs that the comparison needs on one server and turns their results into
 * texts that can be compared byte by byte. Each read takes a pool and a table shape, so the same
 * call serves the primary and the secondary. Rows pass through ScanForms, which keeps NULL apart
 * from an empty string; key columns are then split off the front of the row. A keyless table is
 * read through a stream instead, whose order both servers must share.
 */
#include "verify/reads.h"

#include <fmt/format.h>

namespace verify {

using platform::Error;
using platform::Result;

namespace {

// The text of an untyped value; nullopt for NULL.
std::optional<std::string> TextOf(const sql::Value& v) {
  if (sql::IsNull(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (const auto* f = std::get_if<float>(&v)) return fmt::format("{}", *f);
  return fmt::format("{}", std::get<double>(v));
}

}  // namespace

Result<RowForms> ScanForms(sql::Rows& rows) {
  // The destinations are built from the slots of `values`, and the loop below reads what Scan put
  // there; `values` must not be resized in between.
  std::vector<sql::Value> values(rows.ColumnCount());
  std::vector<sql::Dest> dests(values.begin(), values.end());
  if (auto st = rows.Scan(dests)) return *st;
  std::vector<std::optional<std::string>> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(TextOf(v));
  return out;
}

namespace {

std::string Where(const std::string& where) { return where.empty() ? "" : " WHERE " + where; }

// Takes the first `count` texts, so a query must select the key columns before anything else. NULL
// is an error here, as a KeyValue has no way to hold it.
Result<KeyValue> KeyFrom(const std::vector<std::optional<std::string>>& texts, size_t count) {
  KeyValue key;
  for (size_t i = 0; i < count; ++i) {
    if (!texts[i]) return Error("a key column holds NULL");
    key.push_back(*texts[i]);
  }
  return key;
}

}  // namespace

sql::ConnectionSettings ForVerifying(sql::ConnectionSettings settings) {
  // Otherwise the server would convert text to the session's character set, and a character
  // missing from that set would arrive changed.
  settings.sessionStatements.push_back("SET character_set_results = NULL");
  return settings;
}

// The lengths keep parts from running together: ("ab", "c") gives "2:ab1:c" and ("a", "bc") gives
// "1:a2:bc", where plain joining would give "abc" for both.
std::string KeyText(const KeyValue& key) {
  std::string out;
  for (const auto& part : key) out += std::to_string(part.size()) + ":" + part;
  return out;
}

Result<Checksum> ChecksumOf(sql::Pool& pool, const TableShape& shape, const std::string& where) {
  auto rows = pool.Query(ChunkChecksumQuery(shape, where));
  if (!rows) return rows.error().Wrap("failed to checksum " + shape.QualifiedName());
  if (!rows->Next()) {
    if (auto st = rows->Err()) return st->Wrap("failed to checksum " + shape.QualifiedName());
    return Error("failed to checksum " + shape.QualifiedName() + ": no result");
  }
  auto texts = ScanForms(*rows);
  if (!texts) return texts.error().Wrap("failed to read checksum");
  Checksum c;
  // NULL in either column is read as "0" on both servers alike, so it does not by itself make two
  // checksums differ.
  c.rows = std::stoll(texts.value()[0].value_or("0"));
  c.sum = texts.value()[1].value_or("0");
  return c;
}

Result<std::optional<KeyValue>> KeyAt(sql::Pool& pool, const TableShape& shape, const std::string& where,
                                      int64_t offset) {
  // The ordering by key is what gives the offset a meaning: without it the server could return
  // rows in any order and the chunk boundary would be arbitrary.
  auto rows = pool.Query(fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT 1 OFFSET {}", KeyColumns(shape),
                                     TableName(shape), Where(where), KeyOrder(shape), offset));
  if (!rows) return rows.error().Wrap("failed to read a chunk boundary of " + shape.QualifiedName());
  if (!rows->Next()) {
    if (auto st = rows->Err()) return st->Wrap("failed to read a chunk boundary of " + shape.QualifiedName());
    return std::optional<KeyValue>();
  }
  auto texts = ScanForms(*rows);
  if (!texts) return texts.error().Wrap("failed to read a chunk boundary");
  auto key = KeyFrom(*texts, shape.key.size());
  if (!key) return key.error();
  return std::optional<KeyValue>(std::move(key.value()));
}

Result<std::map<std::string, KeyedDigest>> RowDigests(sql::Pool& pool, const TableShape& shape,
                                                      const std::string& where) {
  // No ORDER BY is needed, because the map sorts by key text. That order is not the key order:
  // "1:9" comes before "2:10", but "2:10" also comes before "3:abc" whatever the collation says.
  auto rows = pool.Query(
      fmt::format("SELECT {}, {} FROM {}{}", KeyColumns(shape), RowDigest(shape), TableName(shape), Where(where)));
  if (!rows) return rows.error().Wrap("failed to read rows of " + shape.QualifiedName());
  std::map<std::string, KeyedDigest> out;
  while (rows->Next()) {
    auto texts = ScanForms(*rows);
    if (!texts) return texts.error().Wrap("failed to read a row digest");
    auto key = KeyFrom(*texts, shape.key.size());
    if (!key) return key.error();
    // The text must be made before the key is moved into the map entry on the next line.
    std::string text = KeyText(*key);
    out.emplace(std::move(text), KeyedDigest{std::move(key.value()), texts.value().back().value_or("")});
  }
  // Next also returns false on a failure. Without this check a read that broke off would pass for
  // a short table, and the rest would look missing.
  if (auto st = rows->Err()) return st->Wrap("failed to read rows of " + shape.QualifiedName());
  return out;
}

Result<std::optional<RowForms>> FormsOf(sql::Pool& pool, const TableShape& shape, const std::string& where) {
  auto rows =
      pool.Query(fmt::format("SELECT {} FROM {}{} LIMIT 1", FormColumns(shape), TableName(shape), Where(where)));
  if (!rows) return rows.error().Wrap("failed to read a row of " + shape.QualifiedName());
  if (!rows->Next()) {
    if (auto st = rows->Err()) return st->Wrap("failed to read a row of " + shape.QualifiedName());
    return std::optional<RowForms>();
  }
  auto texts = ScanForms(*rows);
  if (!texts) return texts.error().Wrap("failed to read a row");
  return std::optional<RowForms>(std::move(texts.value()));
}

Result<DigestStream> DigestStream::Open(sql::Pool& pool, const TableShape& shape) {
  // The cast makes the server sort by bytes, the same order in which std::string compares. The
  // merge in verifyKeyless depends on that: under another order it would take equal digests for
  // missing and extra ones.
  auto rows = pool.Query(fmt::format("SELECT CAST({} AS BINARY) AS d FROM {} ORDER BY d", RowDigest(shape),
                                     TableName(shape)));
  if (!rows) return rows.error().Wrap("failed to read rows of " + shape.QualifiedName());
  return DigestStream(std::move(rows.value()));
}

Result<std::optional<std::string>> DigestStream::Next() {
  if (!rows_.Next()) {
    if (auto st = rows_.Err()) return st->Wrap("failed to read a row digest");
    return std::optional<std::string>();
  }
  std::string digest;
  if (auto st = rows_.Scan({digest})) return st->Wrap("failed to read a row digest");
  return std::optional<std::string>(std::move(digest));
}

}  // namespace verify
