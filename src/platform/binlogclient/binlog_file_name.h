#pragma once
// Order of binlog files and positions. A primary names its binlog files
// base.NNNNNN and counts the suffix up; past 999999 the suffix grows a
// digit, so the names must be compared by number, not as text.

#include <compare>
#include <cstdint>
#include <string_view>

namespace binlog {

// Names of one base compare by their numeric suffix (".999999" before
// ".1000000"); names without one, or of different bases, compare as text.
std::strong_ordering CompareBinlogFileNames(std::string_view a, std::string_view b);

// file:offset pairs in stream order.
std::strong_ordering CompareBinlogPositions(std::string_view fileA, uint64_t offsetA, std::string_view fileB,
                                            uint64_t offsetB);

}  // namespace binlog
