#include "verify/expressions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cctype>

#include "binlog_sync/common/key_range.h"
#include "binlog_sync/common/sql_text.h"
#include "platform/common/hex.h"
#include "platform/common/utf8.h"

namespace verify {

using binlog_sync::QuoteIdentifier;

std::string TableName(const TableShape& shape) {
  return QuoteIdentifier(shape.database) + "." + QuoteIdentifier(shape.table);
}

std::string ExactRealForm(std::string_view operand) {
  // The value is m * 2^-k with m a whole number below 2^55: k puts the
  // highest bit at 53 or within one of it, whichever LOG2 rounds to. The
  // scaling is done in two steps so that neither power overflows for
  // subnormal or huge values; scaling by a power of two is exact. Then the
  // trailing zero bits of m are moved into the exponent, which makes the
  // form the same however LOG2 rounded.
  const std::string v = fmt::format("({})", operand);
  const std::string k = fmt::format("CAST(53 - FLOOR(LOG2(ABS({0}))) AS SIGNED)", v);
  const std::string m =
      fmt::format("CAST(ABS({0}) * POW(2, {1} DIV 2) * POW(2, {1} - {1} DIV 2) AS UNSIGNED)", v, k);
  const std::string zeros = fmt::format("(BIT_COUNT({0} ^ ({0} - 1)) - 1)", m);
  return fmt::format("CASE WHEN {0} IS NULL THEN NULL WHEN {0} = 0 THEN '0' ELSE "
                     "CONCAT(IF({0} < 0, '-', ''), {1} >> {2}, 'p', {2} - {3}) END",
                     v, m, zeros, k);
}

std::string ExactForm(const Column& column) {
  const std::string name = QuoteIdentifier(column.name);
  switch (column.valueClass) {
    case ValueClass::kReal: return ExactRealForm(name);
    case ValueClass::kBits: return fmt::format("CAST({} + 0 AS BINARY)", name);
    default: return fmt::format("CAST({} AS BINARY)", name);
  }
}

std::string SelectedForm(const Column& column) {
  const std::string name = QuoteIdentifier(column.name);
  switch (column.valueClass) {
    case ValueClass::kReal: return ExactRealForm(name);
    case ValueClass::kBits: return name + " + 0";
    // No CAST: a cast value longer than max_allowed_packet would come out NULL.
    default: return name;
  }
}

std::string KeyForm(const Column& column) {
  if (column.ordinal) return binlog_sync::KeyValueForm({column.name, true});
  return SelectedForm(column);
}

namespace {

// One column's share of the row digest: a length-prefixed value (or a hash
// of it for the BLOB/TEXT family, which keeps rows short), "N" for NULL.
// Every share begins with a digit or a hex digit unless NULL, so the
// concatenation can be read back one share at a time: no two different
// rows give the same text.
std::string DigestShare(const Column& column) {
  const std::string name = QuoteIdentifier(column.name);
  // Strings by their hash: a cast of a value longer than max_allowed_packet
  // would come out NULL.
  if (column.valueClass == ValueClass::kText || column.valueClass == ValueClass::kBinary ||
      (column.valueClass == ValueClass::kOther && !column.temporal))
    return fmt::format("IFNULL(MD5({}), 'N')", name);
  return fmt::format("IFNULL(CONCAT(LENGTH({0}), ':', {0}), 'N')", ExactForm(column));
}

template <typename F>
std::string Join(size_t count, const char* separator, F part) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += separator;
    out += part(i);
  }
  return out;
}

}  // namespace

std::string RowDigest(const TableShape& shape) {
  return fmt::format("MD5(CONCAT({}))",
                     Join(shape.columns.size(), ", ", [&](size_t i) { return DigestShare(shape.columns[i]); }));
}

namespace {

// The exponent and the whole-number mantissa of a non-zero normal value:
// dividing by a power of two is exact, and with 53 the quotient is a whole
// number however LOG2 rounds. Zero, NULL and the smallest values (whose
// power underflows, making the division NULL) take the exact form.
std::string FastRealShare(const Column& column) {
  const std::string v = QuoteIdentifier(column.name);
  const std::string e = fmt::format("CAST(FLOOR(LOG2(ABS({}))) AS SIGNED)", v);
  return fmt::format("IFNULL(CONCAT(IF({0} < 0, '-', ''), {1}, ':', CAST(ABS({0}) / POW(2, {1} - 53) AS UNSIGNED)), "
                     "IFNULL({2}, 'N'))",
                     v, e, ExactRealForm(v));
}

// One column's parts of the row text. Each part ends so that the next one
// can be told from it: numbers and temporal values by ';' (which their text
// never holds), strings by a length before them; NULL is "N", which no
// number, temporal text or length begins with. `hashStrings` puts a CRC of
// each string's bytes in its place.
std::string FastShare(const Column& column, bool hashStrings) {
  const std::string name = QuoteIdentifier(column.name);
  auto orNull = [&](const std::string& expr) {
    return column.nullable ? fmt::format("IFNULL({}, 'N')", expr) : expr;
  };
  switch (column.valueClass) {
    case ValueClass::kNumber: return orNull(name) + ", ';'";
    case ValueClass::kBits: return orNull(name + " + 0") + ", ';'";
    case ValueClass::kReal: return FastRealShare(column) + ", ';'";
    default: break;
  }
  if (column.temporal) return orNull(name) + ", ';'";
  if (hashStrings) return orNull(fmt::format("CRC32({})", name)) + ", ';'";
  if (!column.nullable) return fmt::format("LENGTH({0}), ':', CAST({0} AS BINARY)", name);
  // Not IFNULL around the cast: a value too long to cast must make the
  // whole text NULL, not empty.
  return fmt::format("IFNULL(LENGTH({0}), 'N'), ':', IF({0} IS NULL, '', CAST({0} AS BINARY))", name);
}

std::string RowText(const TableShape& shape, bool hashStrings) {
  return fmt::format("CONCAT({})", Join(shape.columns.size(), ", ", [&](size_t i) {
                       return FastShare(shape.columns[i], hashStrings);
                     }));
}

bool IsString(const Column& c) {
  return c.valueClass == ValueClass::kText || c.valueClass == ValueClass::kBinary ||
         (c.valueClass == ValueClass::kOther && !c.temporal);
}

}  // namespace

std::string FastRowCrc(const TableShape& shape) {
  // A string longer than max_allowed_packet makes its cast, and so the row
  // text, NULL: such rows, and only they, are hashed with their strings'
  // CRCs instead.
  if (std::none_of(shape.columns.begin(), shape.columns.end(), IsString))
    return fmt::format("CRC32({})", RowText(shape, false));
  return fmt::format("IFNULL(CRC32({}), CRC32({}))", RowText(shape, false), RowText(shape, true));
}

std::string ChunkChecksumQuery(const TableShape& shape, const std::string& where) {
  return fmt::format("SELECT COUNT(*), COALESCE(SUM({}), 0) FROM {}{}", FastRowCrc(shape), TableName(shape),
                     where.empty() ? "" : " WHERE " + where);
}

namespace {

// -?[0-9]+(\.[0-9]+)?
bool IsDecimalText(const std::string& text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i == text.size()) return true;
  if (text[i] != '.') return false;
  ++i;
  return digits() && i == text.size();
}

// utf8, utf8mb3, utf8mb4; not utf16 or utf32.
bool IsUtf8Charset(const std::string& charset) {
  return charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4";
}

// Text that can stand between single quotes as it is: printable, no quote
// doubling ambiguity (no backslash, whose meaning depends on the SQL mode).
bool PlainText(std::string_view bytes, bool allowUtf8) {
  if (allowUtf8 && !platform::validUTF8(bytes)) return false;
  for (unsigned char b : bytes) {
    if (b < 0x20 || b == 0x7f || b == '\\') return false;
    if (b >= 0x80 && !allowUtf8) return false;
  }
  return true;
}

std::string Quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string HexLiteral(std::string_view bytes) {
  if (bytes.empty()) return "''";
  std::string out;
  platform::AppendHexLiteral(out, bytes);
  return out;
}


// Single- and multi-byte charsets that ASCII text stands in unchanged.
bool AsciiCompatible(const std::string& charset) {
  return charset.find("ucs2") == std::string::npos && charset.find("utf16") == std::string::npos &&
         charset.find("utf32") == std::string::npos;
}

std::string TextLiteral(const Column& column, const std::string& bytes) {
  if (PlainText(bytes, IsUtf8Charset(column.charset)) && AsciiCompatible(column.charset)) return Quoted(bytes);
  return fmt::format("CONVERT({} USING {})", HexLiteral(bytes), column.charset);
}

std::string RealLiteral(const std::string& form) { return fmt::format("{:.17g}", RealFromForm(form)); }

std::string OtherLiteral(const std::string& bytes) {
  return PlainText(bytes, false) ? Quoted(bytes) : HexLiteral(bytes);
}

}  // namespace

double RealFromForm(std::string_view form) {
  if (form == "0") return 0.0;
  const std::string text(form);
  const size_t p = text.find('p');
  if (p == std::string::npos) return std::strtod(text.c_str(), nullptr);
  const bool negative = text[0] == '-';
  const uint64_t mantissa = std::strtoull(text.c_str() + (negative ? 1 : 0), nullptr, 10);
  const long exponent = std::strtol(text.c_str() + p + 1, nullptr, 10);
  const double value = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent));
  return negative ? -value : value;
}

std::string KeyLiteral(const Column& column, const std::string& form) {
  if (column.ordinal || column.valueClass == ValueClass::kNumber || column.valueClass == ValueClass::kBits)
    return IsDecimalText(form) ? form : OtherLiteral(form);
  switch (column.valueClass) {
    case ValueClass::kReal: return RealLiteral(form);
    case ValueClass::kText:
      return fmt::format("CONVERT({} USING {}) COLLATE {}", HexLiteral(form), column.charset, column.collation);
    case ValueClass::kBinary: return HexLiteral(form);
    default: return OtherLiteral(form);
  }
}

std::string ValueLiteral(const Column& column, const std::optional<std::string>& form) {
  if (!form) return "NULL";
  switch (column.valueClass) {
    case ValueClass::kNumber:
    case ValueClass::kBits: return IsDecimalText(*form) ? *form : OtherLiteral(*form);
    case ValueClass::kReal: return RealLiteral(*form);
    case ValueClass::kText: return TextLiteral(column, *form);
    case ValueClass::kBinary: return HexLiteral(*form);
    default: return OtherLiteral(*form);
  }
}

namespace {

std::vector<binlog_sync::KeyColumn> RangeKey(const TableShape& shape) {
  std::vector<binlog_sync::KeyColumn> key;
  for (size_t i : shape.key) key.push_back({shape.columns[i].name, shape.columns[i].ordinal});
  return key;
}

std::string Beyond(const TableShape& shape, const KeyValue& key, binlog_sync::KeyBound bound) {
  return binlog_sync::KeyBeyond(RangeKey(shape), bound, [&](size_t j) {
           return KeyLiteral(shape.columns[shape.key[j]], key[j]);
         }).text;
}

}  // namespace

std::string KeyRangePredicate(const TableShape& shape, const std::optional<KeyValue>& lower,
                              const std::optional<KeyValue>& upper) {
  std::vector<std::string> parts;
  if (lower) parts.push_back(Beyond(shape, *lower, binlog_sync::KeyBound::kAfter));
  if (upper) parts.push_back(Beyond(shape, *upper, binlog_sync::KeyBound::kUpTo));
  return Join(parts.size(), " AND ", [&](size_t i) { return parts[i]; });
}

std::string KeyEqualsPredicate(const TableShape& shape, const KeyValue& key) {
  return Join(shape.key.size(), " AND ", [&](size_t i) {
    const Column& c = shape.columns[shape.key[i]];
    return fmt::format("{} = {}", QuoteIdentifier(c.name), KeyLiteral(c, key[i]));
  });
}

std::string KeyOrder(const TableShape& shape) {
  return Join(shape.key.size(), ", ",
              [&](size_t i) { return QuoteIdentifier(shape.columns[shape.key[i]].name); });
}

std::string KeyColumns(const TableShape& shape) {
  return Join(shape.key.size(), ", ", [&](size_t i) { return KeyForm(shape.columns[shape.key[i]]); });
}

std::string FormColumns(const TableShape& shape) {
  return Join(shape.columns.size(), ", ", [&](size_t i) { return SelectedForm(shape.columns[i]); });
}

}  // namespace verify
