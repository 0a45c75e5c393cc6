/*
 * Pins the SQL that row images turn into, from single literals up to whole statements and LOAD
 * DATA lines, and then runs the same statements on a real server. A TableMap supplies column names
 * and types, and an optional TableShape says which columns are written and which ones find the
 * row. The literals are the common ground: TakeOutLongestLiterals() and AppendLoadDataLine() both
 * read back what the builder wrote, so a change to quoting or hex has to hold in all three. The
 * text tests need no server. The RoundTrip tests share one server and its tables, so each uses its
 * own rows or tables, or deletes what it inserted.
 */
#include "binlog_sync/apply/sqlbuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using binlog::TextEncoding;
using V = RowValue;
using namespace std::string_literals;

// Only names are filled in and the column definitions stay empty. That is enough for INSERT,
// UPDATE and DELETE texts; the LOAD DATA head also looks at types and needs TypedMap().
TableMap MapOf(std::vector<std::string> names) {
  TableMap m;
  m.columnNames = std::move(names);
  return m;
}

// Takes the value by copy and returns it, so that a value with another encoding can be written
// inline in a table of cases.
RowValue WithEncoding(RowValue v, TextEncoding e) {
  v.setEncoding(e);
  return v;
}

// ---------------------------------------------------------------- values

struct FormatCase {
  const char* name;
  RowValue value;
  // A std::string and not a C string, because an expected literal may hold a zero byte, as
  // 'a\nb\0c' does. The s suffix on such literals keeps the bytes after the zero.
  std::string expected;
};

// Numbers are quoted like text; only NULL, BIT values and values marked as bare numbers go without
// quotes. Text marked UTF-8 is quoted, with quotes and backslashes doubled, while newlines and
// zero bytes stay raw. Text of another or binary encoding becomes X'..' even when it is plain
// ASCII: "ab" gives X'6162'. With no encoding given the bytes decide: valid UTF-8 is quoted,
// anything else is hex, including the overlong C0 80. An empty string is '' in each encoding
// tried, never X''.
TEST(FormatValue, RendersEveryKind) {
  // Floating-point values use the fewest digits that read back as the same double, so 0.1 + 0.2
  // needs all of 0.30000000000000004. The exponent form starts at a million and below 0.0001:
  // 123456 and 0.0001 are written out, 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. An
  // exponent has at least two digits.
  const FormatCase cases[] = {
      {"null", V::Null(), "NULL"},
      {"signed negative", V::Signed(-7, 1), "'-7'"},
      {"signed zero", V::Signed(0), "'0'"},
      {"signed min", V::Signed(std::numeric_limits<int64_t>::min()), "'-9223372036854775808'"},
      {"unsigned max", V::Unsigned(std::numeric_limits<uint64_t>::max()), "'18446744073709551615'"},
      {"unsigned int max", V::Unsigned(4294967295u, 4), "'4294967295'"},
      {"bits unquoted", V::Bits(5, 3), "5"},
      {"year zero bare", V::Signed(0).markBareNumber(), "0"},
      {"enum index bare", V::Unsigned(1, 1).markBareNumber(), "1"},
      {"set bitmap bare", V::Unsigned(3, 1).markBareNumber(), "3"},
      {"bits 64 high bit", V::Bits(0x8000000000000001u, 64), "9223372036854775809"},
      {"double 1e6", V::Double(1000000), "'1e+06'"},
      {"double 123456", V::Double(123456), "'123456'"},
      {"double 100000", V::Double(100000), "'100000'"},
      {"double 0.0001", V::Double(0.0001), "'0.0001'"},
      {"double 1e-05", V::Double(0.00001), "'1e-05'"},
      {"double 2.5", V::Double(2.5), "'2.5'"},
      {"double 3", V::Double(3), "'3'"},
      {"double 1234567.8", V::Double(1234567.8), "'1.2345678e+06'"},
      {"double negative", V::Double(-2.5), "'-2.5'"},
      {"double negative exponent", V::Double(-1.5e-7), "'-1.5e-07'"},
      {"double zero", V::Double(0), "'0'"},
      {"double negative zero keeps its sign", V::Double(-0.0), "'-0'"},
      {"double max", V::Double(std::numeric_limits<double>::max()), "'1.7976931348623157e+308'"},
      {"double lowest", V::Double(std::numeric_limits<double>::lowest()), "'-1.7976931348623157e+308'"},
      {"double min normal", V::Double(std::numeric_limits<double>::min()), "'2.2250738585072014e-308'"},
      {"double min subnormal", V::Double(std::numeric_limits<double>::denorm_min()), "'5e-324'"},
      {"double shortest", V::Double(0.1 + 0.2), "'0.30000000000000004'"},
      {"double 3-digit exponent", V::Double(1e300), "'1e+300'"},
      {"double small", V::Double(1.25e-100), "'1.25e-100'"},
      {"double fraction digits", V::Double(123.456), "'123.456'"},
      // A FLOAT by the shortest digits of its exact value as a double.
      {"float 0.1", V::Float(0.1f), "'0.10000000149011612'"},
      {"float fraction", V::Float(1.4666667f), "'1.4666666984558105'"},
      {"float exponent", V::Float(16777215.0f), "'1.6777215e+07'"},
      {"float negative", V::Float(-3.25f), "'-3.25'"},
      {"float max", V::Float(std::numeric_limits<float>::max()), "'3.4028234663852886e+38'"},
      {"float lowest", V::Float(std::numeric_limits<float>::lowest()), "'-3.4028234663852886e+38'"},
      {"float min normal", V::Float(std::numeric_limits<float>::min()), "'1.1754943508222875e-38'"},
      {"float negative min normal", V::Float(-std::numeric_limits<float>::min()), "'-1.1754943508222875e-38'"},
      {"float min subnormal", V::Float(std::numeric_limits<float>::denorm_min()), "'1.401298464324817e-45'"},
      {"float negative zero", V::Float(-0.0f), "'-0'"},
      {"text plain", V::Text("abc"), "'abc'"},
      {"text quote and backslash", V::Text("it's a \\ test"), "'it''s a \\\\ test'"},
      {"text newline and zero byte", V::Text("a\nb\0c"s, TextEncoding::kUtf8), "'a\nb\0c'"s},
      {"text utf8", V::Text("caf\xC3\xA9", TextEncoding::kUtf8), "'caf\xC3\xA9'"},
      {"text latin1 as hex", V::Text("caf\xE9", TextEncoding::kOther), "X'636166E9'"},
      {"text ascii of latin1 column as hex", V::Text("ab", TextEncoding::kOther), "X'6162'"},
      {"text binary as hex", V::Text("\xFF\x00"s, TextEncoding::kBinary), "X'FF00'"},
      {"text invalid utf8 of unknown charset", V::Text("\xE9"), "X'E9'"},
      {"text empty latin1", V::Text("", TextEncoding::kOther), "''"},
      {"text empty binary", V::Text("", TextEncoding::kBinary), "''"},
      {"bytes invalid utf8", V::Bytes("\xFF\x00"s), "X'FF00'"},
      {"bytes overlong as hex", V::Bytes("\xC0\x80"), "X'C080'"},
      {"bytes empty", V::Bytes(""), "''"},
      {"bytes quote", V::Bytes("{\"a\": \"b'c\"}"), "'{\"a\": \"b''c\"}'"},
      {"bytes hex digits upper case", V::Bytes("\xAB\xCD\xEF"), "X'ABCDEF'"},
      {"bytes of a latin1 column as hex", WithEncoding(V::Bytes("\xC3\xA9"), TextEncoding::kOther), "X'C3A9'"},
      {"bytes empty latin1", WithEncoding(V::Bytes(""), TextEncoding::kOther), "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatValue(c.value), c.expected) << c.name;
  }
}

// BuildUpdate() leaves out columns whose values are equal by these rules, so a wrong "equal" would
// lose a change, while a wrong "different" only sets a column to the value it has.
TEST(ValuesEqual, Rules) {
  struct Case {
    const char* name;
    RowValue a, b;
    bool equal;
  };
  // Across kinds the written text decides, not the bits: 5 in one byte equals 5 in eight and the
  // text "5", but -1 differs from the largest unsigned value although both have 64 set bits, and 0
  // differs from -0. Bytes equal only bytes, so "ab" as bytes and "ab" as text differ. NULL equals
  // only NULL, not 0 or an empty text.
  const Case cases[] = {
      {"both null", V::Null(), V::Null(), true},
      {"null and value", V::Null(), V::Signed(0), false},
      {"value and null", V::Text(""), V::Null(), false},
      {"same bytes", V::Bytes("ab"), V::Bytes("ab"), true},
      {"different bytes", V::Bytes("ab"), V::Bytes("ac"), false},
      {"bytes and text", V::Bytes("ab"), V::Text("ab"), false},
      {"text and bytes", V::Text("ab"), V::Bytes("ab"), false},
      {"text and integer", V::Text("5"), V::Signed(5), true},
      {"integer and text", V::Signed(5, 1), V::Text("5"), true},
      {"widths", V::Signed(5, 1), V::Signed(5, 8), true},
      {"signed and unsigned", V::Signed(7), V::Unsigned(7), true},
      {"bits and integer", V::Bits(5, 3), V::Signed(5), true},
      {"float and double", V::Float(2.5f), V::Double(2.5), true},
      {"zero and negative zero", V::Float(0.0f), V::Float(-0.0f), false},
      {"texts differ", V::Text("a"), V::Text("b"), false},
      {"integers differ", V::Signed(-1), V::Unsigned(std::numeric_limits<uint64_t>::max()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valuesEqual(c.a, c.b), c.equal) << c.name;
  }
}

// An index with no name, be it past the list, negative or without a map, falls back to col_ and
// the index, so a statement can still be formed. Backticks inside a name are doubled, which keeps
// the name from ending early: a`b``c has three of them and comes out with six between the outer
// pair.
TEST(ColumnNames, FromMapOrColForm) {
  SQLBuilder b;
  TableMap named = MapOf({"id", "na`me"});
  TableMap empty = MapOf({});
  EXPECT_EQ(b.getColumnName(&named, 0), "`id`");
  EXPECT_EQ(b.getColumnName(&named, 1), "`na``me`");
  EXPECT_EQ(b.getColumnName(&named, 2), "`col_2`");
  EXPECT_EQ(b.getColumnName(&empty, 0), "`col_0`");
  EXPECT_EQ(b.getColumnName(nullptr, 3), "`col_3`");
  EXPECT_EQ(b.getColumnName(&named, -1), "`col_-1`");
  EXPECT_EQ(QuoteIdentifier("a`b``c"), "`a``b````c`");
}

// ------------------------------------------------------------ statements

struct StatementCase {
  const char* name;
  // Filled while the table of cases is set up, so every builder call has already run when the loop
  // starts; the loop only compares texts.
  std::string built;
  std::string expected;
};

// With no shape given, the first column finds the row. An UPDATE sets only the columns that differ
// and takes the WHERE value from the before image, so a changed first column reads SET `id` = '6'
// WHERE `id` = '5'. When nothing differs, the first column is set to itself, since an UPDATE needs
// at least one assignment. A NULL in the first column gives `id` = NULL, which is true for no row.
TEST(Statements, Texts) {
  SQLBuilder b;
  TableMap idName = MapOf({"id", "name", "qty"});
  TableMap empty = MapOf({});
  // Names one column of three, so the names run out inside the row: `id` is followed by `col_1`
  // and `col_2`, numbered by position and not from zero again.
  TableMap shortMap = MapOf({"id"});
  TableMap ticked = MapOf({"i`d", "v"});
  const RowImage row = {V::Signed(5, 4), V::Text("it's"), V::Null()};

  const StatementCase cases[] = {
      {"insert", b.BuildInsert("s", "t", &idName, row),
       "INSERT INTO `s`.`t` (`id`, `name`, `qty`) VALUES ('5', 'it''s', NULL)"},
      {"insert empty name list", b.BuildInsert("s", "t", &empty, row),
       "INSERT INTO `s`.`t` (`col_0`, `col_1`, `col_2`) VALUES ('5', 'it''s', NULL)"},
      {"insert short name list", b.BuildInsert("s", "t", &shortMap, row),
       "INSERT INTO `s`.`t` (`id`, `col_1`, `col_2`) VALUES ('5', 'it''s', NULL)"},
      {"insert absent map", b.BuildInsert("s", "t", nullptr, row),
       "INSERT INTO `s`.`t` (`col_0`, `col_1`, `col_2`) VALUES ('5', 'it''s', NULL)"},
      {"insert backticks", b.BuildInsert("s`x", "t`y", &ticked, {V::Signed(1), V::Text("a\\b")}),
       "INSERT INTO `s``x`.`t``y` (`i``d`, `v`) VALUES ('1', 'a\\\\b')"},
      {"insert bytes", b.BuildInsert("s", "t", &idName, {V::Signed(1), V::Bytes("\xFF\x00"s), V::Bytes("")}),
       "INSERT INTO `s`.`t` (`id`, `name`, `qty`) VALUES ('1', X'FF00', '')"},
      {"insert empty image", b.BuildInsert("s", "t", &idName, {}), "INSERT INTO `s`.`t` VALUES ()"},

      {"update third column", b.BuildUpdate("s", "t", &idName, row, {V::Signed(5, 4), V::Text("it's"), V::Signed(9)}),
       "UPDATE `s`.`t` SET `qty` = '9' WHERE `id` = '5'"},
      {"update to null", b.BuildUpdate("s", "t", &idName, row, {V::Signed(5, 4), V::Null(), V::Null()}),
       "UPDATE `s`.`t` SET `name` = NULL WHERE `id` = '5'"},
      {"update first column", b.BuildUpdate("s", "t", &idName, row, {V::Signed(6, 4), V::Text("x"), V::Null()}),
       "UPDATE `s`.`t` SET `id` = '6', `name` = 'x' WHERE `id` = '5'"},
      {"update null key", b.BuildUpdate("s", "t", &idName, {V::Null(), V::Text("a")}, {V::Null(), V::Text("b")}),
       "UPDATE `s`.`t` SET `name` = 'b' WHERE `id` = NULL"},
      {"update no change", b.BuildUpdate("s", "t", &idName, row, row), "UPDATE `s`.`t` SET `id` = `id` WHERE `id` = '5'"},
      {"update no change col form", b.BuildUpdate("s", "t", nullptr, row, row),
       "UPDATE `s`.`t` SET `col_0` = `col_0` WHERE `col_0` = '5'"},
      {"update kinds differ, same text", b.BuildUpdate("s", "t", &idName, {V::Signed(1), V::Text("5")}, {V::Unsigned(1), V::Signed(5)}),
       "UPDATE `s`.`t` SET `id` = `id` WHERE `id` = '1'"},
      {"update bytes to text", b.BuildUpdate("s", "t", &idName, {V::Signed(1), V::Bytes("a")}, {V::Signed(1), V::Text("a")}),
       "UPDATE `s`.`t` SET `name` = 'a' WHERE `id` = '1'"},
      {"update backticks", b.BuildUpdate("s`x", "t`y", &ticked, {V::Signed(1), V::Signed(1)}, {V::Signed(1), V::Signed(2)}),
       "UPDATE `s``x`.`t``y` SET `v` = '2' WHERE `i``d` = '1'"},
      {"update empty before", b.BuildUpdate("s", "t", &idName, {}, row), "UPDATE `s`.`t` SET id = id"},
      {"update empty after", b.BuildUpdate("s", "t", &idName, row, {}), "UPDATE `s`.`t` SET id = id"},

      {"delete", b.BuildDelete("s", "t", &idName, row), "DELETE FROM `s`.`t` WHERE `id` = '5'"},
      {"delete null key", b.BuildDelete("s", "t", &idName, {V::Null(), V::Signed(1)}), "DELETE FROM `s`.`t` WHERE `id` = NULL"},
      {"delete col form", b.BuildDelete("s", "t", nullptr, {V::Text("k'")}), "DELETE FROM `s`.`t` WHERE `col_0` = 'k'''"},
      {"delete backticks", b.BuildDelete("s`x", "t`y", &ticked, {V::Signed(1)}), "DELETE FROM `s``x`.`t``y` WHERE `i``d` = '1'"},
      {"delete empty image", b.BuildDelete("s", "t", &idName, {}), "DELETE FROM `s`.`t` WHERE 1=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built, c.expected) << c.name;
  }
}

// ------------------------------------------------- literals taken out

TEST(TakeOutLongestLiterals, LongestFirstUntilTheTextFits) {
  using Arg = ParameterizedStatement::Argument;
  struct Case {
    const char* name;
    std::string statement;
    // The longest statement text allowed. Zero can't be reached, so it takes out every quoted or
    // hex literal.
    size_t maxText;
    std::string text;
    std::vector<Arg> arguments;
  };
  const std::string big(40, 'z');
  // The limit is inclusive: the INSERT with X'FF00FF00FF' has 69 characters, and swapping the 13
  // of that literal for one ? leaves exactly 57, so 'ab' may stay. The UPDATE starts at 124;
  // taking out the 40 z's leaves 83, still over 52, and taking out the hex literal as well leaves
  // 51, so '7' stays. Bare numbers and NULL are not taken out, whatever the limit.
  const Case cases[] = {
      {"fits as it is", "INSERT INTO `s`.`t` (`a`) VALUES ('1')", 100, "INSERT INTO `s`.`t` (`a`) VALUES ('1')", {}},
      {"only the longest", "INSERT INTO `s`.`t` (`a`, `b`, `c`) VALUES ('1', X'FF00FF00FF', 'ab')", 57,
       "INSERT INTO `s`.`t` (`a`, `b`, `c`) VALUES ('1', ?, 'ab')", {{"\xFF\x00\xFF\x00\xFF"s, true}}},
      {"as many as needed", "UPDATE `s`.`t` SET `b` = '" + big + "', `c` = X'" + std::string(30, 'F') + "' WHERE `a` = '7'", 52,
       "UPDATE `s`.`t` SET `b` = ?, `c` = ? WHERE `a` = '7'", {{big, false}, {std::string(15, '\xFF'), true}}},
      {"quotes and backslashes decoded", "DELETE FROM `s`.`t` WHERE `a` = 'it''s \\\\ x'", 0,
       "DELETE FROM `s`.`t` WHERE `a` = ?", {{"it's \\ x", false}}},
      // Quotes inside identifiers are no literals; a column named X is no hex prefix.
      {"identifiers passed over", "INSERT INTO `s`.`it's` (`X`, `a``'b`) VALUES ('', X'')", 0,
       "INSERT INTO `s`.`it's` (`X`, `a``'b`) VALUES (?, ?)", {{"", false}, {"", true}}},
      {"bare numbers stay", "INSERT INTO `s`.`t` (`b`, `y`) VALUES (5, 0)", 0,
       "INSERT INTO `s`.`t` (`b`, `y`) VALUES (5, 0)", {}},
      {"null stays", "UPDATE `s`.`t` SET `b` = NULL WHERE `a` = 'x'", 0, "UPDATE `s`.`t` SET `b` = NULL WHERE `a` = ?",
       {{"x", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterizedStatement got = TakeOutLongestLiterals(c.statement, c.maxText);
    EXPECT_EQ(got.text, c.text);
    ASSERT_EQ(got.arguments.size(), c.arguments.size());
    // Arguments are listed in the order of their placeholders, not in the order they were taken
    // out: '' comes before the longer X''. Binding by position depends on that.
    for (size_t i = 0; i < c.arguments.size(); ++i) {
      EXPECT_EQ(got.arguments[i].bytes, c.arguments[i].bytes) << i;
      // binary records whether the literal was written as X'..'. The bytes are decoded by then: 30
      // hex digits give 15 bytes, and a doubled quote or backslash gives one.
      EXPECT_EQ(got.arguments[i].binary, c.arguments[i].binary) << i;
    }
  }
}

// Reads back what formatValue() wrote for awkward values, so that escaping and its inverse can't
// drift apart: quotes next to backslashes, zero bytes, and hex for text that is not UTF-8.
TEST(TakeOutLongestLiterals, InvertsTheBuildersLiterals) {
  const RowValue values[] = {
      V::Text("plain"),
      V::Text("a'b\\c''\\\\'", TextEncoding::kUtf8),
      V::Text("\x00\xFF\x10'"s, TextEncoding::kBinary),
      V::Text("caf\xE9", TextEncoding::kOther),
      V::Bytes("\n\r\0 "s),
      V::Signed(-42),
      V::Double(-1.5e-7),
  };
  SQLBuilder b;
  TableMap map = MapOf({"k", "v"});
  for (const RowValue& v : values) {
    // A DELETE of a one-column row holds exactly one literal, the one in its WHERE, so the single
    // argument must be the value under test.
    std::string statement = b.BuildDelete("s", "t", &map, {v});
    ParameterizedStatement got = TakeOutLongestLiterals(statement, 0);
    ASSERT_EQ(got.arguments.size(), 1u) << statement;
    EXPECT_EQ(got.text, "DELETE FROM `s`.`t` WHERE `k` = ?");
    const bool hex = formatValue(v).starts_with("X'");
    EXPECT_EQ(got.arguments[0].binary, hex) << statement;
    // Text and bytes must come back as the original bytes. A number has no such bytes, so its
    // literal without the two quotes is expected: -42 for '-42' and -1.5e-07 for the double.
    // Numbers contain nothing that is escaped, so cutting off the quotes is enough.
    std::string expected = v.kind() == RowValue::Kind::kText || v.kind() == RowValue::Kind::kBytes
                               ? std::string(v.str())
                               : formatValue(v).substr(1, formatValue(v).size() - 2);
    EXPECT_EQ(got.arguments[0].bytes, expected) << statement;
  }
}

// Shapes as the handlers make them from the secondary's catalogue.
TableShape ShapeOf(std::vector<ColumnUse> columns, std::vector<uint32_t> key) {
  TableShape shape;
  shape.columns = std::move(columns);
  // The key is a list of column positions in the order in which the WHERE names them: {1, 0} gives
  // `a` first and then `id`. An empty list means that no key finds the row.
  shape.key = std::move(key);
  return shape;
}

// The first flag says whether the column may be written, the second whether an UPDATE sets it even
// when its value is unchanged, and the third whether it may be NULL. In a search without a key the
// third one picks the comparison: = for a plain column, <=> for a nullable one, since = NULL would
// find nothing.
constexpr ColumnUse kPlain{true, false, false};
constexpr ColumnUse kNullable{true, false, true};
// Not writable: such a column is missing from the INSERT's column list, from SET and from the
// WHERE of a search without a key.
constexpr ColumnUse kComputed{false, false, true};
// Set in every UPDATE, so that the server doesn't fill in a time of its own.
constexpr ColumnUse kStamped{true, true, true};

// Covers what a shape changes against the plain texts: the column that finds the row, the columns
// written, and the search by all columns when there is no key.
TEST(Statements, ShapedTexts) {
  SQLBuilder b;
  TableMap names = MapOf({"id", "a", "v", "ts"});
  const TableShape firstKey = ShapeOf({kPlain, kNullable, kNullable, kNullable}, {0});
  const TableShape secondKey = ShapeOf({kNullable, kPlain, kNullable, kNullable}, {1});
  const TableShape composite = ShapeOf({kPlain, kPlain, kNullable, kNullable}, {1, 0});
  const TableShape generated = ShapeOf({kPlain, kNullable, kComputed, kNullable}, {0});
  const TableShape stamped = ShapeOf({kPlain, kNullable, kNullable, kStamped}, {0});
  // Without a key the row is found by comparing its writable columns, and LIMIT 1 keeps the
  // statement to one row when several are identical.
  const TableShape noKey = ShapeOf({kPlain, kNullable, kComputed, kNullable}, {});
  // Describes one column only. Columns of a row past the end of the shape are treated as writable
  // and nullable, so a four-column row is found by `a`, `v` and `ts`. A one-column row has nothing
  // left to compare, and its WHERE becomes 1=0, which deletes nothing instead of any one row.
  const TableShape noKeyNoneWritten = ShapeOf({kComputed}, {});
  const RowImage row = {V::Signed(1, 4), V::Text("x"), V::Signed(2), V::Null()};
  const RowImage changedA = {V::Signed(1, 4), V::Text("y"), V::Signed(2), V::Null()};
  // Differs from row only in `v`. Where `v` is computed, the UPDATE has nothing it may set and
  // falls back to setting `id` to itself; with the composite key it sets `v` = '3'.
  const RowImage changedV = {V::Signed(1, 4), V::Text("x"), V::Signed(3), V::Null()};
  // A FLOAT is compared through a CAST to FLOAT, with the digits of its exact value: 1.1f is
  // written 1.100000023841858. The double next to it doesn't appear, because noKey has that column
  // as computed.
  const RowImage floats = {V::Signed(1, 4), V::Float(1.1f), V::Double(0.1), V::Null()};

  // The moved-row cleanup deletes under the old key only if a row with the new key exists: for a
  // change from 'x' to 'y' it removes 'x' when 'y' is there and otherwise leaves 'x' for the
  // UPDATE to move. With the composite key both conditions name all key columns, also the one that
  // did not change.
  const StatementCase cases[] = {
      // A single-column key in first position gives the plain shapes.
      {"insert first key", b.BuildInsert("s", "t", &names, row, &firstKey),
       b.BuildInsert("s", "t", &names, row)},
      {"update first key", b.BuildUpdate("s", "t", &names, row, changedA, &firstKey),
       b.BuildUpdate("s", "t", &names, row, changedA)},
      {"update first key no change", b.BuildUpdate("s", "t", &names, row, row, &firstKey),
       b.BuildUpdate("s", "t", &names, row, row)},
      {"delete first key", b.BuildDelete("s", "t", &names, row, &firstKey), b.BuildDelete("s", "t", &names, row)},

      {"update by second column", b.BuildUpdate("s", "t", &names, row, changedA, &secondKey),
       "UPDATE `s`.`t` SET `a` = 'y' WHERE `a` = 'x'"},
      {"update key change by second column", b.BuildUpdate("s", "t", &names, changedA, row, &secondKey),
       "UPDATE `s`.`t` SET `a` = 'x' WHERE `a` = 'y'"},
      {"no change by second column", b.BuildUpdate("s", "t", &names, row, row, &secondKey),
       "UPDATE `s`.`t` SET `a` = `a` WHERE `a` = 'x'"},
      {"delete by second column", b.BuildDelete("s", "t", &names, row, &secondKey),
       "DELETE FROM `s`.`t` WHERE `a` = 'x'"},
      {"delete composite in key order", b.BuildDelete("s", "t", &names, row, &composite),
       "DELETE FROM `s`.`t` WHERE `a` = 'x' AND `id` = '1'"},
      {"update composite", b.BuildUpdate("s", "t", &names, row, changedV, &composite),
       "UPDATE `s`.`t` SET `v` = '3' WHERE `a` = 'x' AND `id` = '1'"},
      // The replay window's cleanup of a row moved to another key; none when the key stays.
      {"moved row cleanup", b.BuildMovedRowCleanup("s", "t", &names, row, changedA, &secondKey),
       "DELETE FROM `s`.`t` WHERE `a` = 'x' AND EXISTS (SELECT 1 FROM `s`.`t` WHERE `a` = 'y')"},
      {"moved row cleanup, composite", b.BuildMovedRowCleanup("s", "t", &names, row, changedA, &composite),
       "DELETE FROM `s`.`t` WHERE `a` = 'x' AND `id` = '1' AND EXISTS (SELECT 1 FROM `s`.`t` WHERE `a` = 'y' AND "
       "`id` = '1')"},
      {"no cleanup when the key stays", b.BuildMovedRowCleanup("s", "t", &names, row, changedV, &composite), ""},
      {"no cleanup without a key", b.BuildMovedRowCleanup("s", "t", &names, row, changedA, &noKey), ""},

      {"insert leaves out computed", b.BuildInsert("s", "t", &names, row, &generated),
       "INSERT INTO `s`.`t` (`id`, `a`, `ts`) VALUES ('1', 'x', NULL)"},
      {"update leaves out computed", b.BuildUpdate("s", "t", &names, row, changedV, &generated),
       "UPDATE `s`.`t` SET `id` = `id` WHERE `id` = '1'"},
      {"insert nothing written", b.BuildInsert("s", "t", &names, {V::Signed(1)}, &noKeyNoneWritten),
       "INSERT INTO `s`.`t` VALUES ()"},

      {"update sets stamp unchanged", b.BuildUpdate("s", "t", &names, row, changedA, &stamped),
       "UPDATE `s`.`t` SET `a` = 'y', `ts` = NULL WHERE `id` = '1'"},
      {"no change still sets stamp", b.BuildUpdate("s", "t", &names, row, row, &stamped),
       "UPDATE `s`.`t` SET `ts` = NULL WHERE `id` = '1'"},

      {"update without key", b.BuildUpdate("s", "t", &names, row, changedA, &noKey),
       "UPDATE `s`.`t` SET `a` = 'y' WHERE `id` = '1' AND `a` <=> 'x' AND `ts` <=> NULL LIMIT 1"},
      {"delete without key", b.BuildDelete("s", "t", &names, row, &noKey),
       "DELETE FROM `s`.`t` WHERE `id` = '1' AND `a` <=> 'x' AND `ts` <=> NULL LIMIT 1"},
      {"delete without key, floats", b.BuildDelete("s", "t", &names, floats, &noKey),
       "DELETE FROM `s`.`t` WHERE `id` = '1' AND `a` <=> CAST('1.100000023841858' AS FLOAT) AND `ts` <=> NULL LIMIT 1"},
      {"delete without key, nothing comparable", b.BuildDelete("s", "t", &names, {V::Signed(1)}, &noKeyNoneWritten),
       "DELETE FROM `s`.`t` WHERE 1=0 LIMIT 1"},
      {"delete without key, columns past the shape", b.BuildDelete("s", "t", &names, row, &noKeyNoneWritten),
       "DELETE FROM `s`.`t` WHERE `a` <=> 'x' AND `v` <=> '2' AND `ts` <=> NULL LIMIT 1"},
      {"empty images keep their shapes", b.BuildDelete("s", "t", &names, {}, &noKey), "DELETE FROM `s`.`t` WHERE 1=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built, c.expected) << c.name;
  }
}

// ------------------------------------------------------------ LOAD DATA

// Table-map type codes.
constexpr uint8_t kLong = 3, kDouble = 5, kVarchar = 15, kBit = 16, kDatetime2 = 18, kNewDecimal = 246,
                  kBlob = 252, kString = 254, kGeometry = 255;
// Columns of type kString share one type code; the high byte of the meta tells them apart and the
// low byte holds the length. So 247 << 8 | 1 is 63233, and reading the type code alone would take
// the ENUM for a CHAR.
constexpr uint16_t kEnumMeta = 247 << 8 | 1, kCharMeta = 254 << 8 | 4;

// Fills names and definitions in step, so that an index means the same column in both lists.
TableMap TypedMap(std::vector<std::pair<std::string, binlog::ColumnDef>> columns) {
  TableMap m;
  for (auto& [name, def] : columns) {
    m.columnNames.push_back(name);
    m.columns.push_back(def);
  }
  return m;
}
binlog::ColumnDef Def(uint8_t type, uint16_t meta = 0) {
  binlog::ColumnDef d;
  d.type = type;
  d.meta = meta;
  return d;
}

// One column that can't go through a text file rules out the whole table, and an empty head is how
// the builder says so. BIT, ENUM and YEAR values are written as bare numbers in an INSERT, where
// the server takes them as numbers; in a file they would be read as text.
TEST(LoadData, OnlyTablesWhoseWrittenValuesReadAsText) {
  SQLBuilder b;
  const TableMap plain = TypedMap({{"id", Def(kLong)}, {"v", Def(kVarchar, 40)}, {"c", Def(kString, kCharMeta)}});
  // The file mixes latin1, UTF-8 and binary columns, so it is declared binary and the server takes
  // the bytes as they are. The first map gives the names, the second the types, and the number is
  // how many columns a row has.
  EXPECT_EQ(b.BuildLoadDataHead("s", "t", &plain, plain, 3),
            "LOAD DATA LOCAL INFILE 'page' INTO TABLE `s`.`t` CHARACTER SET binary FIELDS TERMINATED BY '\\t' "
            "ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`id`, `v`, `c`)");
  struct Case {
    const char* name;
    uint8_t type;
    uint16_t meta;
    bool loads;
  };
  const Case cases[] = {
      {"double", kDouble, 8, true},         {"decimal", kNewDecimal, 10 << 8 | 2, true},
      {"datetime", kDatetime2, 6, true},    {"blob", kBlob, 2, true},
      {"bit", kBit, 1 << 8, false},         {"enum", kString, kEnumMeta, false},
      {"geometry", kGeometry, 4, false},    {"year", 13, 0, false},
  };
  for (const Case& c : cases) {
    const TableMap map = TypedMap({{"id", Def(kLong)}, {"x", Def(c.type, c.meta)}});
    EXPECT_EQ(!b.BuildLoadDataHead("s", "t", &map, map, 2).empty(), c.loads) << c.name;
    // The secondary computes a column it does not write.
    const TableShape computed{{kPlain, kComputed}, {0}};
    // A column that isn't written drops out of the list, and its type no longer matters: with x
    // computed, even the BIT and geometry tables load, with `id` alone.
    EXPECT_EQ(b.BuildLoadDataHead("s", "t", &map, map, 2, &computed),
              "LOAD DATA LOCAL INFILE 'page' INTO TABLE `s`.`t` CHARACTER SET binary FIELDS TERMINATED BY '\\t' "
              "ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`id`)")
        << c.name;
  }
  // With no column to write there is no list to load into, so the head is empty and the caller has
  // to use another way.
  const TableShape noneWritten{{kComputed, kComputed}, {}};
  EXPECT_EQ(b.BuildLoadDataHead("s", "t", &plain, plain, 2, &noneWritten), "");
  // Without row metadata the names come from the catalogue, whose map says
  // nothing of types: they are the binlog's own map's.
  TableMap catalogued = MapOf({"a", "b", "c"});
  // Gives the map three definitions with their default type, so that the count fits the names but
  // nothing is known about the types. Used for names with plain's types it loads; used for the
  // types as well, it is refused.
  catalogued.columns.resize(3);
  EXPECT_EQ(b.BuildLoadDataHead("s", "t", &catalogued, plain, 3),
            "LOAD DATA LOCAL INFILE 'page' INTO TABLE `s`.`t` CHARACTER SET binary FIELDS TERMINATED BY '\\t' "
            "ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' (`a`, `b`, `c`)");
  EXPECT_EQ(b.BuildLoadDataHead("s", "t", &catalogued, catalogued, 3), "");
  // A map with names but no definitions can't vouch for the types either, so it is refused in the
  // same way.
  EXPECT_EQ(b.BuildLoadDataHead("s", "t", &plain, MapOf({"id"}), 3), "");
}

// The line is made from the tuple text that AppendInsertValues() writes for an INSERT, not from
// the values, so the quoting has to be undone before the file's own escapes are put in.
TEST(LoadData, LinesOfTheBuildersTuples) {
  SQLBuilder b;
  struct Case {
    const char* name;
    RowImage row;
    std::string line;  // empty: refused
  };
  // NULL becomes \N, while the text \N becomes \\N and the text NULL stays as it is, so the three
  // remain distinct. Tab, newline, backslash and zero byte are escaped because they would end a
  // field or line or begin an escape; quotes pass unchanged, since the head names no enclosing
  // character. Hex is decoded to raw bytes first, and then escaped in the same way.
  const Case cases[] = {
      {"numbers and NULL", {V::Signed(-5, 4), V::Unsigned(18446744073709551615u), V::Double(0.1), V::Null()},
       "-5\t18446744073709551615\t0.1\t\\N\n"},
      {"text with the file's own bytes",
       {V::Text("a\tb\nc\\d\0e 'q' \\N"s, TextEncoding::kUtf8), V::Text("", TextEncoding::kUtf8)},
       "a\\tb\\nc\\\\d\\0e 'q' \\\\N\t\n"},
      {"bytes through hex", {V::Text("\xFF\x00\t"s, TextEncoding::kBinary), V::Text("caf\xE9", TextEncoding::kOther)},
       "\xFF\\0\\t\tcaf\xE9\n"},
      {"the text of NULL", {V::Text("NULL", TextEncoding::kUtf8)}, "NULL\n"},
      {"a bare number (BIT)", {V::Signed(1, 4), V::Bits(5, 3)}, ""},
  };
  for (const Case& c : cases) {
    std::string tuple;
    b.AppendInsertValues(tuple, c.row);
    // Starts with text already in it to show that a line is appended, and that a refusal leaves
    // the earlier text alone. In the BIT case the first field is fine and only the second is
    // refused, so nothing of the first may remain either.
    std::string line = "kept|";
    EXPECT_EQ(SQLBuilder::AppendLoadDataLine(line, tuple), !c.line.empty()) << c.name;
    EXPECT_EQ(line, "kept|" + c.line) << c.name;
  }
  // Tuples that break the expected form at one point each: no parentheses, no value, no closing
  // parenthesis, a comma with no value after it, text after the end, and two values with no comma.
  // Each must be refused with nothing appended.
  for (const char* odd : {"", "()", "('a'", "('a',)", "('a')x", "('a' 'b')"}) {
    std::string line;
    EXPECT_FALSE(SQLBuilder::AppendLoadDataLine(line, odd)) << odd;
    EXPECT_EQ(line, "") << odd;
  }
}

// ------------------------------------------ round trips through a server

class RoundTrip : public testing::Test {
 protected:
  // Runs once for the whole suite, because starting a server is slow. release() hands the server
  // over to the static pointer, which owns it until TearDownTestSuite() deletes it.
  static void SetUpTestSuite() {
    server_ = testsupport::TestServer::Start("builder-sqlbuilder", 3350, testsupport::Role::kSecondary).release();
    pool_ = new std::shared_ptr<sql::Pool>(server_->OpenPool("velmora"));
    // The columns of rt stand in the order of rtMap() and of the row images below; add a column in
    // all of them or the values shift. ku, kl and kb each have a first column of a different kind
    // as their key: unsigned, latin1 and binary.
    server_->Sql(R"(
      CREATE TABLE velmora.rt (
        id INT PRIMARY KEY,
        u64 BIGINT UNSIGNED, u32 INT UNSIGNED, u8 TINYINT UNSIGNED,
        b1 BIT(1), b10 BIT(10), b64 BIT(64),
        l1 VARCHAR(20) CHARACTER SET latin1,
        vb VARBINARY(20),
        t VARCHAR(100) CHARACTER SET utf8mb4,
        bl BLOB,
        d DOUBLE, f FLOAT,
        lt TEXT CHARACTER SET latin1);
      CREATE TABLE velmora.ku (id BIGINT UNSIGNED PRIMARY KEY, v INT);
      CREATE TABLE velmora.kl (k VARCHAR(10) CHARACTER SET latin1 PRIMARY KEY, v INT);
      CREATE TABLE velmora.kb (k VARBINARY(10) PRIMARY KEY, v INT);
    )");
  }
  static void TearDownTestSuite() {
    // The pool goes first, since its connections lead to the server.
    delete pool_;
    delete server_;
  }

  static sql::Pool& pool() { return **pool_; }

  // Returns the number of rows changed, or -1 when the statement fails; no caller expects -1, so a
  // failure also shows in the comparison. An UPDATE that finds its row but changes nothing counts
  // as 0.
  static int64_t Exec(const std::string& statement) {
    auto r = pool().Execute(statement);
    EXPECT_TRUE(r.ok()) << statement << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : -1;
  }

  // The columns of one row as the query gives them as text, or nullopt
  // when there is no row.
  static std::optional<std::vector<std::string>> Row(const std::string& query, size_t columns) {
    // Sized before dests is made from its strings: the scan writes through dests into out, and
    // growing out afterwards would move the strings away.
    std::vector<std::string> out(columns);
    std::vector<sql::Dest> dests(out.begin(), out.end());
    auto rows = pool().Query(query);
    EXPECT_TRUE(rows.ok()) << query;
    // A failed query also ends in nullopt, but the check above has already recorded it, so it
    // can't pass for a missing row.
    if (!rows.ok() || !rows->Next()) return std::nullopt;
    auto err = rows->Scan(dests);
    EXPECT_FALSE(err.has_value()) << query << ": " << (err ? err->message() : "");
    return out;
  }

  static const TableMap& rtMap() {
    static const TableMap m = MapOf({"id", "u64", "u32", "u8", "b1", "b10", "b64", "l1", "vb", "t", "bl", "d", "f", "lt"});
    return m;
  }

  static inline testsupport::TestServer* server_ = nullptr;
  static inline std::shared_ptr<sql::Pool>* pool_ = nullptr;
  SQLBuilder b_;
};

// HEX shows the stored bytes with no character set conversion on the way back. The floating-point
// columns are compared inside the server, each against a constant with an exponent so that it is
// read as a double, and give 1 when equal. The second constant is the exact value of 0.1f.
constexpr const char* kReadRt =
    "SELECT CAST(u64 AS CHAR), CAST(u32 AS CHAR), CAST(u8 AS CHAR), HEX(b1), HEX(b10), HEX(b64), HEX(l1), HEX(vb), "
    "HEX(t), HEX(bl), d = 3.0000000000000004e-1, f = 1.00000001490116119384765625e-1, HEX(lt) "
    "FROM velmora.rt WHERE id = 1";

// Takes one row of limits and awkward bytes through insert, update, an update without change and
// delete, each found by `id`.
TEST_F(RoundTrip, InsertStoresEveryValueIdentically) {
  const RowImage row = {
      V::Signed(1, 4),
      V::Unsigned(std::numeric_limits<uint64_t>::max()),
      V::Unsigned(4294967295u, 4),
      V::Signed(-1, 1).asUnsignedOfWidth(),  // 255 of a TINYINT UNSIGNED
      V::Bits(1, 1),
      V::Bits(0x2A5, 10),
      V::Bits(0x8000000000000001u, 64),
      V::Text("caf\xE9", TextEncoding::kOther),
      V::Text("\xFF\x00\x41"s, TextEncoding::kBinary),
      V::Text("it's \\ a\nline\0zero \xC3\xA9"s, TextEncoding::kUtf8),
      V::Bytes("\xFF\x00"s),
      V::Double(0.1 + 0.2),
      V::Float(0.1f),
      WithEncoding(V::Bytes("\xC3\xA9"), TextEncoding::kOther),  // latin1 text that looks like UTF-8
  };
  std::string insert = b_.BuildInsert("velmora", "rt", &rtMap(), row);
  ASSERT_EQ(Exec(insert), 1);

  auto got = Row(kReadRt, 13);
  ASSERT_TRUE(got.has_value());
  // The last value is C3A9: sent as hex, the two latin1 characters stay two bytes. Sent as quoted
  // UTF-8 text they would be one character and be stored as E9.
  const std::vector<std::string> expected = {
      "18446744073709551615", "4294967295", "255", "1", "2A5", "8000000000000001", "636166E9", "FF0041",
      "69742773205C20610A6C696E65007A65726F20C3A9", "FF00", "1", "1", "C3A9"};
  EXPECT_EQ(*got, expected);

  // An update of every column but the key, then one that changes nothing.
  const RowImage after = {
      V::Signed(1, 4),
      V::Unsigned(9223372036854775808u),
      V::Unsigned(0, 4),
      V::Unsigned(0, 1),
      V::Bits(0, 1),
      V::Bits(0x3FF, 10),
      V::Bits(std::numeric_limits<uint64_t>::max(), 64),
      V::Text("\xE0\xE9\xFF", TextEncoding::kOther),
      V::Text("\x00"s, TextEncoding::kBinary),
      V::Text("'\\'", TextEncoding::kUtf8),
      V::Bytes(""),
      V::Double(-1.2345678e-300),
      V::Float(16777215.0f),
      WithEncoding(V::Bytes("caf\xE9"), TextEncoding::kOther),
  };
  ASSERT_EQ(Exec(b_.BuildUpdate("velmora", "rt", &rtMap(), row, after)), 1);
  // bl IS NULL is asked for as well, because the new value is empty and its HEX alone would not
  // clearly tell it from NULL. That makes 14 columns instead of 13.
  auto updated = Row(
      "SELECT CAST(u64 AS CHAR), CAST(u32 AS CHAR), CAST(u8 AS CHAR), HEX(b1), HEX(b10), HEX(b64), HEX(l1), "
      "HEX(vb), HEX(t), HEX(bl), bl IS NULL, d = -1.2345678e-300, f = 16777215, HEX(lt) FROM velmora.rt WHERE id = 1",
      14);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, (std::vector<std::string>{"9223372036854775808", "0", "0", "0", "3FF", "FFFFFFFFFFFFFFFF",
                                                "E0E9FF", "00", "275C27", "", "0", "1", "1", "636166E9"}));

  std::string noChange = b_.BuildUpdate("velmora", "rt", &rtMap(), after, after);
  EXPECT_EQ(noChange, "UPDATE `velmora`.`rt` SET `id` = `id` WHERE `id` = '1'");
  // The statement finds the row and sets `id` to itself, so the server reports 0 rows changed and
  // no error.
  EXPECT_EQ(Exec(noChange), 0);

  ASSERT_EQ(Exec(b_.BuildDelete("velmora", "rt", &rtMap(), after)), 1);
  EXPECT_FALSE(Row(kReadRt, 13).has_value());
}

// Every literal bound instead, through prepared execution in pieces: the
// same values are stored, the same rows updated and deleted.
TEST_F(RoundTrip, StatementsWithTheirLiteralsTakenOutMeanTheSame) {
  auto run = [](const std::string& statement) -> int64_t {
    // A limit of 0 turns every quoted or hex literal into a ?, the one in the WHERE included. The
    // BIT values are bare numbers and stay in the text, so both ways of passing a value occur in
    // one statement.
    ParameterizedStatement p = TakeOutLongestLiterals(statement, 0);
    std::vector<sql::TypedArgument> args;
    for (auto& a : p.arguments) args.push_back({a.bytes, a.binary});
    auto r = pool().ExecuteInPieces(p.text, args, 3);
    EXPECT_TRUE(r.ok()) << p.text << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : -1;
  };
  // Uses id 2, so it can't collide with the other test's row 1 in the shared table.
  const RowImage row = {
      V::Signed(2, 4),
      V::Unsigned(std::numeric_limits<uint64_t>::max()),
      V::Unsigned(4294967295u, 4),
      V::Signed(-1, 1).asUnsignedOfWidth(),
      V::Bits(1, 1),
      V::Bits(0x2A5, 10),
      V::Bits(0x8000000000000001u, 64),
      V::Text("caf\xE9", TextEncoding::kOther),
      V::Text("\xFF\x00\x41"s, TextEncoding::kBinary),
      V::Text("it's \\ a\nline\0zero \xC3\xA9"s, TextEncoding::kUtf8),
      V::Bytes("\xFF\x00"s),
      V::Double(0.1 + 0.2),
      V::Float(0.1f),
      WithEncoding(V::Bytes("\xC3\xA9"), TextEncoding::kOther),
  };
  ASSERT_EQ(run(b_.BuildInsert("velmora", "rt", &rtMap(), row)), 1);
  std::string read = kReadRt;
  // Points the shared query at this row; the text replaced is six characters long, as is the new
  // one.
  read.replace(read.find("id = 1"), 6, "id = 2");
  auto got = Row(read, 13);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"18446744073709551615", "4294967295", "255", "1", "2A5",
                                            "8000000000000001", "636166E9", "FF0041",
                                            "69742773205C20610A6C696E65007A65726F20C3A9", "FF00", "1", "1", "C3A9"}));

  RowImage after = row;
  // Only positions 7 and 9, `l1` and `t`, differ, so the UPDATE binds two new values and the id.
  after[7] = V::Text("\xE0\xE9\xFF", TextEncoding::kOther);
  after[9] = V::Text("'\\'", TextEncoding::kUtf8);
  ASSERT_EQ(run(b_.BuildUpdate("velmora", "rt", &rtMap(), row, after)), 1);
  auto updated = Row("SELECT HEX(l1), HEX(t) FROM velmora.rt WHERE id = 2", 2);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(*updated, (std::vector<std::string>{"E0E9FF", "275C27"}));

  // Rows found by a latin1 and a binary key.
  const TableMap keyMap = MapOf({"k", "v"});
  const RowImage latin = {V::Text("\xE9t\xE9", TextEncoding::kOther), V::Signed(1, 4)};
  const RowImage binaryKey = {V::Text("\x00\xFF"s, TextEncoding::kBinary), V::Signed(1, 4)};
  // A count of 1 for each DELETE shows that a bound key still matches the stored bytes, with a
  // latin1 key passed as binary. The deletes also leave kl and kb empty, which the key test relies
  // on: it inserts the same keys.
  ASSERT_EQ(run(b_.BuildInsert("velmora", "kl", &keyMap, latin)), 1);
  ASSERT_EQ(run(b_.BuildInsert("velmora", "kb", &keyMap, binaryKey)), 1);
  EXPECT_EQ(run(b_.BuildDelete("velmora", "kl", &keyMap, latin)), 1);
  EXPECT_EQ(run(b_.BuildDelete("velmora", "kb", &keyMap, binaryKey)), 1);
  EXPECT_EQ(run(b_.BuildDelete("velmora", "rt", &rtMap(), after)), 1);
}

// Follows one row through insert, a change in place, a move to another key and delete. Every
// statement must hit exactly one row, so a key literal that the server reads differently shows up
// at the step that uses it.
TEST_F(RoundTrip, RowIdentityByFirstColumnOfEachKind) {
  struct Case {
    const char* table;
    TableMap map;
    RowValue key, newKey;
    // Written by hand and not with the builder, so a mistake in the key literal can't cancel
    // itself out: FF is looked up by HEX, and 0x612762 spells a'b.
    std::string selectNewKey;  // finds the row under its new key
  };
  const Case cases[] = {
      {"ku", MapOf({"id", "v"}), V::Unsigned(std::numeric_limits<uint64_t>::max()), V::Unsigned(9223372036854775808u),
       "SELECT v FROM velmora.ku WHERE id = 9223372036854775808"},
      {"kl", MapOf({"k", "v"}), V::Text("\xE9t\xE9", TextEncoding::kOther), V::Text("\xFF", TextEncoding::kOther),
       "SELECT v FROM velmora.kl WHERE HEX(k) = 'FF'"},
      {"kb", MapOf({"k", "v"}), V::Text("\x00\xFF"s, TextEncoding::kBinary), V::Text("a'b", TextEncoding::kBinary),
       "SELECT v FROM velmora.kb WHERE k = 0x612762"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    RowImage row = {c.key, V::Signed(1, 4)};
    RowImage changed = {c.key, V::Signed(2, 4)};
    // The value column counts the steps 1, 2, 3, so reading 3 under the new key shows that the
    // move carried both the key and the value.
    RowImage moved = {c.newKey, V::Signed(3, 4)};
    ASSERT_EQ(Exec(b_.BuildInsert("velmora", c.table, &c.map, row)), 1);
    EXPECT_EQ(Exec(b_.BuildUpdate("velmora", c.table, &c.map, row, changed)), 1);
    EXPECT_EQ(Exec(b_.BuildUpdate("velmora", c.table, &c.map, changed, moved)), 1);
    auto got = Row(c.selectNewKey, 1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0], "3");
    EXPECT_EQ(Exec(b_.BuildDelete("velmora", c.table, &c.map, moved)), 1);
    // An empty table proves that the move left no row behind under the old key.
    auto count = Row(std::string("SELECT COUNT(*) FROM velmora.") + c.table, 1);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ((*count)[0], "0");
  }
}

// What a LOAD DATA of the builder's lines stores is what its INSERT stores,
// byte for byte, on a table of every kind that loads.
TEST_F(RoundTrip, LoadDataStoresWhatTheInsertStores) {
  // Shared by both tables, so that any difference between them comes from the way the rows were
  // written.
  const char* columns =
      "(id INT PRIMARY KEY, u64 BIGINT UNSIGNED, i8 TINYINT, de DECIMAL(30,10), d DOUBLE, f FLOAT, "
      "dt DATETIME(6), ts TIMESTAMP(6) NULL, tm TIME(3), dd DATE, l1 VARCHAR(20) CHARACTER SET latin1, "
      "vb VARBINARY(20), bn BINARY(4), t TEXT CHARACTER SET utf8mb4, bl BLOB, lt TEXT CHARACTER SET latin1, "
      "j JSON, n INT NULL, ip INET6, uu UUID)";
  server_->Sql(std::string("SET time_zone = '+00:00'; CREATE TABLE velmora.ld_insert ") + columns +
               "; CREATE TABLE velmora.ld_load " + columns);
  std::vector<std::pair<std::string, binlog::ColumnDef>> defs;
  for (const char* name : {"id", "u64", "i8", "de", "d", "f", "dt", "ts", "tm", "dd", "l1", "vb", "bn", "t", "bl",
                           "lt", "j", "n", "ip", "uu"}) {
    defs.push_back({name, Def(kVarchar, 40)});  // every one loads; the values say the rest
  }
  const TableMap map = TypedMap(defs);
  const std::string ip(16, '\0');
  // The first row holds limits and bytes that need escaping, among them a text ending in a tab and
  // \N. The second holds zeros, empty strings and the text NULL next to real NULLs, which a file
  // could easily mix up.
  const std::vector<RowImage> rows = {
      {V::Signed(1, 4), V::Unsigned(18446744073709551615u), V::Signed(-128, 1),
       V::Text("-12345678901234567890.0123456789", TextEncoding::kUtf8), V::Double(0.1 + 0.2),
       V::Float(3.4028235e38f), V::Text("2024-02-29 23:59:59.999999", TextEncoding::kUtf8),
       V::Text("1970-01-01 00:00:01.000001", TextEncoding::kUtf8), V::Text("-838:59:59.000", TextEncoding::kUtf8),
       V::Text("1000-01-01", TextEncoding::kUtf8), V::Text("caf\xE9\t\\N", TextEncoding::kOther),
       V::Text("\x00\n\\\xFF"s, TextEncoding::kBinary), V::Text("ab\0\0"s, TextEncoding::kBinary),
       V::Text("it's \\ a\nline\0zero \xC3\xA9 \xF0\x9F\x98\x80\t\\N"s, TextEncoding::kUtf8),
       V::Bytes("\xFF\x00\\"s), WithEncoding(V::Bytes("\xC3\xA9"), TextEncoding::kOther),
       V::Bytes("{\"k\": \"v\\\\t\"}"), V::Signed(7, 4), V::Text(ip, TextEncoding::kBinary),
       V::Text("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x12\x34\x56\x78\x9a\xbc\xde\xf0", TextEncoding::kBinary)},
      {V::Signed(2, 4), V::Unsigned(0), V::Signed(0, 1), V::Text("0.0000000001", TextEncoding::kUtf8),
       V::Double(-0.0), V::Float(1e-45f), V::Text("1000-01-01 00:00:00.000000", TextEncoding::kUtf8), V::Null(),
       V::Text("00:00:00.000", TextEncoding::kUtf8), V::Null(), V::Text("", TextEncoding::kOther),
       V::Text("", TextEncoding::kBinary), V::Text("\0\0\0\0"s, TextEncoding::kBinary),
       V::Text("NULL", TextEncoding::kUtf8), V::Bytes(""), V::Null(), V::Null(), V::Null(), V::Null(), V::Null()},
  };
  std::string file;
  for (const RowImage& row : rows) {
    // TIMESTAMP text is read in the session's time zone, so the setting travels in the same call
    // as the INSERT; the loading session sets the same zone. In a zone ahead of UTC, one
    // microsecond past 1970-01-01 00:00:01 would fall before the earliest time the type can hold.
    ASSERT_EQ(Exec("SET time_zone = '+00:00'; " + b_.BuildInsert("velmora", "ld_insert", &map, row)), 1);
    std::string tuple;
    // Both ways start from the same values: the INSERT contains this tuple, and the file line is
    // made from it.
    b_.AppendInsertValues(tuple, row);
    ASSERT_TRUE(SQLBuilder::AppendLoadDataLine(file, tuple)) << tuple;
  }
  sql::ConnectionSettings settings = server_->Settings("velmora");
  // LOAD DATA LOCAL has to be allowed on the client's side of the connection, so this load gets a
  // pool of its own.
  settings.localData = true;
  settings.sessionStatements = {"SET time_zone = '+00:00'"};
  auto loader = sql::Pool::Open(settings);
  ASSERT_TRUE(loader.ok());
  auto session = loader.value()->Acquire();
  ASSERT_TRUE(session.ok());
  auto loaded = session->LoadLocalData(b_.BuildLoadDataHead("velmora", "ld_load", &map, map, defs.size()), file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->rows, 2);
  // With LOCAL the server stores an adjusted value and warns where an INSERT in strict mode would
  // fail, so the row count alone would not reveal a bad field.
  EXPECT_EQ(loaded->warnings, 0u);
  std::string every;
  // Numbers by their text: HEX of a number is its integer part.
  for (const auto& [name, def] : defs) every += (every.empty() ? "HEX(CAST(" : ", '|', HEX(CAST(") + name + " AS BINARY))";
  // CONCAT_WS skips NULLs, so the '|' between the columns keeps their places: a NULL leaves |/|
  // and an empty string leaves |//|. Without it, the two would be hard to tell apart and a shifted
  // value could go unseen.
  const std::string read = "SET time_zone = '+00:00'; SELECT CONCAT_WS('/', " + every + ") FROM velmora.";
  EXPECT_EQ(server_->Sql(read + "ld_load ORDER BY id"), server_->Sql(read + "ld_insert ORDER BY id"));
  // Two empty tables would also compare equal, so the count makes sure that rows were there to
  // compare.
  EXPECT_EQ(server_->Sql("SELECT COUNT(*) FROM velmora.ld_load"), "2\n");
}

// Statements from rows without values must be valid SQL for the server and still leave row 7 as it
// is. The last DELETE has a value, but it is NULL, and `id` = NULL is true for no row.
TEST_F(RoundTrip, EmptyImageStatementsRunAndChangeNothing) {
  server_->Sql("CREATE TABLE velmora.e (id INT PRIMARY KEY); INSERT INTO velmora.e VALUES (7)");
  TableMap map = MapOf({"id"});
  EXPECT_EQ(Exec(b_.BuildUpdate("velmora", "e", &map, {}, {})), 0);
  EXPECT_EQ(Exec(b_.BuildDelete("velmora", "e", &map, {})), 0);
  EXPECT_EQ(Exec(b_.BuildDelete("velmora", "e", &map, {V::Null()})), 0);
  EXPECT_EQ(server_->Sql("SELECT id FROM velmora.e"), "7\n");
}

}  // namespace
}  // namespace binlog_sync
