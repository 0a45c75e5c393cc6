/*
 * Decodes single column values of binlog rows from a byte reader into a RowValue. The column's
 * type picks the decoding, and its metadata, joined beforehand from raw bytes into one 16-bit
 * number, supplies widths, precision or fraction digits. The reader moves on as values are read,
 * so columns have to be decoded in the order they were written. Decimals and temporal values
 * become text through a small fixed buffer, and a short event or metadata out of range comes back
 * as an error.
 */
#include "platform/binlogclient/row_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace binlog::detail {

using platform::Error;
using platform::Ok;
using platform::Status;

// The number of metadata bytes a column of this type has. A wrong answer for one type would shift
// the metadata of the columns after it, so types without metadata must give 0.
int MetadataSize(uint8_t type) {
  switch (type) {
    case kTypeFloat:
    case kTypeDouble:
    case kTypeTinyBlob:
    case kTypeMediumBlob:
    case kTypeLongBlob:
    case kTypeBlob:
    case kTypeGeometry:
    case kTypeJson:
    case kTypeTime2:
    case kTypeDatetime2:
    case kTypeTimestamp2:
      return 1;
    case kTypeVarchar:
    case kTypeVarString:
    case kTypeNewDecimal:
    case kTypeBit:
    case kTypeString:
    case kTypeEnum:
    case kTypeSet:
      return 2;
    default:
      return 0;
  }
}

// Joins the metadata bytes in the order each type uses. VARCHAR is little-endian: 0x2c, 0x01 gives
// 300. DECIMAL puts the precision first: 10, 2 gives 0x0a02. Types with a single metadata byte
// take b0 and ignore b1.
uint16_t MetadataValue(uint8_t type, uint8_t b0, uint8_t b1) {
  switch (type) {
    case kTypeVarchar:
    case kTypeVarString:
      return static_cast<uint16_t>(b0 | (b1 << 8));  // maximum length in bytes
    case kTypeBit:
      return static_cast<uint16_t>((b1 << 8) | b0);  // whole bytes << 8 | extra bits
    case kTypeNewDecimal:                             // precision << 8 | scale
    case kTypeString:                                 // real type << 8 | length
    case kTypeEnum:
    case kTypeSet:
      return static_cast<uint16_t>((b0 << 8) | b1);
    default:
      return b0;
  }
}

namespace {

struct StringMeta {
  uint8_t realType;
  uint32_t maxLength;
};

// CHAR columns longer than 255 bytes keep two more length bits in the type
// byte, flipped so that the plain types read unchanged.
StringMeta DecodeStringMeta(uint16_t meta) {
  uint8_t b0 = meta >> 8;
  uint8_t b1 = meta & 0xff;
  // Both bits set means a plain type byte. For a CHAR of 300 bytes the metadata is 0xee2c: 0xee
  // has 0x20 in these bits, flipped to 0x10 and shifted to 0x100, which with 0x2c makes 300, and
  // 0xee | 0x30 restores the type 0xfe.
  if ((b0 & 0x30) != 0x30) {
    return {static_cast<uint8_t>(b0 | 0x30), static_cast<uint32_t>(b1 | (((b0 & 0x30) ^ 0x30) << 4))};
  }
  return {b0, b1};
}

}  // namespace

// ENUM and SET columns can arrive as kTypeString with their own type in the high metadata byte, so
// the type code alone does not tell them from CHAR.
uint8_t RealType(uint8_t type, uint16_t meta) {
  if (type == kTypeString) return DecodeStringMeta(meta).realType;
  return type;
}

bool IsNumericType(uint8_t t) {
  switch (t) {
    case kTypeTiny:
    case kTypeShort:
    case kTypeInt24:
    case kTypeLong:
    case kTypeLongLong:
    case kTypeNewDecimal:
    case kTypeDecimal:
    case kTypeFloat:
    case kTypeDouble:
    case kTypeYear:  // MariaDB lists YEAR among them
      return true;
    default:
      return false;
  }
}

// An ENUM or SET still carried as kTypeString matches here too; pass the result of RealType to
// keep them apart.
bool IsCharacterType(uint8_t t) {
  switch (t) {
    case kTypeString:
    case kTypeVarString:
    case kTypeVarchar:
    case kTypeTinyBlob:
    case kTypeMediumBlob:
    case kTypeLongBlob:
    case kTypeBlob:
    case kTypeGeometry:  // stored as a BLOB, so the primary lists it too
      return true;
    default:
      return false;
  }
}

bool IsEnumOrSetType(uint8_t t) { return t == kTypeEnum || t == kTypeSet; }

// The name is for the type code alone, so an ENUM carried as kTypeString reads "CHAR". The older
// temporal formats are marked "(old)", and the newer ones take the plain SQL name.
std::string TypeName(uint8_t type) {
  switch (type) {
    case kTypeDecimal: return "DECIMAL(old)";
    case kTypeTiny: return "TINYINT";
    case kTypeShort: return "SMALLINT";
    case kTypeLong: return "INT";
    case kTypeFloat: return "FLOAT";
    case kTypeDouble: return "DOUBLE";
    case kTypeNull: return "NULL";
    case kTypeTimestamp: return "TIMESTAMP(old)";
    case kTypeLongLong: return "BIGINT";
    case kTypeInt24: return "MEDIUMINT";
    case kTypeDate: return "DATE";
    case kTypeTime: return "TIME(old)";
    case kTypeDatetime: return "DATETIME(old)";
    case kTypeYear: return "YEAR";
    case kTypeNewDate: return "NEWDATE";
    case kTypeVarchar: return "VARCHAR";
    case kTypeBit: return "BIT";
    case kTypeTimestamp2: return "TIMESTAMP";
    case kTypeDatetime2: return "DATETIME";
    case kTypeTime2: return "TIME";
    case kTypeJson: return "JSON";
    case kTypeNewDecimal: return "DECIMAL";
    case kTypeEnum: return "ENUM";
    case kTypeSet: return "SET";
    case kTypeTinyBlob: return "TINYBLOB";
    case kTypeMediumBlob: return "MEDIUMBLOB";
    case kTypeLongBlob: return "LONGBLOB";
    case kTypeBlob: return "BLOB";
    case kTypeVarString: return "VAR_STRING";
    case kTypeString: return "CHAR";
    case kTypeGeometry: return "GEOMETRY";
    default: return "type " + std::to_string(type);
  }
}

namespace {

Error Truncated() { return Error("value runs past the end of the event"); }

// The text of a DECIMAL or temporal value, built in place: one allocation
// for the value's own string at most. Writes past the end are dropped.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

class TextBuilder {
 public:
  void Char(char c) {
    if (n_ < sizeof buf_) buf_[n_++] = c;
  }
  void Chars(const char* s, size_t n) {
    // Clipping to the room left keeps n_ within the buffer, so this subtraction cannot wrap.
    n = std::min(n, sizeof buf_ - n_);
    std::memcpy(buf_ + n_, s, n);
    n_ += n;
  }
  // v in decimal, zero-padded to at least `digits` digits.
  void Padded(uint64_t v, int digits) {
    // The table holds the pairs 00 to 99, two characters each: 7 starts at offset 14 and gives
    // "07". Four digits are two pairs, so 2024 is "20" and "24".
    if (digits == 2 && v < 100) return Chars(kTwoDigits + 2 * v, 2);
    if (digits == 4 && v < 10000) {
      Chars(kTwoDigits + 2 * (v / 100), 2);
      return Chars(kTwoDigits + 2 * (v % 100), 2);
    }
    char tmp[24];
    int n = 0;
    // Digits come lowest first, so tmp is filled from its end. The loop runs once even for 0,
    // which still needs a digit, and 24 characters are enough for the 20 digits of the largest
    // value.
    do {
      tmp[sizeof tmp - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < digits && n < static_cast<int>(sizeof tmp)) tmp[sizeof tmp - 1 - n++] = '0';
    Chars(tmp + sizeof tmp - n, static_cast<size_t>(n));
  }
  // ".fff" with the column's `dec` fraction digits of the microseconds.
  void Fraction(uint64_t micros, unsigned dec) {
    if (dec == 0) return;
    char six[24];
    int n = 0;
    // The digits are collected lowest first and padded to six, then written from the top. 45000
    // microseconds is 045000, so three fraction digits give ".045"; digits beyond `dec` are cut,
    // not rounded.
    do {
      six[n++] = static_cast<char>('0' + micros % 10);
      micros /= 10;
    } while (micros != 0);
    while (n < 6) six[n++] = '0';
    Char('.');
    for (unsigned i = 0; i < dec; ++i) Char(six[n - 1 - i]);
  }
  void Date(uint64_t year, uint64_t month, uint64_t day) {
    Padded(year, 4);
    Char('-');
    Padded(month, 2);
    Char('-');
    Padded(day, 2);
  }
  void Clock(uint64_t hour, uint64_t minute, uint64_t second) {
    Padded(hour, 2);
    Char(':');
    Padded(minute, 2);
    Char(':');
    Padded(second, 2);
  }
  std::string_view view() const { return {buf_, n_}; }
  RowValue Utf8() const { return RowValue::Text(std::string(buf_, n_), TextEncoding::kUtf8); }

 private:
  char buf_[96];  // the longest DECIMAL has 65 digits, a sign and a point
  size_t n_ = 0;
};

// Bytes of the fraction part of TIME2, DATETIME2 and TIMESTAMP2.
size_t FractionBytes(unsigned dec) { return (dec + 1) / 2; }

// Integers are little-endian in `width` bytes. A column whose signedness is not known is read as
// signed.
Status DecodeInteger(ByteReader& in, const ColumnDef& c, size_t width, RowValue& out) {
  uint64_t v;
  if (!in.LE(width, v)) return Truncated();
  if (c.isUnsigned.value_or(false)) {
    out = RowValue::Unsigned(v, static_cast<uint8_t>(width));
    return Ok();
  }
  // Moves the value's sign bit up to bit 63, so that the arithmetic shift back copies it
  // downwards. For three bytes the shift is 40, and 0xffffff becomes -1; for eight bytes it is 0.
  const unsigned shift = 64 - 8 * static_cast<unsigned>(width);
  out = RowValue::Signed(static_cast<int64_t>(v << shift) >> shift, static_cast<uint8_t>(width));
  return Ok();
}

// A DECIMAL is stored as groups of nine digits in four bytes each, with the leftover digits of
// each part in a shorter group sized by kDigitBytes. Everything is big-endian, and the point is
// not stored but follows from the scale.
Status DecodeNewDecimal(ByteReader& in, uint16_t meta, RowValue& out) {
  static constexpr int kDigitBytes[10] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};
  static constexpr uint32_t kPow10[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                          1000000000};
  const int precision = meta >> 8;
  const int scale = meta & 0xff;
  // These limits also protect the steps below: at least one digit means buf[0] exists, and 65
  // digits at most keep the size within buf.
  if (precision < 1 || precision > 65 || scale > precision || scale > 38) {
    return Error("bad DECIMAL metadata (" + std::to_string(precision) + "," + std::to_string(scale) + ")");
  }
  const int intg = precision - scale;
  // DECIMAL(10,2) has 8 integer digits, too few for a full group, so they take 4 bytes, and the 2
  // fraction digits take 1. The value 1234567.89 is then 80 12 d6 87 59.
  const int intg0 = intg / 9, intg0x = intg % 9;
  const int frac0 = scale / 9, frac0x = scale % 9;
  const size_t size = intg0 * 4 + kDigitBytes[intg0x] + frac0 * 4 + kDigitBytes[frac0x];
  std::span<const uint8_t> raw;
  if (!in.Bytes(size, raw)) return Truncated();
  uint8_t buf[40];
  std::memcpy(buf, raw.data(), size);
  // The sign is the inverted top bit; a negative number has every byte inverted.
  const bool negative = (buf[0] & 0x80) == 0;
  // The sign has to be read before this flip, and the flip must come before the mask. For -1 in
  // DECIMAL(1,0) the byte 0x7e becomes 0xfe here, and the mask 0xff turns that into 1.
  buf[0] ^= 0x80;
  const uint8_t mask = negative ? 0xff : 0x00;
  size_t pos = 0;
  bool bad = false;
  // All digits, integer part first; each group has exactly its digits.
  TextBuilder digits;
  auto group = [&](int n) {
    const int bytes = kDigitBytes[n];
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(buf[pos++] ^ mask);
    // Four bytes can hold more than nine digits. Such a group would print too long and move the
    // split between integer and fraction, so the result is refused before the digits are cut up.
    if (v >= kPow10[n]) bad = true;
    digits.Padded(v, n);
  };
  // The short group comes first in the integer part but last in the fraction, so the full groups
  // lie next to the decimal point on both sides.
  if (intg0x > 0) group(intg0x);
  for (int i = 0; i < intg0; ++i) group(9);
  for (int i = 0; i < frac0; ++i) group(9);
  if (frac0x > 0) group(frac0x);
  if (bad) return Error("bad DECIMAL digits");
  const std::string_view all = digits.view();
  const std::string_view intDigits = all.substr(0, static_cast<size_t>(intg));
  const std::string_view fracDigits = all.substr(intDigits.size());
  const size_t firstNonZero = intDigits.find_first_not_of('0');
  // Zero never gets a minus sign. The integer part may also be empty, as in DECIMAL(2,2), and then
  // counts as having no non-zero digit, which gives "0.25".
  const bool zero = firstNonZero == std::string_view::npos && fracDigits.find_first_not_of('0') == std::string_view::npos;
  TextBuilder text;
  if (negative && !zero) text.Char('-');
  if (firstNonZero == std::string_view::npos) {
    text.Char('0');
  } else {
    text.Chars(intDigits.data() + firstNonZero, intDigits.size() - firstNonZero);
  }
  if (scale > 0) {
    text.Char('.');
    text.Chars(fracDigits.data(), fracDigits.size());
  }
  out = text.Utf8();
  return Ok();
}

// TIME2: 3 bytes of [sign][hours:10][minutes:6][seconds:6] offset by 2^23,
// then the fraction; negative values keep the fraction in reversed order.
Status DecodeTime2(ByteReader& in, unsigned dec, RowValue& out) {
  uint64_t raw;
  int64_t packed;
  if (dec > 6) return Error("bad TIME fraction digits " + std::to_string(dec));
  // With five or six digits the fraction takes three bytes, and all six bytes form one number
  // offset by 2^47, so a negative value needs no separate repair of its fraction.
  if (dec >= 5) {
    if (!in.BE(6, raw)) return Truncated();
    packed = static_cast<int64_t>(raw) - 0x800000000000LL;
  } else {
    if (!in.BE(3, raw)) return Truncated();
    int64_t intpart = static_cast<int64_t>(raw) - 0x800000;
    int64_t frac = 0;
    if (dec >= 1) {
      const size_t n = FractionBytes(dec);
      uint64_t f;
      if (!in.BE(n, f)) return Truncated();
      frac = static_cast<int64_t>(f);
      // A negative value's short fraction counts up from the next lower whole number. For
      // -00:00:00.5 with one digit, intpart is -1 and the byte is 206; this makes them 0 and -50,
      // and so -500000 microseconds.
      if (intpart < 0 && frac != 0) {
        intpart++;
        frac -= int64_t{1} << (8 * n);
      }
      frac *= (n == 1) ? 10000 : 100;
    }
    packed = intpart * (int64_t{1} << 24) + frac;
  }
  const bool negative = packed < 0;
  // The sign covers hours to microseconds as one number, so it is removed before the fields are
  // cut out. Masking a negative number would give wrong fields.
  const uint64_t magnitude = negative ? static_cast<uint64_t>(-packed) : static_cast<uint64_t>(packed);
  const uint64_t hms = magnitude >> 24;
  const uint64_t micros = magnitude & 0xffffff;
  TextBuilder s;
  if (negative) s.Char('-');
  // Hours can go beyond two digits, as TIME reaches 838; Clock pads to two but prints all three.
  s.Clock((hms >> 12) & 0x3ff, (hms >> 6) & 0x3f, hms & 0x3f);
  s.Fraction(micros, dec);
  out = s.Utf8();
  return Ok();
}

// DATETIME2: 5 bytes of [sign][year*13+month:17][day:5][hour:5][minute:6]
// [second:6] offset by 2^39, then the fraction.
Status DecodeDatetime2(ByteReader& in, unsigned dec, RowValue& out) {
  if (dec > 6) return Error("bad DATETIME fraction digits " + std::to_string(dec));
  uint64_t raw, frac = 0;
  if (!in.BE(5, raw)) return Truncated();
  if (dec > 0 && !in.BE(FractionBytes(dec), frac)) return Truncated();
  const size_t n = FractionBytes(dec);
  // The stored fraction counts hundredths in one byte, ten-thousandths in two and microseconds in
  // three. A single byte of 50 is therefore 500000 microseconds.
  const uint64_t micros = n == 0 ? 0 : n == 1 ? frac * 10000 : n == 2 ? frac * 100 : frac;
  const int64_t intpart = static_cast<int64_t>(raw) - 0x8000000000LL;
  const uint64_t v = intpart < 0 ? static_cast<uint64_t>(-intpart) : static_cast<uint64_t>(intpart);
  // The factor is 13 because month 0 is allowed in partly zero dates. March 2024 is 2024 * 13 + 3
  // = 26315, which divides back into 2024 and 3.
  const uint64_t ym = (v >> 22) & 0x1ffff;
  TextBuilder s;
  s.Date(ym / 13, ym % 13, (v >> 17) & 0x1f);
  s.Char(' ');
  s.Clock((v >> 12) & 0x1f, (v >> 6) & 0x3f, v & 0x3f);
  s.Fraction(micros, dec);
  out = s.Utf8();
  return Ok();
}

// Seconds since 1970-01-01 00:00:00 UTC as UTC text.
void AppendUtc(TextBuilder& s, uint64_t seconds) {
  // Days to civil date in the proleptic Gregorian calendar.
  const int64_t z = static_cast<int64_t>(seconds / 86400) + 719468;
  // The day count starts at 0000-03-01 and is split into eras of 400 years, each 146097 days long.
  // Years that begin in March put the leap day last, so the month lengths follow one formula. Day
  // 0 of the epoch gives era 4, year 369 of it and day 306, which is 1 January 1970.
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; these belong to the next
  // calendar year, hence the extra 1 below.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const uint64_t sod = seconds % 86400;
  s.Date(static_cast<uint64_t>(year), static_cast<uint64_t>(month), static_cast<uint64_t>(day));
  s.Char(' ');
  s.Clock(sod / 3600, sod / 60 % 60, sod % 60);
}

// Only the value whose seconds and fraction are both zero is the zero
// TIMESTAMP; 1970-01-01 00:00:00.000001 UTC is a real instant.
void AppendTimestamp(TextBuilder& s, uint64_t seconds, uint64_t micros) {
  if (seconds == 0 && micros == 0) s.Chars("0000-00-00 00:00:00", 19);
  else AppendUtc(s, seconds);
}

// Unlike the old TIMESTAMP, the seconds are big-endian here and a fraction may follow. Both must
// be read before any text is written, because the zero check needs them together.
Status DecodeTimestamp2(ByteReader& in, unsigned dec, RowValue& out) {
  if (dec > 6) return Error("bad TIMESTAMP fraction digits " + std::to_string(dec));
  uint64_t seconds, frac = 0;
  if (!in.BE(4, seconds)) return Truncated();
  const size_t n = FractionBytes(dec);
  if (n > 0 && !in.BE(n, frac)) return Truncated();
  const uint64_t micros = n == 0 ? 0 : n == 1 ? frac * 10000 : n == 2 ? frac * 100 : frac;
  TextBuilder s;
  AppendTimestamp(s, seconds, micros);
  s.Fraction(micros, dec);
  out = s.Utf8();
  return Ok();
}

// The prefix is a little-endian count of bytes, not characters. Its width comes from the column,
// never from the value.
Status DecodeLengthPrefixed(ByteReader& in, size_t prefixBytes, std::string& out) {
  uint64_t len;
  if (!in.LE(prefixBytes, len)) return Truncated();
  if (!in.String(len, out)) return Truncated();
  return Ok();
}

// Goes by the real type in the metadata rather than c.type. The low byte is a length for CHAR, but
// for ENUM and SET it is the width of the stored number.
Status DecodeString(ByteReader& in, const ColumnDef& c, RowValue& out) {
  const StringMeta m = DecodeStringMeta(c.meta);
  uint64_t v;
  switch (m.realType) {
    case kTypeEnum: {
      const size_t width = m.maxLength;
      // The value is the member's index, not its label, and an ENUM's member count fits in two
      // bytes. A SET is a bitmap of up to 64 members, hence up to eight bytes below.
      if (width != 1 && width != 2) return Error("bad ENUM width " + std::to_string(width));
      if (!in.LE(width, v)) return Truncated();
      out = RowValue::Unsigned(v, static_cast<uint8_t>(width));
      out.markBareNumber();
      return Ok();
    }
    case kTypeSet: {
      const size_t width = m.maxLength;
      if (width < 1 || width > 8) return Error("bad SET width " + std::to_string(width));
      if (!in.LE(width, v)) return Truncated();
      out = RowValue::Unsigned(v, static_cast<uint8_t>(width));
      out.markBareNumber();
      return Ok();
    }
    case kTypeString: {
      std::string s;
      // The prefix grows with the column's maximum in bytes: a CHAR(100) in utf8mb4 can take 400,
      // so even a short value there has two length bytes.
      if (auto st = DecodeLengthPrefixed(in, m.maxLength > 255 ? 2 : 1, s)) return st;
      // The binlog drops the trailing zero bytes of BINARY(N).
      if (c.encoding == TextEncoding::kBinary && s.size() < m.maxLength) s.resize(m.maxLength, '\0');
      out = RowValue::Text(std::move(s), c.encoding);
      return Ok();
    }
    default:
      return Error("bad CHAR metadata 0x" + fmt::format("{:04x}", c.meta));
  }
}

Status DecodeBlob(ByteReader& in, const ColumnDef& c, RowValue& out) {
  // The metadata of a BLOB is the number of bytes in its length prefix, not a maximum length.
  size_t prefix = c.meta;
  if (prefix == 0) {  // the sized BLOB types may come without metadata
    prefix = c.type == kTypeTinyBlob ? 1 : c.type == kTypeMediumBlob ? 3 : c.type == kTypeLongBlob ? 4 : 2;
  }
  if (prefix > 4) return Error("bad BLOB length size " + std::to_string(prefix));
  std::string s;
  if (auto st = DecodeLengthPrefixed(in, prefix, s)) return st;
  out = RowValue::Bytes(std::move(s));
  // A TEXT column of a non-UTF-8 character set must reach the secondary byte for byte.
  out.setEncoding(c.encoding);
  return Ok();
}

}  // namespace

// Reads one value and leaves the reader just after it. An unknown type has to be an error, since
// its size is unknown and the following columns could not be found.
Status DecodeValue(ByteReader& in, const ColumnDef& c, RowValue& out) {
  uint64_t v;
  switch (c.type) {
    case kTypeTiny:
      return DecodeInteger(in, c, 1, out);
    case kTypeShort:
      return DecodeInteger(in, c, 2, out);
    case kTypeInt24:
      return DecodeInteger(in, c, 3, out);
    case kTypeLong:
      return DecodeInteger(in, c, 4, out);
    case kTypeLongLong:
      return DecodeInteger(in, c, 8, out);
    case kTypeFloat: {
      uint32_t bits;
      if (!in.LEInt(bits)) return Truncated();
      float f;
      // The stored bytes are the IEEE bit pattern; copying them keeps the exact value where a cast
      // would convert the integer.
      std::memcpy(&f, &bits, sizeof f);
      out = RowValue::Float(f);
      return Ok();
    }
    case kTypeDouble: {
      if (!in.LE(8, v)) return Truncated();
      double d;
      std::memcpy(&d, &v, sizeof d);
      out = RowValue::Double(d);
      return Ok();
    }
    case kTypeNull:
      out = RowValue::Null();
      return Ok();
    case kTypeNewDecimal:
      return DecodeNewDecimal(in, c.meta, out);
    case kTypeYear:
      if (!in.LE(1, v)) return Truncated();
      // The byte counts from 1900, so 124 is 2024. Byte 0 stands for the year 0000 and must not
      // turn into 1900.
      out = RowValue::Signed(v == 0 ? 0 : 1900 + static_cast<int64_t>(v), 8);
      out.markBareNumber();
      return Ok();
    case kTypeBit: {
      const unsigned bytes = c.meta >> 8, extraBits = c.meta & 0xff;
      const unsigned nbits = bytes * 8 + extraBits;
      // BIT(10) has metadata 0x0102, one whole byte and two extra bits, and is read from two
      // bytes. The limit of 64 bits keeps the read within v.
      if (extraBits > 7 || nbits == 0 || nbits > 64) return Error("bad BIT metadata " + std::to_string(c.meta));
      if (!in.BE(bytes + (extraBits ? 1 : 0), v)) return Truncated();
      out = RowValue::Bits(v, static_cast<uint8_t>(nbits));
      return Ok();
    }
    case kTypeDate:
    case kTypeNewDate: {
      if (!in.LE(3, v)) return Truncated();
      TextBuilder s;
      // The day takes the low 5 bits, the month the next 4 and the year the rest: 2024-03-05 is
      // 2024 * 512 + 3 * 32 + 5 = 1036389.
      s.Date(v >> 9, (v >> 5) & 0xf, v & 0x1f);
      out = s.Utf8();
      return Ok();
    }
    case kTypeTime: {  // HHMMSS as a signed decimal number
      if (!in.LE(3, v)) return Truncated();
      // Extends the sign of the 24-bit number. A stored -10203 splits by its decimal digits into
      // 1, 2 and 3 and gives "-01:02:03".
      int64_t t = static_cast<int64_t>(v << 40) >> 40;
      TextBuilder s;
      if (t < 0) s.Char('-');
      const uint64_t m = static_cast<uint64_t>(t < 0 ? -t : t);
      s.Clock(m / 10000, m / 100 % 100, m % 100);
      out = s.Utf8();
      return Ok();
    }
    case kTypeDatetime: {  // YYYYMMDDhhmmss as a decimal number
      if (!in.LE(8, v)) return Truncated();
      // 20240305143007 splits into the date 20240305 and the time 143007, which are then cut by
      // decimal digits.
      const uint64_t date = v / 1000000, time = v % 1000000;
      TextBuilder s;
      s.Date(date / 10000, date / 100 % 100, date % 100);
      s.Char(' ');
      s.Clock(time / 10000, time / 100 % 100, time % 100);
      out = s.Utf8();
      return Ok();
    }
    case kTypeTimestamp: {
      if (!in.LE(4, v)) return Truncated();
      TextBuilder s;
      // This format has no fraction, so zero seconds alone make the zero TIMESTAMP.
      AppendTimestamp(s, v, 0);
      out = s.Utf8();
      return Ok();
    }
    case kTypeTime2:
      // For this type and the two after it the metadata is the number of fraction digits, which
      // each decoder checks against 6.
      return DecodeTime2(in, c.meta, out);
    case kTypeDatetime2:
      return DecodeDatetime2(in, c.meta, out);
    case kTypeTimestamp2:
      return DecodeTimestamp2(in, c.meta, out);
    case kTypeVarchar:
    case kTypeVarString: {
      std::string s;
      // A three-byte value in a VARCHAR of up to 300 bytes still has a two-byte prefix, as the
      // column's maximum decides.
      if (auto st = DecodeLengthPrefixed(in, c.meta > 255 ? 2 : 1, s)) return st;
      out = RowValue::Text(std::move(s), c.encoding);
      return Ok();
    }
    case kTypeString:
    case kTypeEnum:
    case kTypeSet:
      return DecodeString(in, c, out);
    case kTypeTinyBlob:
    case kTypeMediumBlob:
    case kTypeLongBlob:
    case kTypeBlob:
    case kTypeGeometry:
    case kTypeJson:
      return DecodeBlob(in, c, out);
    default:
      return Error("unknown column type " + std::to_string(c.type));
  }
}

}  // namespace binlog::detail

namespace binlog {

bool ValuesReadAsText(const ColumnDef& column) {
  using namespace detail;
  // The real type keeps an ENUM or SET carried as kTypeString from passing as CHAR. Those two give
  // false, as do YEAR, BIT, JSON and GEOMETRY.
  switch (RealType(column.type, column.meta)) {
    case kTypeTiny: case kTypeShort: case kTypeInt24: case kTypeLong: case kTypeLongLong:
    case kTypeFloat: case kTypeDouble: case kTypeNewDecimal:
    case kTypeDate: case kTypeNewDate: case kTypeTime: case kTypeTime2: case kTypeDatetime: case kTypeDatetime2:
    case kTypeTimestamp: case kTypeTimestamp2:
    case kTypeVarchar: case kTypeVarString: case kTypeString:
    case kTypeTinyBlob: case kTypeMediumBlob: case kTypeLongBlob: case kTypeBlob:
      return true;
    default:
      return false;
  }
}

}  // namespace binlog
