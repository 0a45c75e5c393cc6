/*
 * Turns a test server's binlog files into separate raw events and decoded row values into text, so
 * that decoder tests can work on real bytes without a replication connection. EventsSince asks the
 * server for its file names, reads the finished files straight from its data directory and cuts
 * them with SplitEvents. The test process must therefore be able to read that directory. Describe
 * and SameValue print and compare the values decoded from those events.
 */
#pragma once
// Helpers of the decoder's tests: the binlog files of a test primary, read
// from disk and cut into events, and readable forms of decoded values.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/binlogclient/decoder.h"
#include "platform/common/hex.h"
#include "support/test_servers.h"

namespace decodertest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadWholeFile(const std::string& path) {
  // A file that cannot be opened gives an empty result, which SplitEvents then reports as a test
  // failure.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A binlog file is the magic 0xfe 'b' 'i' 'n' and then whole events, each
// giving its own length at header offset 9.
inline std::vector<Bytes> SplitEvents(const Bytes& file) {
  std::vector<Bytes> events;
  EXPECT_GE(file.size(), 4u);
  if (file.size() < 4) return events;
  EXPECT_EQ(file[0], 0xfe);
  size_t pos = 4;
  while (pos + 19 <= file.size()) {
    // The length is little-endian: bytes 2a 01 00 00 give 0x12a, or 298. The top byte is widened
    // first because shifting it as a signed int could reach the sign bit.
    const uint32_t len = file[pos + 9] | (file[pos + 10] << 8) | (file[pos + 11] << 16) | (uint32_t{file[pos + 12]} << 24);
    // A length below the 19 byte header could keep the loop from advancing, and one past the end
    // would copy beyond the buffer.
    if (len < 19 || pos + len > file.size()) break;
    events.emplace_back(file.begin() + pos, file.begin() + pos + len);
    pos += len;
  }
  EXPECT_EQ(pos, file.size()) << "binlog file ends inside an event";
  return events;
}

inline std::string CurrentBinlog(const testsupport::TestServer& server) {
  std::string out = server.Sql("SHOW MASTER STATUS");
  return out.substr(0, out.find('\t'));
}

// The whole events of the binlog files from `first` up to the current one
// (excluded), in order.
inline std::vector<Bytes> EventsSince(const testsupport::TestServer& server, const std::string& first) {
  // The current file is left out, so events still in it are not returned; callers must rotate the
  // log first to get them.
  const std::string current = CurrentBinlog(server);
  std::vector<Bytes> all;
  std::istringstream index(server.Sql("SHOW BINARY LOGS"));
  std::string line;
  bool on = false;
  while (std::getline(index, line)) {
    const std::string name = line.substr(0, line.find('\t'));
    // With files 1, 2 and 3, starting at 2 while 3 is current, only file 2 is read. If the first
    // file is also the current one, the result is empty.
    if (name == first) on = true;
    if (name == current) break;
    if (!on) continue;
    for (auto& e : SplitEvents(ReadWholeFile(server.dataDir() + "/" + name))) all.push_back(std::move(e));
  }
  return all;
}

inline const char* KindName(binlog::RowValue::Kind k) {
  using K = binlog::RowValue::Kind;
  switch (k) {
    case K::kNull: return "null";
    case K::kSigned: return "signed";
    case K::kUnsigned: return "unsigned";
    case K::kFloat: return "float";
    case K::kDouble: return "double";
    case K::kText: return "text";
    case K::kBytes: return "bytes";
    case K::kBits: return "bits";
  }
  return "?";
}

inline std::string Hex(std::string_view s) {
  std::string out;
  platform::AppendHexDigits(out, s, platform::HexCase::kLower);
  return out;
}

inline std::string Describe(const binlog::RowValue& v) {
  using K = binlog::RowValue::Kind;
  std::ostringstream o;
  // A signed 7 of width 4 reads "signed/4 7". Text is also shown in hex, so bytes that print badly
  // can still be compared.
  o << KindName(v.kind());
  switch (v.kind()) {
    case K::kNull: break;
    case K::kSigned: o << "/" << int(v.width()) << " " << v.asSigned(); break;
    case K::kUnsigned: o << "/" << int(v.width()) << " " << v.asUnsigned(); break;
    case K::kFloat: o << " " << v.asFloat(); break;
    case K::kDouble: o << " " << v.asDouble(); break;
    case K::kText: o << " enc" << int(v.encoding()) << " '" << v.str() << "' (" << Hex(v.str()) << ")"; break;
    case K::kBytes: o << " " << Hex(v.str()); break;
    case K::kBits: o << "/" << int(v.bitCount()) << " " << v.bits(); break;
  }
  return o.str();
}

inline bool SameValue(const binlog::RowValue& a, const binlog::RowValue& b) {
  using K = binlog::RowValue::Kind;
  // Equal kinds come first, so the accessors below fit both values. Width and encoding count too:
  // a 7 of width 4 differs from a 7 of width 8.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNull: return true;
    case K::kSigned: return a.width() == b.width() && a.asSigned() == b.asSigned();
    case K::kUnsigned: return a.width() == b.width() && a.asUnsigned() == b.asUnsigned();
    case K::kFloat: return a.asFloat() == b.asFloat();
    case K::kDouble: return a.asDouble() == b.asDouble();
    case K::kText: return a.str() == b.str() && a.encoding() == b.encoding();
    case K::kBytes: return a.str() == b.str();
    case K::kBits: return a.bitCount() == b.bitCount() && a.bits() == b.bits();
  }
  return false;
}

}  // namespace decodertest
