#pragma once
// What a collation id says of the bytes of a text value.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/binlogclient/row_value.h"

namespace binlog::detail {

// The encoding of a character set name ("utf8mb4", "latin1", "binary", ...).
TextEncoding EncodingOfCharset(std::string_view charset);

// The encoding of a collation id from a built-in list of the ids MariaDB
// ships; kUnknown for an id it does not know.
TextEncoding BuiltinEncodingOfCollation(uint32_t collation);

// Collation ids resolved by the primary's own list when one was given, else
// by the built-in one.
class CollationTable {
 public:
  void Set(const std::unordered_map<uint16_t, std::string>& charsetByCollation);
  TextEncoding Encoding(uint32_t collation) const;

 private:
  std::unordered_map<uint32_t, TextEncoding> byId_;
};

}  // namespace binlog::detail
