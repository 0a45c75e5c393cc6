#pragma once
// Column types of the table map and the decoding of one stored column value.

#include <cstdint>

#include "platform/binlogclient/byte_reader.h"
#include "platform/binlogclient/events.h"
#include "platform/binlogclient/row_value.h"
#include "platform/common/error.h"

namespace binlog::detail {

// MYSQL_TYPE_* codes as they appear in table maps.
enum ColumnType : uint8_t {
  kTypeDecimal = 0,
  kTypeTiny = 1,
  kTypeShort = 2,
  kTypeLong = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeNull = 6,
  kTypeTimestamp = 7,
  kTypeLongLong = 8,
  kTypeInt24 = 9,
  kTypeDate = 10,
  kTypeTime = 11,
  kTypeDatetime = 12,
  kTypeYear = 13,
  kTypeNewDate = 14,
  kTypeVarchar = 15,
  kTypeBit = 16,
  kTypeTimestamp2 = 17,
  kTypeDatetime2 = 18,
  kTypeTime2 = 19,
  kTypeJson = 245,
  kTypeNewDecimal = 246,
  kTypeEnum = 247,
  kTypeSet = 248,
  kTypeTinyBlob = 249,
  kTypeMediumBlob = 250,
  kTypeLongBlob = 251,
  kTypeBlob = 252,
  kTypeVarString = 253,
  kTypeString = 254,
  kTypeGeometry = 255,
};

// Bytes of metadata a column of this type has in the table map.
int MetadataSize(uint8_t type);
// The column's metadata as ColumnDef::meta holds it, from its table-map bytes.
uint16_t MetadataValue(uint8_t type, uint8_t b0, uint8_t b1);
// The real type of a column: STRING columns carry CHAR, ENUM or SET in meta.
uint8_t RealType(uint8_t type, uint16_t meta);
// Columns that the signedness bitmap covers.
bool IsNumericType(uint8_t realType);
// Columns that the character set fields cover (ENUM and SET have their own).
bool IsCharacterType(uint8_t realType);
bool IsEnumOrSetType(uint8_t realType);
// A short name of the type for error texts ("VARCHAR", "type 99").
std::string TypeName(uint8_t type);

// Reads one non-null value of the column at the reader. The error text says
// what went wrong with the value, without naming the column.
platform::Status DecodeValue(ByteReader& in, const ColumnDef& column, RowValue& out);

}  // namespace binlog::detail
