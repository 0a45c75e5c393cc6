/*
 * Orders binlog files by splitting each name at its last full stop and comparing the suffixes as
 * digit strings, which cannot overflow however long they grow. Positions compare by file first and
 * by offset only within the same file.
 */
#include "platform/binlogclient/binlog_file_name.h"

#include <algorithm>

namespace binlog {
namespace {

struct SplitName {
  std::string_view base;    // up to and with the last full stop
  std::string_view number;  // the digits after it, without leading zeros
  bool numbered = false;
};

SplitName Split(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string_view digits = name.substr(dot + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  // An all-zero suffix finds no other digit, so the minimum strips it to an empty string, which
  // sorts below every other number.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return {name.substr(0, dot + 1), digits, true};
}

// Decimal digit strings without leading zeros, of any length.
std::strong_ordering CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger: 1000000 follows 999999.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering CompareBinlogFileNames(std::string_view a, std::string_view b) {
  const SplitName sa = Split(a), sb = Split(b);
  if (sa.numbered && sb.numbered && sa.base == sb.base) {
    if (auto order = CompareNumbers(sa.number, sb.number); order != 0) return order;
  }
  // Equal numbers also land here, so "bin.01" sorts before "bin.1" and only identical names
  // compare equal.
  return a.compare(b) <=> 0;
}

std::strong_ordering CompareBinlogPositions(std::string_view fileA, uint64_t offsetA, std::string_view fileB,
                                            uint64_t offsetB) {
  if (auto order = CompareBinlogFileNames(fileA, fileB); order != 0) return order;
  return offsetA <=> offsetB;
}

}  // namespace binlog
