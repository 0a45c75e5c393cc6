#include "binlog_sync/apply/row_values.h"

#include <algorithm>

#include "binlog_sync/common/sql_text.h"

namespace binlog_sync {

using binlog::ColumnDef;
using binlog::TextEncoding;

namespace {

// MYSQL_TYPE_STRING: CHAR and BINARY in a table map; the metadata's high
// byte holds the real type, which tells them from ENUM and SET.
constexpr uint8_t kTypeString = 254;

// BINARY(N): the length N to pad to, or 0 for any other column.
size_t FixedBinaryLength(const ColumnDef& column) {
  if (column.type != kTypeString || column.encoding != TextEncoding::kBinary) return 0;
  uint8_t realType = static_cast<uint8_t>((column.meta >> 8) | 0x30);
  if (realType != kTypeString) return 0;
  return (((column.meta >> 4) & 0x300) ^ 0x300) + (column.meta & 0xFF);
}

// INET6 and UUID travel like BINARY(16): their stored bytes, with trailing
// zero bytes dropped when the primary writes no row metadata. The server takes
// exactly 16 bytes of the binary character set as the stored form.
constexpr size_t kFixedBinaryTypeLength = 16;
bool IsFixedBinaryType(const std::string& dataType) { return dataType == "inet6" || dataType == "uuid"; }

TextEncoding EncodingOf(const std::string& charset, const std::string& dataType) {
  if (dataType == "binary" || dataType == "varbinary" || IsFixedBinaryType(dataType)) return TextEncoding::kBinary;
  if (charset.empty()) return TextEncoding::kUnknown;
  if (charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4") return TextEncoding::kUtf8;
  if (charset == "binary") return TextEncoding::kBinary;
  return TextEncoding::kOther;
}

bool NeedsFix(const ColumnDef& column, const RowValue& value) {
  switch (value.kind()) {
    case RowValue::Kind::kSigned:
      return column.isUnsigned.value_or(false);
    case RowValue::Kind::kBytes:
      return value.encoding() == TextEncoding::kUnknown && column.encoding != TextEncoding::kUnknown;
    case RowValue::Kind::kText:
      return (value.encoding() == TextEncoding::kUnknown && column.encoding != TextEncoding::kUnknown) ||
             value.str().size() < FixedBinaryLength(column);
    default:
      return false;
  }
}

void Fix(const ColumnDef& column, RowValue& value) {
  if (value.kind() == RowValue::Kind::kSigned) {
    if (column.isUnsigned.value_or(false)) value = value.asUnsignedOfWidth();
    return;
  }
  if (value.kind() != RowValue::Kind::kText && value.kind() != RowValue::Kind::kBytes) return;
  if (value.encoding() == TextEncoding::kUnknown) value.setEncoding(column.encoding);
  size_t length = FixedBinaryLength(column);
  if (value.str().size() < length) value.mutableStr().resize(length, '\0');
}

}  // namespace

ColumnDef ColumnFromCatalog(bool isUnsigned, const std::string& charset, const std::string& dataType,
                            int64_t octetLength) {
  ColumnDef column;
  if (isUnsigned) column.isUnsigned = true;
  const std::string type = AsciiLower(dataType);
  column.encoding = EncodingOf(AsciiLower(charset), type);
  if (IsFixedBinaryType(type)) octetLength = kFixedBinaryTypeLength;
  else if (type != "binary") octetLength = 0;
  if (octetLength > 0 && octetLength <= 255) {
    column.type = kTypeString;
    column.meta = static_cast<uint16_t>((kTypeString << 8) | octetLength);
  }
  return column;
}

const RowImage& FixRowValues(const binlog::TableMap& map, const RowImage& row, RowImage& scratch) {
  size_t n = std::min(row.size(), map.columns.size());
  size_t first = 0;
  while (first < n && !NeedsFix(map.columns[first], row[first])) ++first;
  if (first == n) return row;
  scratch = row;
  for (size_t i = first; i < n; ++i) Fix(map.columns[i], scratch[i]);
  return scratch;
}

}  // namespace binlog_sync
