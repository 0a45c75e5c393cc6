// Column values decoded from a real primary's binlog files, one table per
// column type, under every row-metadata and row-image setting, both checksum
// settings and binlog compression.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "platform/binlogclient/decoder.h"
#include "support/test_servers.h"

namespace {

using binlog::RowValue;
using binlog::TextEncoding;
using decodertest::Describe;
using decodertest::SameValue;
using testsupport::TestServer;

constexpr TextEncoding kUtf8 = TextEncoding::kUtf8;
constexpr TextEncoding kBin = TextEncoding::kBinary;
constexpr TextEncoding kOther = TextEncoding::kOther;

std::unique_ptr<TestServer> g_primary;

class PrimaryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_primary = TestServer::Start("decoder-values", 3330, testsupport::Role::kPrimary); }
  void TearDown() override { g_primary.reset(); }
};
// Registering from a static initializer gets the server started without a special main. GoogleTest
// takes ownership of the environment and deletes it, so the pointer kept here must not be freed.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrimaryEnvironment);

// One column type with one value. The type and the literal are pasted into the SQL as they stand,
// so string literals carry their own quotes.
struct ValueCase {
  std::string columnType;
  std::string literal;
  RowValue expected;  // as decoded when the primary writes row metadata
  // As decoded without row metadata, when that differs beyond what follows
  // from the missing signedness and character sets.
  std::optional<RowValue> withoutMetadata = std::nullopt;
};

// The widths of S and U are in bytes, and SameValue compares them along with the number.
RowValue S(int64_t v, uint8_t w) { return RowValue::Signed(v, w); }
RowValue U(uint64_t v, uint8_t w) { return RowValue::Unsigned(v, w); }
RowValue T(std::string s, TextEncoding e = kUtf8) { return RowValue::Text(std::move(s), e); }
RowValue B(std::string s) { return RowValue::Bytes(std::move(s)); }
std::string Raw(std::initializer_list<int> bytes) {
  // Built byte by byte so that zeros survive; a plain literal would end at its first zero when
  // made into a string.
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A case's index is its table's number: RunAll creates t0, t1 and so on, and the test finds each
// result by the same index, so both must walk this one list. ENUM expects the member's 1-based
// position, SET a bit mask and BIT a number: 'b' is 2, 'a,c' is 1 + 4 = 5, 'a,i' is 1 + 256 = 257
// and so needs two bytes, b'1000000001' is 512 + 1 = 513. BLOB, TEXT, JSON and GEOMETRY columns
// expect plain bytes, without an encoding.
const std::vector<ValueCase>& Cases() {
  static const std::vector<ValueCase> cases = {
      {"TINYINT", "-128", S(-128, 1)},
      {"SMALLINT", "-32768", S(-32768, 2)},
      {"MEDIUMINT", "-8388608", S(-8388608, 3)},
      {"INT", "-1", S(-1, 4)},
      {"INT", "2147483647", S(2147483647, 4)},
      {"BIGINT", "-9223372036854775808", S(std::numeric_limits<int64_t>::min(), 8)},
      {"BIGINT", "9223372036854775807", S(std::numeric_limits<int64_t>::max(), 8)},
      {"TINYINT UNSIGNED", "255", U(255, 1)},
      {"SMALLINT UNSIGNED", "65535", U(65535, 2)},
      {"MEDIUMINT UNSIGNED", "16777215", U(16777215, 3)},
      {"INT UNSIGNED", "4294967295", U(4294967295u, 4)},
      {"BIGINT UNSIGNED", "18446744073709551615", U(std::numeric_limits<uint64_t>::max(), 8)},
      {"FLOAT", "1.5", RowValue::Float(1.5f)},
      {"FLOAT", "-3.25", RowValue::Float(-3.25f)},
      {"DOUBLE", "1.7976931348623157e308", RowValue::Double(1.7976931348623157e308)},
      {"DOUBLE", "-0.1", RowValue::Double(-0.1)},
      {"DECIMAL(5,2)", "-999.99", T("-999.99")},
      {"DECIMAL(5,2)", "0.5", T("0.50")},
      {"DECIMAL(5,2)", "0", T("0.00")},
      {"DECIMAL(30,10)", "-0.0000000001", T("-0.0000000001")},
      {"DECIMAL(30,10)", "0", T("0.0000000000")},
      {"DECIMAL(30,10)", "12345678901234567890.0123456789", T("12345678901234567890.0123456789")},
      {"DECIMAL(65,30)", "-12345678901234567890123456789012345.123456789012345678901234567890",
       T("-12345678901234567890123456789012345.123456789012345678901234567890")},
      {"DECIMAL(65,30)", "0.000000000000000000000000000001", T("0.000000000000000000000000000001")},
      {"DECIMAL(10,0)", "-1234567890", T("-1234567890")},
      {"DECIMAL(3,3)", "-0.5", T("-0.500")},
      {"YEAR", "0", S(0, 8)},
      {"YEAR", "1901", S(1901, 8)},
      {"YEAR", "2155", S(2155, 8)},
      {"BIT(1)", "b'1'", RowValue::Bits(1, 1)},
      {"BIT(10)", "b'1000000001'", RowValue::Bits(513, 10)},
      {"BIT(64)", "0xFFFFFFFFFFFFFFFF", RowValue::Bits(std::numeric_limits<uint64_t>::max(), 64)},
      {"BIT(64)", "0x0102030405060708", RowValue::Bits(0x0102030405060708ull, 64)},
      {"ENUM('a','b','c')", "'b'", U(2, 1)},
      {"SET('a','b','c')", "'a,c'", U(5, 1)},
      {"SET('a','b','c','d','e','f','g','h','i')", "'a,i'", U(257, 2)},
      {"DATE", "'2024-02-29'", T("2024-02-29")},
      {"DATE", "'0000-00-00'", T("0000-00-00")},
      {"DATE", "'9999-12-31'", T("9999-12-31")},
      {"TIME", "'-838:59:59'", T("-838:59:59")},
      {"TIME", "'00:00:00'", T("00:00:00")},
      {"TIME", "'-00:00:01'", T("-00:00:01")},
      {"TIME(3)", "'-12:00:00.123'", T("-12:00:00.123")},
      {"TIME(6)", "'-01:02:03.000004'", T("-01:02:03.000004")},
      {"TIME(1)", "'-00:00:00.5'", T("-00:00:00.5")},
      {"TIME(2)", "'10:11:12.34'", T("10:11:12.34")},
      {"TIME(4)", "'-10:11:12.3456'", T("-10:11:12.3456")},
      {"TIME(5)", "'838:59:59.12345'", T("838:59:59.12345")},
      {"TIME(3)", "'00:00:00'", T("00:00:00.000")},
      {"DATETIME", "'9999-12-31 23:59:59'", T("9999-12-31 23:59:59")},
      {"DATETIME", "'0000-00-00 00:00:00'", T("0000-00-00 00:00:00")},
      {"DATETIME(1)", "'2024-01-02 03:04:05.6'", T("2024-01-02 03:04:05.6")},
      {"DATETIME(2)", "'2024-01-02 03:04:05.67'", T("2024-01-02 03:04:05.67")},
      {"DATETIME(3)", "'0000-00-00 00:00:00'", T("0000-00-00 00:00:00.000")},
      {"DATETIME(4)", "'1000-01-01 00:00:00.0001'", T("1000-01-01 00:00:00.0001")},
      {"DATETIME(5)", "'2024-12-31 23:59:59.12345'", T("2024-12-31 23:59:59.12345")},
      {"DATETIME(6)", "'9999-12-31 23:59:59.999999'", T("9999-12-31 23:59:59.999999")},
      {"TIMESTAMP", "'2024-01-02 03:04:05'", T("2024-01-02 03:04:05")},
      {"TIMESTAMP", "'1970-01-01 00:00:01'", T("1970-01-01 00:00:01")},
      {"TIMESTAMP", "'0000-00-00 00:00:00'", T("0000-00-00 00:00:00")},
      {"TIMESTAMP(1)", "'2000-02-29 12:00:00.5'", T("2000-02-29 12:00:00.5")},
      {"TIMESTAMP(2)", "'2038-01-19 03:14:07.99'", T("2038-01-19 03:14:07.99")},
      {"TIMESTAMP(3)", "'0000-00-00 00:00:00'", T("0000-00-00 00:00:00.000")},
      {"TIMESTAMP(4)", "'2024-06-30 23:59:59.0001'", T("2024-06-30 23:59:59.0001")},
      {"TIMESTAMP(5)", "'2024-03-10 02:30:00.12345'", T("2024-03-10 02:30:00.12345")},
      {"TIMESTAMP(6)", "'2024-01-02 03:04:05.123456'", T("2024-01-02 03:04:05.123456")},
      // The epoch's first second is a real instant; only all zeros is the zero value.
      {"TIMESTAMP(6)", "'1970-01-01 00:00:00.000001'", T("1970-01-01 00:00:00.000001")},
      {"TIMESTAMP(1)", "'1970-01-01 00:00:00.9'", T("1970-01-01 00:00:00.9")},
      {"TIMESTAMP(6)", "'0000-00-00 00:00:00'", T("0000-00-00 00:00:00.000000")},
      {"CHAR(10) CHARACTER SET utf8mb4", "'h\xc3\xa9llo'", T("h\xc3\xa9llo")},
      {"CHAR(100) CHARACTER SET utf8mb4", "REPEAT('\xc3\xa9', 100)", T([] {
         // A hundred two-byte characters make 200 bytes, in a column that may hold up to 400 at
         // utf8mb4's four bytes a character, more than a one-byte length can count.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
         return s;
       }())},
      {"CHAR(5) CHARACTER SET latin1", "'caf\xc3\xa9'", T("caf\xe9", kOther)},
      {"CHAR(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_ai_ci", "'ab'", T("ab")},
      {"CHAR(0)", "''", T("")},
      {"VARCHAR(300) CHARACTER SET utf8mb4", "REPEAT('x', 300)", T(std::string(300, 'x'))},
      {"VARCHAR(10) CHARACTER SET latin1", "''", T("", kOther)},
      {"VARCHAR(10) CHARACTER SET utf8mb3", "'abc'", T("abc")},
      {"BINARY(4)", "X'61620000'", T(Raw({0x61, 0x62, 0, 0}), kBin), T("ab")},
      {"BINARY(16)", "X'0102030405060708090A0B0C00000000'",
       T(Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0}), kBin),
       T(Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))},
      {"BINARY(3)", "X'000000'", T(Raw({0, 0, 0}), kBin), T("")},
      {"VARBINARY(10)", "X'00FF00'", T(Raw({0, 0xff, 0}), kBin)},
      {"BLOB", "X'DEADBEEF00'", B(Raw({0xde, 0xad, 0xbe, 0xef, 0}))},
      {"TINYBLOB", "'tiny'", B("tiny")},
      {"MEDIUMBLOB", "REPEAT('m', 70000)", B(std::string(70000, 'm'))},
      {"LONGBLOB", "'long'", B("long")},
      {"TEXT CHARACTER SET utf8mb4", "'t\xc3\xa9xt'", B("t\xc3\xa9xt")},
      {"TINYTEXT CHARACTER SET latin1", "'abc'", B("abc")},
      {"JSON", "'{\"a\": [1, 2]}'", B("{\"a\": [1, 2]}")},
      {"GEOMETRY", "ST_GeomFromText('POINT(1 2)')",
       B(Raw({0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40}))},
      {"INET6", "'::1'", T(Raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), kBin),
       T(Raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))},
      // Trailing zero bytes are dropped in the binlog; with metadata they are put back.
      {"INET6", "'2001:db8::'", T(Raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kBin),
       T(Raw({0x20, 0x01, 0x0d, 0xb8}))},
      {"UUID", "'12345678-9abc-4def-8123-000000000000'",
       T(Raw({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23, 0, 0, 0, 0, 0, 0}), kBin),
       T(Raw({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x81, 0x23}))},
  };
  return cases;
}

bool IsCharColumn(const std::string& type) {
  // Picks the types whose text depends on the column's character set, which is unknown without
  // metadata. Dates, times and decimals are decoded as text as well but keep UTF-8, so they are
  // not listed. VARCHAR needs its own test since the match is on the prefix.
  return type.starts_with("CHAR") || type.starts_with("VARCHAR") || type.starts_with("BINARY") ||
         type.starts_with("VARBINARY") || type.starts_with("INET6") || type.starts_with("UUID");
}

// What the decoder should give for the case under the given metadata setting.
RowValue Expected(const ValueCase& c, bool metadata) {
  if (metadata) return c.expected;
  // The override holds cases where the bytes themselves differ, such as BINARY(4) with 'ab' and
  // two zeros, which comes back as "ab".
  RowValue v = c.withoutMetadata.value_or(c.expected);
  if (v.kind() == RowValue::Kind::kUnsigned && !c.columnType.starts_with("ENUM") &&
      !c.columnType.starts_with("SET")) {
    // Without signedness an integer is expected as signed, so its top bit is moved to bit 63 and
    // shifted back to copy the sign down: 255 in one byte is shifted by 56 and becomes -1, as does
    // 16777215 in three bytes with a shift of 40. ENUM and SET stay unsigned.
    const unsigned shift = 64 - 8 * v.width();
    return RowValue::Signed(static_cast<int64_t>(v.asUnsigned() << shift) >> shift, v.width());
  }
  // Replaces whatever encoding the case gives, so the one written in a withoutMetadata value does
  // not count.
  if (v.kind() == RowValue::Kind::kText && IsCharColumn(c.columnType)) v.setEncoding(TextEncoding::kUnknown);
  return v;
}

struct Setting {
  std::string metadata;  // binlog_row_metadata
  std::string image;     // binlog_row_image
  std::string checksum;  // binlog_checksum
  bool compress;         // log_bin_compress
};

void PrintTo(const Setting& s, std::ostream* os) {
  *os << s.metadata << "/" << s.image << "/" << s.checksum << (s.compress ? "/compressed" : "");
}

std::string Name(const ::testing::TestParamInfo<Setting>& info) {
  // Test names may hold just letters, digits and underscores and must be unique, hence the suffix:
  // FULL_FULL_CRC32_compressed beside FULL_FULL_CRC32.
  return info.param.metadata + "_" + info.param.image + "_" + info.param.checksum +
         (info.param.compress ? "_compressed" : "");
}

// Flag bit of a rows event that marks the last event of its statement.
constexpr uint16_t kStatementEnd = 0x0001;

struct TableEvents {
  std::shared_ptr<const binlog::TableMap> map;
  // One entry per statement, in the order they ran, even where the binlog split a statement over
  // several events.
  std::vector<binlog::RowsEvent> rows;
};

class DecoderValues : public ::testing::TestWithParam<Setting> {
 protected:
  // Runs every case on the primary and decodes the binlog they produced:
  // rows events by table name.
  std::map<std::string, TableEvents> RunAll(const std::string& extraSql = "") {
    const Setting& s = GetParam();
    // The rotation comes last, so that the file named next begins under these settings and holds
    // no events of an earlier run. The minimum length is lowered to 10 so that short rows get
    // compressed too.
    g_primary->Sql(fmt::format(
        "SET GLOBAL binlog_row_metadata={}; SET GLOBAL binlog_checksum={}; SET GLOBAL log_bin_compress={}; "
        "SET GLOBAL log_bin_compress_min_len=10; FLUSH BINARY LOGS",
        s.metadata, s.checksum, s.compress ? "ON" : "OFF"));
    const std::string first = decodertest::CurrentBinlog(*g_primary);
    // Sent in one script with the cases, as these settings last for the session. The UTC zone
    // keeps TIMESTAMP literals equal to the expected text, and the empty sql_mode lets zero dates
    // in.
    std::string sql = fmt::format(
        "SET SESSION binlog_row_image={}; SET time_zone='+00:00'; SET sql_mode=''; USE velmora;\n", s.image);
    for (size_t i = 0; i < Cases().size(); ++i) {
      const auto& c = Cases()[i];
      // Column z sits behind v so that reading too few or too many bytes of v shows up as a wrong
      // z. Each table gets three statements, hence three entries: an insert of two rows, an update
      // that leaves v alone, and a delete of row 1. The tables outlive the run, so the next
      // setting has to drop them first.
      sql += fmt::format(
          "DROP TABLE IF EXISTS t{0}; CREATE TABLE t{0} (id INT PRIMARY KEY, v {1}, z INT) DEFAULT CHARSET=utf8mb4;\n"
          "INSERT INTO t{0} VALUES (1, {2}, 7), (2, NULL, 8);\n"
          "UPDATE t{0} SET z = 9 WHERE id = 1;\nDELETE FROM t{0} WHERE id = 1;\n",
          i, c.columnType, c.literal);
    }
    sql += extraSql;
    g_primary->Sql(sql);
    // EventsSince leaves out the current file, so without this rotation the run's own events would
    // be missing.
    g_primary->Sql("FLUSH BINARY LOGS");
    std::map<std::string, TableEvents> out;
    // One decoder takes all events in binlog order, because a rows event names its table by an id
    // that an earlier table map event defined.
    binlog::EventDecoder decoder;
    for (const auto& bytes : decodertest::EventsSince(*g_primary, first)) {
      auto ev = decoder.Decode(bytes, "test");
      if (!ev.ok()) {
        ADD_FAILURE() << ev.error().message();
        return out;
      }
      if (auto* map = std::get_if<std::shared_ptr<const binlog::TableMap>>(&ev->body)) {
        out[(*map)->table].map = *map;
      } else if (auto* rows = std::get_if<binlog::RowsEvent>(&ev->body)) {
        // A statement's rows may span several events; the last one ends it.
        auto& list = out[rows->tableMap->table].rows;
        // An entry without the end flag is still open, so the rows are appended to it and the new
        // flags copied over. Events with flags 0, 0, 1 thus become one entry whose flags end as 1,
        // and the next event starts another.
        if (!list.empty() && !(list.back().flags & kStatementEnd)) {
          for (auto& r : rows->rows) list.back().rows.push_back(std::move(r));
          list.back().flags = rows->flags;
        } else {
          list.push_back(std::move(*rows));
        }
      }
    }
    return out;
  }
};

void ExpectRow(const std::vector<RowValue>& row, const std::vector<RowValue>& expected, const std::string& what) {
  // ASSERT leaves just this helper, not the test, and keeps the loop from indexing past a shorter
  // expected row.
  ASSERT_EQ(row.size(), expected.size()) << what;
  for (size_t i = 0; i < row.size(); ++i) {
    EXPECT_TRUE(SameValue(row[i], expected[i]))
        << what << " column " << i << ": got " << Describe(row[i]) << ", want " << Describe(expected[i]);
  }
}

TEST_P(DecoderValues, EveryColumnTypeInWriteUpdateAndDelete) {
  const Setting& s = GetParam();
  // MINIMAL row metadata already carries signedness and character sets, so it shares its
  // expectations with FULL.
  const bool metadata = s.metadata != "NO_LOG";
  const bool minimal = s.image == "MINIMAL";
  auto tables = RunAll();
  // A default value is null, which also stands for columns absent from a MINIMAL row image.
  const RowValue null;
  for (size_t i = 0; i < Cases().size(); ++i) {
    const auto& c = Cases()[i];
    const std::string what = fmt::format("t{} {} = {}", i, c.columnType, c.literal);
    // Indexing adds an empty entry when the table never turned up, so the size check below reports
    // it.
    const auto& t = tables[fmt::format("t{}", i)];
    ASSERT_EQ(t.rows.size(), 3u) << what;
    const RowValue v = Expected(c, metadata);
    const auto& write = t.rows[0];
    EXPECT_EQ(write.kind, binlog::RowsKind::kWrite);
    ASSERT_EQ(write.rows.size(), 2u) << what;  // both rows in one event
    // The insert sets every column, so its image is complete even under MINIMAL.
    ExpectRow(write.rows[0], {S(1, 4), v, S(7, 4)}, what + " insert");
    ExpectRow(write.rows[1], {S(2, 4), null, S(8, 4)}, what + " insert of null");

    const auto& update = t.rows[1];
    EXPECT_EQ(update.kind, binlog::RowsKind::kUpdate);
    ASSERT_EQ(update.rows.size(), 2u) << what;
    // An update gives two rows, before and after. Under MINIMAL the first holds just the primary
    // key and the second just the changed column: {1, null, null} and {null, null, 9}.
    ExpectRow(update.rows[0], {S(1, 4), minimal ? null : v, minimal ? null : S(7, 4)}, what + " before");
    ExpectRow(update.rows[1], {minimal ? null : S(1, 4), minimal ? null : v, S(9, 4)}, what + " after");

    const auto& del = t.rows[2];
    EXPECT_EQ(del.kind, binlog::RowsKind::kDelete);
    ASSERT_EQ(del.rows.size(), 1u) << what;
    ExpectRow(del.rows[0], {S(1, 4), minimal ? null : v, minimal ? null : S(9, 4)}, what + " delete");
    if (s.compress) {
      // Catches a server that did not compress, where these runs would otherwise pass on plain
      // events.
      EXPECT_GE(write.typeCode, binlog::kWriteRowsCompressedEventV1) << what;
    }
  }
}

// The first six settings cross the three metadata levels with both row images; the other four add
// runs without checksums and with compression.
INSTANTIATE_TEST_SUITE_P(Settings, DecoderValues,
                         ::testing::Values(Setting{"NO_LOG", "FULL", "CRC32", false},
                                           Setting{"MINIMAL", "FULL", "CRC32", false},
                                           Setting{"FULL", "FULL", "CRC32", false},
                                           Setting{"NO_LOG", "MINIMAL", "CRC32", false},
                                           Setting{"MINIMAL", "MINIMAL", "CRC32", false},
                                           Setting{"FULL", "MINIMAL", "CRC32", false},
                                           Setting{"FULL", "FULL", "NONE", false},
                                           Setting{"NO_LOG", "MINIMAL", "NONE", false},
                                           Setting{"FULL", "FULL", "CRC32", true},
                                           Setting{"MINIMAL", "MINIMAL", "NONE", true}),
                         Name);

}  // namespace
