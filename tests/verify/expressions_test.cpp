// The verifier's SQL forms on a real server: exact FLOAT and DOUBLE forms,
// literals that write every kind of value back byte for byte, and the pure
// helpers (binlog coordinates, options).

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "binlog_sync/common/logging.h"
#include "support/test_servers.h"
#include "verify/catalogue.h"
#include "verify/expressions.h"
#include "verify/options.h"
#include "verify/positions.h"
#include "verify/progress.h"
#include "verify/reads.h"

namespace {

using testsupport::Role;
using testsupport::TestServer;

// The canonical form computed here, independently of the server: odd
// mantissa and power of two.
std::string CanonicalForm(double v) {
  // Zero has no odd mantissa, and the loop below would never end on it. Negative zero also
  // compares equal here and gives "0".
  if (v == 0) return "0";
  int exponent = 0;
  double fraction = std::frexp(std::fabs(v), &exponent);  // [0.5, 1)
  // A fraction in [0.5, 1) times 2^64 lies in [2^63, 2^64), so it fits the integer, and nothing is
  // lost because a double has only 53 significant bits.
  auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
  exponent -= 64;
  // Moves factors of two from the mantissa to the exponent until the mantissa is odd. For 1.5 the
  // fraction is 0.75 with exponent 1, giving 3 * 2^62 and -63; after 62 shifts the result is
  // "3p-1".
  while ((mantissa & 1) == 0) {
    mantissa >>= 1;
    exponent += 1;
  }
  return fmt::format("{}{}p{}", v < 0 ? "-" : "", mantissa, exponent);
}

// One server and one pool serve the whole suite, since starting a server for each test would be
// slow. The tests stay independent by dropping and creating their own tables in database vt.
class VerifyExpressions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = TestServer::Start("verify-expressions", 3460, Role::kSecondary);
    server_->Sql("CREATE DATABASE IF NOT EXISTS vt");
    pool_ = OpenVerifyingPool();
  }
  // Also called in the middle of a test that needs sessions opened after a change to a global
  // variable. It returns a value, so it cannot use ASSERT; a failure is recorded and gives a null
  // pool.
  static std::shared_ptr<sql::Pool> OpenVerifyingPool() {
    auto pool = sql::Pool::Open(verify::ForVerifying(server_->Settings()));
    EXPECT_TRUE(pool.ok());
    return pool.ok() ? pool.value() : nullptr;
  }
  static void TearDownTestSuite() {
    // The pool goes first, so that its connections close while the server still runs.
    pool_.reset();
    server_.reset();
  }
  // A failed ASSERT here returns from Run only: the test is marked as failed but carries on with
  // its next statement.
  static void Run(const std::string& sql) {
    auto r = pool_->Execute(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // Both a read error and an absent shape are recorded as failures and give an empty shape, so
  // callers always get a value.
  static verify::TableShape Shape(const std::string& table) {
    auto shape = verify::ReadShape(*pool_, "vt", table);
    EXPECT_TRUE(shape.ok() && shape->has_value());
    return shape.ok() && shape->has_value() ? **shape : verify::TableShape{};
  }
  static std::vector<verify::RowForms> AllForms(const verify::TableShape& shape) {
    std::vector<verify::RowForms> out;
    // Key order makes the result predictable: with ids inserted from 0, rows[i] is the row with id
    // i. Within a row, the forms follow the order of the table's columns.
    auto rows = pool_->Query("SELECT " + verify::FormColumns(shape) + " FROM " + verify::TableName(shape) +
                             " ORDER BY " + verify::KeyOrder(shape));
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      auto forms = verify::ScanForms(*rows);
      EXPECT_TRUE(forms.ok());
      if (forms.ok()) out.push_back(*forms);
    }
    return out;
  }
  // Static because GoogleTest builds a new fixture object for each test, while these must last
  // from SetUpTestSuite to TearDownTestSuite.
  static inline std::unique_ptr<TestServer> server_;
  static inline std::shared_ptr<sql::Pool> pool_;
};

TEST_F(VerifyExpressions, RealFormsAreExact) {
  // Covers both ends of the normal range, subnormals, and neighbours one bit apart. Some literals
  // round before they are stored: 9007199254740993 is 2^53 + 1 and becomes 2^53, and
  // 4503599627370496.5 loses its half.
  const std::vector<double> doubles{1.0, -1.0, 0.1, 1.0 / 3, -2.5e-300, M_PI, 1e308, DBL_MAX, DBL_MIN,
                                    std::numeric_limits<double>::denorm_min(), 9007199254740993.0, 0.5,
                                    std::nextafter(1.0, 2.0), std::nextafter(0.1, 1.0), 123456789.123456789,
                                    -std::nextafter(DBL_MIN, 0.0), 4503599627370496.5, 1024.0};
  // Keep the first two entries as they are: the checks at the end of the test read ids 0 and 1 as
  // floats one bit apart.
  const std::vector<float> floats{1.5f, std::nextafter(1.5f, 2.0f), 0.1f, std::nextafter(0.1f, 0.0f), FLT_MAX,
                                  FLT_MIN, std::numeric_limits<float>::denorm_min(), -3.25f, 16777217.0f};
  Run("DROP TABLE IF EXISTS vt.reals; CREATE TABLE vt.reals (id INT PRIMARY KEY, d DOUBLE, f FLOAT)");
  // The lists differ in length, 18 doubles against 9 floats, so rows 9 to 17 hold NULL in f.
  for (size_t i = 0; i < std::max(doubles.size(), floats.size()); ++i) {
    // %.17g reads back as the same double; a float widened to double is exact.
    std::string d = i < doubles.size() ? fmt::format("{:.17g}", doubles[i]) : "NULL";
    std::string f = i < floats.size() ? fmt::format("{:.17g}", static_cast<double>(floats[i])) : "NULL";
    Run(fmt::format("INSERT INTO vt.reals VALUES ({}, {}, {})", i, d, f));
  }
  auto shape = Shape("reals");
  auto rows = AllForms(shape);
  ASSERT_EQ(rows.size(), std::max(doubles.size(), floats.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i < doubles.size()) {
      EXPECT_EQ(rows[i][1].value_or("NULL"), CanonicalForm(doubles[i])) << fmt::format("{:.17g}", doubles[i]);
      // The other direction: the server's form must parse back to exactly the double that was
      // inserted.
      EXPECT_EQ(verify::RealFromForm(*rows[i][1]), doubles[i]);
    }
    if (i < floats.size()) {
      EXPECT_EQ(rows[i][2].value_or("NULL"), CanonicalForm(floats[i])) << fmt::format("{:.9g}", floats[i]);
    }
  }
  // Floats one bit apart print alike but have different forms.
  std::string printed0, printed1;
  // QueryRow gives an error or nothing, so ASSERT_FALSE means that the query succeeded.
  ASSERT_FALSE(pool_->QueryRow("SELECT CAST(f AS CHAR) FROM vt.reals WHERE id = 0", {}, {printed0}));
  ASSERT_FALSE(pool_->QueryRow("SELECT CAST(f AS CHAR) FROM vt.reals WHERE id = 1", {}, {printed1}));
  // The server prints a FLOAT with about six significant digits, so 1.5 and 1.50000012 both come
  // out as 1.5. Comparing printed values would miss the difference.
  EXPECT_EQ(printed0, printed1);
  EXPECT_NE(rows[0][2], rows[1][2]);
}

// Each literal, written back into a column of the same type, gives the same
// exact form: the repair statements carry values byte for byte.
TEST_F(VerifyExpressions, LiteralsWriteValuesBack) {
  struct Case {
    const char* type;
    const char* value;  // SQL for the original value
  };
  // Each type gets a value that is easily damaged on the way: range limits, quotes, backslashes,
  // zero bytes and line feeds. In latin1, X'E9' is one accented letter, while X'C3A9' is two
  // characters that must not be merged as if they were UTF-8. BINARY(4) pads X'01' with zero bytes
  // to its full length.
  const std::vector<Case> cases{
      {"BIGINT UNSIGNED", "18446744073709551615"},
      {"BIGINT", "-9223372036854775808"},
      {"DECIMAL(30,10)", "-12345678901234567890.0000000001"},
      {"DOUBLE", "1/3"},
      {"FLOAT", "0.1"},
      {"BIT(64)", "b'1000000000000000000000000000000000000000000000000000000000000001'"},
      {"DATETIME(6)", "'2024-02-29 23:59:59.000001'"},
      {"TIME(3)", "'-838:59:58.999'"},
      {"YEAR", "0"},
      {"ENUM('a','b''q','c')", "'b''q'"},
      {"SET('x','y','z')", "'x,z'"},
      {"VARCHAR(20) CHARACTER SET latin1", "CONCAT(X'E9', 'a''b', X'5C')"},
      {"VARCHAR(20) CHARACTER SET latin1", "X'C3A9'"},
      {"TEXT CHARACTER SET utf8mb4", "CONCAT('na', X'C3AF', 've \\\\ ''q''', X'0A01')"},
      {"TEXT CHARACTER SET utf8mb4", "''"},
      {"CHAR(5) CHARACTER SET utf8mb4", "X'F09F9880'"},
      {"VARBINARY(10)", "X'00FF27'"},
      {"BINARY(4)", "X'01'"},
      {"BLOB", "X'5C0027'"},
      {"JSON", "'{\"a\": [1, \"\\\\u00e9\"]}'"},
      {"TIMESTAMP(2) NULL", "'2038-01-19 03:14:07.99'"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type);
    Run(fmt::format("DROP TABLE IF EXISTS vt.lit; CREATE TABLE vt.lit (id INT PRIMARY KEY, v {})", cases[i].type));
    // The second row puts NULL through the same round trip for every type.
    Run(fmt::format("INSERT INTO vt.lit VALUES (1, {}), (2, NULL)", cases[i].value));
    auto shape = Shape("lit");
    auto original = AllForms(shape);
    ASSERT_EQ(original.size(), 2u);
    // The rows must go before they are written back, or their ids would clash with the primary
    // key.
    Run("DELETE FROM vt.lit");
    for (const auto& row : original) {
      // The form of the integer id serves directly as SQL; only v goes through ValueLiteral, which
      // needs the column's description to choose how to write it.
      Run(fmt::format("INSERT INTO vt.lit VALUES ({}, {})", *row[0], verify::ValueLiteral(shape.columns[1], row[1])));
    }
    EXPECT_EQ(AllForms(shape), original);
  }
}

// Keyset ranges over composite keys of latin1 text: every row falls in
// exactly one of the ranges cut at any of its keys.
TEST_F(VerifyExpressions, KeyRangesPartitionRows) {
  // The enum lists 'z' before 'a', and MariaDB sorts an ENUM by its index, so key order here is
  // the reverse of alphabetical order.
  Run("DROP TABLE IF EXISTS vt.ck; CREATE TABLE vt.ck (r VARCHAR(10) CHARACTER SET latin1, n INT, "
      "e ENUM('z','a'), v INT, PRIMARY KEY (r, n, e))");
  // n and e together determine seq, so all 200 keys differ. For seq 7 the text is B, the byte E9
  // and 3, n is 3, and e is index 2, which is 'a'.
  Run("INSERT INTO vt.ck SELECT CONCAT(CHAR(65 + (seq DIV 6) % 3), X'E9', seq % 4), seq DIV 2, 1 + seq % 2, seq FROM "
      "vt.seq_1_to_200");
  auto shape = Shape("ck");
  ASSERT_EQ(shape.key.size(), 3u);
  auto total = verify::ChecksumOf(*pool_, shape, "");
  ASSERT_TRUE(total.ok());
  // Each cut is a position in key order counted from zero, from the very first row to well inside
  // the table.
  for (int64_t cut : {0, 17, 99, 150}) {
    auto key = verify::KeyAt(*pool_, shape, "", cut);
    ASSERT_TRUE(key.ok() && key->has_value());
    auto below = verify::ChecksumOf(*pool_, shape, verify::KeyRangePredicate(shape, std::nullopt, **key));
    auto above = verify::ChecksumOf(*pool_, shape, verify::KeyRangePredicate(shape, **key, std::nullopt));
    ASSERT_TRUE(below.ok() && above.ok());
    // The upper bound of a range belongs to it and the lower bound does not. Cutting at position
    // 17 puts 18 rows below and 182 above, with the cut row counted once.
    EXPECT_EQ(below->rows, cut + 1);
    EXPECT_EQ(below->rows + above->rows, total->rows);
    auto one = verify::ChecksumOf(*pool_, shape, verify::KeyEqualsPredicate(shape, **key));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->rows, 1);
  }
}

TEST_F(VerifyExpressions, RowDigestTellsNullFromEmptyAndShiftedValues) {
  Run("DROP TABLE IF EXISTS vt.nulls; CREATE TABLE vt.nulls (id INT PRIMARY KEY, a VARCHAR(5), b VARCHAR(5), t TEXT)");
  // Rows 1 and 2 differ only in NULL against an empty string, and rows 2 and 3 hold the same two
  // values in swapped columns. Rows 5 and 6 store the letter N where row 1 has NULL.
  Run("INSERT INTO vt.nulls VALUES (1, NULL, 'x', NULL), (2, '', 'x', NULL), (3, 'x', '', NULL), (4, '', 'x', ''), "
      "(5, 'N', 'x', NULL), (6, NULL, 'x', 'N')");
  auto shape = Shape("nulls");
  auto digests = verify::RowDigests(*pool_, shape, "");
  ASSERT_TRUE(digests.ok());
  std::set<std::string> distinct;
  for (const auto& [key, row] : *digests) distinct.insert(row.digest);
  // Equal digests would collapse in the set, so six entries mean that no two rows share one.
  EXPECT_EQ(distinct.size(), 6u);
}

// Rows that a careless encoding would confuse: each one's chunk checksum
// differs from every other's, under NULL and NOT NULL columns alike.
TEST_F(VerifyExpressions, ChunkChecksumsTellNearRowsApart) {
  for (const char* nullability : {"NULL", "NOT NULL"}) {
    SCOPED_TRACE(nullability);
    const bool nullable = std::string(nullability) == "NULL";
    Run(fmt::format("DROP TABLE IF EXISTS vt.near; CREATE TABLE vt.near (id INT PRIMARY KEY, a VARCHAR(5) {0}, "
                    "b VARCHAR(5) {0}, n INT {0}, d DOUBLE {0}, f FLOAT {0}, t TEXT {0}, dt DATETIME(3) {0})",
                    nullability));
    // Several rows differ from the first by the smallest step their type allows:
    // 1.0000000000000002 is the next double after 1, and 1.50000011920928955078125 is the next
    // float after 1.5. The values 4.9e-324 and 9.9e-324 are one and two times the smallest
    // subnormal double.
    std::vector<std::string> rows{
        "'', 'x', 1, 1, 1.5, '', '2020-01-01'",       "'x', '', 1, 1, 1.5, '', '2020-01-01'",
        "'1', '', 1, 1, 1.5, '', '2020-01-01'",       "'', '1', 1, 1, 1.5, '', '2020-01-01'",
        "'', 'x', 11, 1, 1.5, '', '2020-01-01'",      "'', 'x', 1, 1.0000000000000002, 1.5, '', '2020-01-01'",
        "'', 'x', 1, 1, 1.50000011920928955078125, '', '2020-01-01'",
        "'', 'x', 1, 4.9e-324, 1.5, '', '2020-01-01'", "'', 'x', 1, 9.9e-324, 1.5, '', '2020-01-01'",
        "'', 'x', 1, 0, 1.5, '', '2020-01-01'",       "'', 'x', 1, -1, 1.5, '', '2020-01-01'",
        "'', 'x', 1, 1, 1.5, 'N', '2020-01-01'",      "'', 'x', 1, 1, 1.5, '', '2020-01-01 00:00:00.001'",
        "'N', 'x', 1, 1, 1.5, '', '2020-01-01'",
    };
    // NOT NULL columns would refuse these rows, so the first pass compares 20 rows and the second
    // 14.
    if (nullable) {
      rows.push_back("NULL, 'x', 1, 1, 1.5, '', '2020-01-01'");
      rows.push_back("'', 'x', NULL, 1, 1.5, '', '2020-01-01'");
      rows.push_back("'', 'x', 1, NULL, 1.5, '', '2020-01-01'");
      rows.push_back("'', 'x', 1, 1, NULL, '', '2020-01-01'");
      rows.push_back("'', 'x', 1, 1, 1.5, NULL, '2020-01-01'");
      rows.push_back("'', 'x', 1, 1, 1.5, '', NULL");
    }
    for (size_t i = 0; i < rows.size(); ++i) Run(fmt::format("INSERT INTO vt.near VALUES ({}, {})", i, rows[i]));
    auto shape = Shape("near");
    std::set<std::string> sums;
    for (size_t i = 0; i < rows.size(); ++i) {
      auto c = verify::ChecksumOf(*pool_, shape, fmt::format("id = {}", i));
      ASSERT_TRUE(c.ok()) << c.error().message();
      EXPECT_EQ(c->rows, 1);
      // insert reports false in second when the sum is already in the set, which means an earlier
      // row gave the same checksum.
      EXPECT_TRUE(sums.insert(c->sum).second) << "row " << rows[i] << " checksums like an earlier one";
    }
  }
}

// A value longer than max_allowed_packet still counts in full: two such
// rows that differ in their last byte differ, in the chunk checksum, in the
// row digest and in the forms read back.
TEST_F(VerifyExpressions, ValuesLongerThanThePacketLimitStillCount) {
  // Both tables use id 1 and the same v, so the last byte of t is the only difference between
  // their rows.
  for (const char* table : {"big1", "big2"}) {
    Run(fmt::format("DROP TABLE IF EXISTS vt.{0}; CREATE TABLE vt.{0} (id INT PRIMARY KEY, t LONGTEXT, "
                    "v VARCHAR(6000))", table));
  }
  Run("INSERT INTO vt.big1 VALUES (1, REPEAT('a', 5000), REPEAT('c', 5000))");
  Run("INSERT INTO vt.big2 VALUES (1, CONCAT(REPEAT('a', 4999), 'b'), REPEAT('c', 5000))");
  // Lowered only after the inserts, because REPEAT gives NULL when its result would exceed the
  // limit.
  Run("SET GLOBAL max_allowed_packet = 4096");
  // A session takes its limit from the global value when it connects, so the 4096 bytes apply only
  // to a pool opened from here on.
  auto small = OpenVerifyingPool();
  std::string limit;
  // Checks up to the restore below use EXPECT, and the results are asserted later: an ASSERT here
  // would leave the test early, with the low limit still set for the tests after it.
  EXPECT_FALSE(small->QueryRow("SELECT @@max_allowed_packet", {}, {limit}));
  auto one = verify::ChecksumOf(*small, Shape("big1"), "");
  auto two = verify::ChecksumOf(*small, Shape("big2"), "");
  auto digestOne = verify::RowDigests(*small, Shape("big1"), "");
  auto digestTwo = verify::RowDigests(*small, Shape("big2"), "");
  auto formsOne = verify::FormsOf(*small, Shape("big1"), "");
  auto formsTwo = verify::FormsOf(*small, Shape("big2"), "");
  Run("SET GLOBAL max_allowed_packet = DEFAULT");
  EXPECT_EQ(limit, "4096");
  ASSERT_TRUE(one.ok() && two.ok() && digestOne.ok() && digestTwo.ok() && formsOne.ok() && formsTwo.ok());
  EXPECT_EQ(one->rows, 1);
  EXPECT_NE(one->sum, two->sum);
  ASSERT_EQ(digestOne->size(), 1u);
  ASSERT_EQ(digestTwo->size(), 1u);
  EXPECT_NE(digestOne->begin()->second.digest, digestTwo->begin()->second.digest);
  ASSERT_TRUE(formsOne->has_value() && formsTwo->has_value());
  // The form comes back with all 5000 characters, more than the 4096 of the limit, so it was not
  // cut.
  EXPECT_EQ((**formsOne)[1].value_or("").size(), 5000u);
  EXPECT_NE((**formsOne)[1], (**formsTwo)[1]);
}

TEST(Progress, ReportsRateAndEtaAtMostOncePerInterval) {
  std::vector<std::string> lines;
  auto previous = binlog_sync::CurrentLogger();
  binlog_sync::SetLogger(std::make_shared<binlog_sync::Logger>([&](std::string_view l) { lines.emplace_back(l); }));
  // With an interval of zero a report is due at once, while the hour given to the second object
  // has not passed when it is asked. That leaves one line in total.
  verify::Progress often(200, std::chrono::seconds(0));
  often.Add(50);
  often.MaybeReport();
  verify::Progress seldom(200, std::chrono::seconds(3600));
  seldom.Add(50);
  seldom.MaybeReport();
  // Restored before the first ASSERT, since the test's logger writes into the local lines vector
  // and must not outlive it.
  binlog_sync::SetLogger(previous);
  ASSERT_EQ(lines.size(), 1u);
  // 50 of 200 rows make the 25 percent. The rate and the remaining time depend on the clock, so
  // only the text around them is checked.
  EXPECT_NE(lines[0].find("[PROGRESS] 50 of about 200 rows compared (25%), "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" rows/s, ETA "), std::string::npos) << lines[0];
}

TEST(Coordinates, CompareByNumericSuffixThenOffset) {
  struct Case {
    verify::Coordinates a, b;
    int sign;
  };
  // As text, 999999 sorts after 1000000, so the suffix has to be compared as a number. In the last
  // case b.000002 comes before a.000003: the suffix decides, not the name in front of it.
  const std::vector<Case> cases{
      {{"mysql-bin.000009", 900}, {"mysql-bin.000010", 4}, -1},
      {{"mysql-bin.999999", 4}, {"mysql-bin.1000000", 4}, -1},
      {{"mysql-bin.000010", 500}, {"mysql-bin.000010", 500}, 0},
      {{"mysql-bin.000010", 501}, {"mysql-bin.000010", 500}, 1},
      {{"b.000002", 4}, {"a.000003", 4}, -1},
  };
  for (const auto& c : cases) {
    int got = verify::CompareCoordinates(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so CompareCoordinates may return any number with the right
    // sign.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a.Text() << " vs " << c.b.Text();
  }
  // Within one file the distance is the difference of the offsets, 350 - 100 = 250. A position
  // already past the target gives 0 instead of wrapping around, and positions in different files
  // give no value.
  EXPECT_EQ(verify::BytesBehind({"f.000001", 100}, {"f.000001", 350}), 250u);
  EXPECT_EQ(verify::BytesBehind({"f.000001", 400}, {"f.000001", 350}), 0u);
  EXPECT_FALSE(verify::BytesBehind({"f.000001", 100}, {"f.000002", 4}).has_value());
}

TEST(Options, ParseAndReject) {
  // The table name is split at its first dot, so b.c.d means table c.d in database b. Zero
  // rechecks is a valid setting, and the primary port, which is not given here, stays unset.
  auto o = verify::ParseOptions({"--database", "a", "--table", "b.c.d", "--print-repair", "--secondary-port", "3469",
                                 "--rechecks", "0"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->databases, std::vector<std::string>{"a"});
  ASSERT_EQ(o->tables.size(), 1u);
  EXPECT_EQ(o->tables[0].database, "b");
  EXPECT_EQ(o->tables[0].table, "c.d");
  EXPECT_TRUE(o->printRepair);
  EXPECT_FALSE(o->primaryPort.has_value());
  EXPECT_EQ(o->secondaryPort, 3469);
  EXPECT_EQ(o->rechecks, 0);
  // Each list breaks one rule: a table without a database, an option without its value, a port
  // above 65535, --all together with --database, a malformed duration, and an unknown option.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--table", "nodot"}, {"--database"}, {"--secondary-port", "70000"}, {"--all", "--database", "x"},
           {"--chunk-time", "5x"}, {"--frobnicate"}}) {
    EXPECT_FALSE(verify::ParseOptions(bad).ok()) << bad[0];
  }
}

}  // namespace
