// The order of binlog file names and positions.

#include "platform/binlogclient/binlog_file_name.h"

#include <gtest/gtest.h>

#include <string>

namespace binlog {
namespace {

// Table-driven checks that binlog coordinates sort by the number in the file name and then by
// offset. Each name pair goes through CompareBinlogFileNames in both directions, so a row states
// only one of them. Position rows pair a file name with an offset and go through
// CompareBinlogPositions one way. The name table ends with pairs that share no base or lack a
// numeric suffix, where plain text order is expected instead.
struct NameCase {
  std::string a;
  std::string b;
  std::strong_ordering expected;
};

class FileNameOrder : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameOrder, ComparesBySuffixNumber) {
  const NameCase& c = GetParam();
  EXPECT_TRUE(CompareBinlogFileNames(c.a, c.b) == c.expected) << c.a << " vs " << c.b;
  // The reverse order holds too.
  const auto reversed = c.expected == std::strong_ordering::less      ? std::strong_ordering::greater
                        : c.expected == std::strong_ordering::greater ? std::strong_ordering::less
                                                                      : std::strong_ordering::equal;
  // The expectation is mirrored instead of being listed twice, so a comparison that depends on
  // which argument comes first fails here even if the forward check passed.
  EXPECT_TRUE(CompareBinlogFileNames(c.b, c.a) == reversed) << c.b << " vs " << c.a;
}

// Text order alone would fail several rows: '9' sorts after '1', which would put 999999 after
// 1000000 and 2 after 000010. The pair 18446744073709551615 and 18446744073709551616 straddles the
// largest uint64_t, so the suffix cannot simply be parsed into one. For 00001x against 000010 the
// text decides at the last character, where 'x' is greater than '0'.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameOrder,
    ::testing::Values(NameCase{"mysql-bin.000009", "mysql-bin.000010", std::strong_ordering::less},
                      NameCase{"mysql-bin.000010", "mysql-bin.000010", std::strong_ordering::equal},
                      NameCase{"mysql-bin.999999", "mysql-bin.1000000", std::strong_ordering::less},
                      NameCase{"mysql-bin.1000000", "mysql-bin.1000001", std::strong_ordering::less},
                      NameCase{"mysql-bin.9999999", "mysql-bin.10000000", std::strong_ordering::less},
                      NameCase{"mysql-bin.2", "mysql-bin.000010", std::strong_ordering::less},
                      NameCase{"mysql-bin.18446744073709551615", "mysql-bin.18446744073709551616",
                               std::strong_ordering::less},
                      NameCase{"mysql.bin.000002", "mysql.bin.000010", std::strong_ordering::less},
                      // Without a common base or a numeric suffix there is only the text.
                      NameCase{"a-bin.000009", "b-bin.000001", std::strong_ordering::less},
                      NameCase{"mysql-bin", "mysql-bin.000001", std::strong_ordering::less},
                      NameCase{"mysql-bin.00001x", "mysql-bin.000010", std::strong_ordering::greater},
                      NameCase{"", "mysql-bin.000001", std::strong_ordering::less}));

struct PositionCase {
  std::string fileA;
  uint64_t offsetA;
  std::string fileB;
  uint64_t offsetB;
  std::strong_ordering expected;
};

class PositionOrder : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PositionOrder, FileFirstThenOffset) {
  const PositionCase& c = GetParam();
  // The offset may decide only when the file names compare equal.
  EXPECT_TRUE(CompareBinlogPositions(c.fileA, c.offsetA, c.fileB, c.offsetB) == c.expected)
      << c.fileA << ":" << c.offsetA << " vs " << c.fileB << ":" << c.offsetB;
}

// Offset 900000 in file 9 still comes before offset 4 in file 10, and 5000 in file 999999 before 4
// in file 1000000; within one file, 400 comes after 399.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionOrder,
    ::testing::Values(PositionCase{"mysql-bin.000009", 900000, "mysql-bin.000010", 4, std::strong_ordering::less},
                      PositionCase{"mysql-bin.999999", 5000, "mysql-bin.1000000", 4, std::strong_ordering::less},
                      PositionCase{"mysql-bin.000010", 400, "mysql-bin.000010", 399, std::strong_ordering::greater},
                      PositionCase{"mysql-bin.000010", 400, "mysql-bin.000010", 400, std::strong_ordering::equal}));

}  // namespace
}  // namespace binlog
