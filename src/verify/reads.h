#pragma once
// The verifier's reads of one server: checksums of key ranges, keys at an
// offset, row digests and the exact forms of single rows. Plain consistent
// reads: no lock is taken on any table.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "verify/catalogue.h"
#include "verify/expressions.h"

namespace verify {

// The settings with what the verifier's reads need of a session: results
// sent in each column's own character set, byte for byte.
sql::ConnectionSettings ForVerifying(sql::ConnectionSettings settings);

struct Checksum {
  int64_t rows = 0;
  std::string sum;
  bool operator==(const Checksum&) const = default;
};

// One row's exact forms, one per column; nullopt for NULL.
using RowForms = std::vector<std::optional<std::string>>;

// The current row's values as texts; nullopt for NULL.
platform::Result<RowForms> ScanForms(sql::Rows& rows);

// A text that identifies a key value (length-prefixed parts).
std::string KeyText(const KeyValue& key);

platform::Result<Checksum> ChecksumOf(sql::Pool& pool, const TableShape& shape, const std::string& where);
// The key of the row at `offset` (0-based) of the rows matching `where`, in
// key order; nullopt when there are not that many.
platform::Result<std::optional<KeyValue>> KeyAt(sql::Pool& pool, const TableShape& shape, const std::string& where,
                                                int64_t offset);

struct KeyedDigest {
  KeyValue key;
  std::string digest;
};
// Every row matching `where` by its key text.
platform::Result<std::map<std::string, KeyedDigest>> RowDigests(sql::Pool& pool, const TableShape& shape,
                                                                const std::string& where);
// The first row matching `where`; nullopt when there is none.
platform::Result<std::optional<RowForms>> FormsOf(sql::Pool& pool, const TableShape& shape,
                                                  const std::string& where);

// Every row digest of the table in byte order, one at a time (tables
// without a key, which are compared as multisets of rows).
class DigestStream {
 public:
  static platform::Result<DigestStream> Open(sql::Pool& pool, const TableShape& shape);
  // The next digest, or nullopt after the last.
  platform::Result<std::optional<std::string>> Next();

 private:
  explicit DigestStream(sql::Rows rows) : rows_(std::move(rows)) {}
  sql::Rows rows_;
};

}  // namespace verify
