#pragma once
// One column value of a row image. Numbers are held inline; only text and
// byte strings own memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace binlog {

// What the decoder gives per column type:
//   TINYINT..BIGINT: kSigned (sign-extended) at widths 1, 2, 3, 4, 8, or
//     kUnsigned when the table map marks the column UNSIGNED;
//   YEAR: kSigned width 8, 1900 + the stored byte, 0 for the zero year;
//   FLOAT, DOUBLE: kFloat, kDouble;  BIT(n): kBits;
//   ENUM, SET: kUnsigned (index, bit set) at their packed width;
//   DECIMAL: kText kUtf8 as the server prints it ("0.50", "-0.0000000001");
//   DATE, TIME, DATETIME: kText kUtf8 with the column's fraction digits;
//   TIMESTAMP: kText kUtf8 in UTC; zero values as the zero literals;
//   CHAR, VARCHAR, BINARY, VARBINARY: kText in the column's encoding
//     (BINARY(N) padded back to N bytes when the table map says binary);
//   BLOB and TEXT types, JSON, GEOMETRY: kBytes.

// What is known of the bytes of a text value.
enum class TextEncoding : uint8_t {
  kUnknown,  // the table map did not say
  kUtf8,     // utf8mb3 or utf8mb4
  kBinary,   // the binary character set (BINARY, VARBINARY)
  kOther,    // any other character set (latin1 above all)
};

class RowValue {
 public:
  enum class Kind : uint8_t {
    kNull,
    kSigned,    // integer; width() gives its size in bytes (1, 2, 3, 4, 8)
    kUnsigned,  // integer of a column known to be UNSIGNED; width() as above
    kFloat,
    kDouble,
    kText,   // character data and the text forms of DECIMAL and temporal types
    kBytes,  // BLOB and TEXT types, JSON, GEOMETRY
    kBits,   // BIT(n): the bits in bits(), n in bitCount()
  };

  RowValue() = default;
  static RowValue Null() { return RowValue(); }
  static RowValue Signed(int64_t v, uint8_t width = 8) {
    RowValue r(Kind::kSigned);
    r.num_.i = v;
    r.width_ = width;
    return r;
  }
  static RowValue Unsigned(uint64_t v, uint8_t width = 8) {
    RowValue r(Kind::kUnsigned);
    r.num_.u = v;
    r.width_ = width;
    return r;
  }
  static RowValue Float(float v) {
    RowValue r(Kind::kFloat);
    r.num_.f = v;
    return r;
  }
  static RowValue Double(double v) {
    RowValue r(Kind::kDouble);
    r.num_.d = v;
    return r;
  }
  static RowValue Text(std::string v, TextEncoding enc = TextEncoding::kUnknown) {
    RowValue r(Kind::kText);
    r.str_ = std::move(v);
    r.encoding_ = enc;
    return r;
  }
  static RowValue Bytes(std::string v) {
    RowValue r(Kind::kBytes);
    r.str_ = std::move(v);
    return r;
  }
  static RowValue Bits(uint64_t bits, uint8_t bitCount) {
    RowValue r(Kind::kBits);
    r.num_.u = bits;
    r.width_ = bitCount;
    return r;
  }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  int64_t asSigned() const { return num_.i; }
  uint64_t asUnsigned() const { return num_.u; }
  float asFloat() const { return num_.f; }
  double asDouble() const { return num_.d; }
  std::string_view str() const { return str_; }  // kText, kBytes
  std::string& mutableStr() { return str_; }
  uint8_t width() const { return width_; }     // kSigned, kUnsigned: bytes
  uint8_t bitCount() const { return width_; }  // kBits
  uint64_t bits() const { return num_.u; }
  TextEncoding encoding() const { return encoding_; }
  void setEncoding(TextEncoding e) { encoding_ = e; }
  // An integer that must reach SQL as a bare number: a YEAR, ENUM index or
  // SET bitmap, which the server reads differently when quoted (the text '0'
  // is the year 2000; the text '1' is the ENUM member named 1).
  bool bareNumber() const { return bareNumber_; }
  RowValue& markBareNumber() {
    bareNumber_ = true;
    return *this;
  }

  // A signed value of a column that turned out to be UNSIGNED: the same
  // stored bits read as unsigned at the value's width.
  RowValue asUnsignedOfWidth() const {
    if (kind_ != Kind::kSigned) return *this;
    uint64_t u = static_cast<uint64_t>(num_.i);
    if (width_ < 8) u &= (uint64_t{1} << (8 * width_)) - 1;
    RowValue r = Unsigned(u, width_);
    r.bareNumber_ = bareNumber_;
    return r;
  }

 private:
  explicit RowValue(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kNull;
  uint8_t width_ = 0;
  TextEncoding encoding_ = TextEncoding::kUnknown;
  bool bareNumber_ = false;
  union {
    int64_t i;
    uint64_t u;
    float f;
    double d;
  } num_{.i = 0};
  std::string str_;
};

}  // namespace binlog
