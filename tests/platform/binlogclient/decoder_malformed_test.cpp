// Real events cut short at every length and with random bytes changed: the
// decoder gives errors, never a crash or a read out of bounds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "platform/binlogclient/decoder.h"
#include "support/test_servers.h"

namespace {

using binlog::EventDecoder;
using decodertest::Bytes;
using testsupport::TestServer;

// Collects the events of one varied workload from a primary once, then feeds damaged copies of
// them to the decoder. SetUp fills g_events before the first test, and the tests copy an event
// before changing it. Because a damaged format description or table map can alter what a decoder
// remembers, Prime replays the intact ones to bring it back to a known state. The same events can
// also be written out as seed inputs for fuzzing.
std::unique_ptr<TestServer> g_primary;
std::vector<Bytes> g_events;  // FDE, then the events of the workload

// Every kind of column, statements, and compressed events.
const char* const kWorkload =
    "CREATE TABLE m1 (id INT PRIMARY KEY, a TINYINT UNSIGNED, b DECIMAL(30,10), c YEAR, d BIT(10),"
    " e ENUM('x','y'), f SET('p','q'), g DATE, h TIME(3), i DATETIME(6), j TIMESTAMP(2), k CHAR(20),"
    " l VARCHAR(300), n BINARY(8), o BLOB, p JSON, q GEOMETRY, r DOUBLE, s FLOAT, t BIGINT);"
    "INSERT INTO m1 VALUES (1, 200, -12.5, 2024, b'101', 'y', 'p,q', '2024-01-02', '-01:02:03.456',"
    " '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.5', 'chars', REPEAT('v', 280), X'0102',"
    " X'DEADBEEF', '[1]', ST_GeomFromText('POINT(1 2)'), 2.5, 1.25, -5), (2, NULL, NULL, NULL, NULL, NULL,"
    " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
    "UPDATE m1 SET l = 'short', a = 1 WHERE id = 1; DELETE FROM m1 WHERE id = 2;"
    "SET GLOBAL log_bin_compress=ON; SET GLOBAL log_bin_compress_min_len=10;";

class PrimaryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_primary = TestServer::Start("decoder-malformed", 3332, testsupport::Role::kPrimary);
    // Full metadata is switched on before the workload, so its table maps carry the optional
    // fields and these get damaged too. The flush gives the workload a file of its own.
    g_primary->Sql("SET GLOBAL binlog_row_metadata=FULL; FLUSH BINARY LOGS");
    const std::string first = decodertest::CurrentBinlog(*g_primary);
    g_primary->Sql(std::string("USE velmora; SET time_zone='+00:00'; ") + kWorkload);
    // A new session sees compression on.
    g_primary->Sql("USE velmora; CREATE TABLE m2 (id INT PRIMARY KEY, v VARCHAR(100));"
                   "INSERT INTO m2 VALUES (1, REPEAT('c', 90)), (2, 'two'); UPDATE m2 SET v = 'x';");
    g_primary->Sql("SET GLOBAL log_bin_compress=OFF; FLUSH BINARY LOGS");
    // Read after the closing flush, when the workload's file is complete.
    g_events = decodertest::EventsSince(*g_primary, first);
    WriteSeedsIfAsked();
  }
  void TearDown() override { g_primary.reset(); }

 private:
  // DECODER_FUZZ_SEEDS=dir writes the events as seed inputs of the fuzz target.
  static void WriteSeedsIfAsked() {
    // Without the variable nothing is written, so a normal run leaves no files behind.
    const char* dir = std::getenv("DECODER_FUZZ_SEEDS");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    // All events end to end without a separator; the fuzz target finds the boundaries from the
    // size field of each event.
    std::ofstream all(std::string(dir) + "/whole_file", std::ios::binary);
    for (size_t i = 0; i < g_events.size(); ++i) {
      all.write(reinterpret_cast<const char*>(g_events[i].data()), g_events[i].size());
      // Event 0 is the format description, which already opens every other seed, so it gets no
      // file of its own.
      if (i == 0) continue;
      std::ofstream one(std::string(dir) + "/event_" + std::to_string(i), std::ios::binary);
      one.write(reinterpret_cast<const char*>(g_events[0].data()), g_events[0].size());  // the format first
      one.write(reinterpret_cast<const char*>(g_events[i].data()), g_events[i].size());
    }
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrimaryEnvironment);

// Write, update and delete rows events of version 1: 23 to 25 plain, 166 to 168 compressed.
bool IsRows(uint8_t type) { return (type >= 23 && type <= 25) || (type >= 166 && type <= 168); }

// A decoder that has seen the format and every table map of the workload.
void Prime(EventDecoder& decoder) {
  // Replays in file order, and may be called again on a used decoder to replace whatever a damaged
  // event left there. An assertion in here ends only this function, not the calling test.
  for (const auto& e : g_events) {
    if (e[4] == binlog::kFormatDescriptionEvent || e[4] == binlog::kTableMapEvent) {
      ASSERT_TRUE(decoder.Decode(e, "test").ok());
    }
  }
}

// Writes the low four bytes of `n`, little-endian, at offset 9. The event must have at least 13
// bytes.
void SetSize(Bytes& e, size_t n) {
  for (int i = 0; i < 4; ++i) e[9 + i] = static_cast<uint8_t>(n >> (8 * i));
}

TEST(DecoderMalformed, WorkloadDecodesWhole) {
  EventDecoder decoder;
  size_t rows = 0, compressed = 0;
  for (const auto& e : g_events) {
    auto ev = decoder.Decode(e, "test");
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    rows += std::holds_alternative<binlog::RowsEvent>(ev->body);
    compressed += e[4] >= binlog::kQueryCompressedEvent && e[4] <= binlog::kDeleteRowsCompressedEvent;
  }
  // Insert, update and delete on m1, then insert and update on m2, one rows event each.
  EXPECT_EQ(rows, 5u);
  EXPECT_GE(compressed, 3u);
}

TEST(DecoderMalformed, EveryTruncationIsAnErrorOrFewerRows) {
  EventDecoder decoder;
  Prime(decoder);
  for (size_t k = 0; k < g_events.size(); ++k) {
    const Bytes& whole = g_events[k];
    size_t wholeRows = 0;
    if (IsRows(whole[4])) {
      Prime(decoder);
      auto ev = decoder.Decode(whole, "test");
      ASSERT_TRUE(ev.ok());
      // The upper limit for the cuts below: one that still decodes must give fewer rows than this.
      wholeRows = std::get<binlog::RowsEvent>(ev->body).rows.size();
    }
    for (size_t len = 0; len < whole.size(); ++len) {
      Bytes cut(whole.begin(), whole.begin() + len);
      // As received (the size field disagrees), and with the size field
      // telling the cut length, so that the body itself runs short.
      auto asReceived = decoder.Decode(cut, "test");
      EXPECT_FALSE(asReceived.ok()) << "event " << k << " cut to " << len;
      // Shorter than a header: there may be no whole size field to overwrite, and a cut to 10
      // bytes would make SetSize write past the end.
      if (len < 19) continue;
      SetSize(cut, len);
      auto ev = decoder.Decode(cut, "test");
      // A cut can fall exactly between two rows, which leaves a well-formed event: the two-row
      // INSERT may come out with one row. Success is therefore accepted, but not with the full
      // number of rows.
      if (ev.ok() && IsRows(whole[4])) {
        EXPECT_LT(std::get<binlog::RowsEvent>(ev->body).rows.size(), wholeRows)
            << "event " << k << " cut to " << len;
      }
      if (!ev.ok()) {
        // The position label passed to Decode has to appear in the error, so that a failure can be
        // traced to its event.
        EXPECT_NE(ev.error().message().find("test"), std::string::npos) << ev.error().message();
      }
      // A cut map or format that still decoded may have replaced the intact one, which would
      // distort the results for later lengths and events.
      if (whole[4] == binlog::kTableMapEvent || whole[4] == binlog::kFormatDescriptionEvent) Prime(decoder);
    }
  }
}

TEST(DecoderMalformed, StatusVariablesPastTheirBlockLeaveTheStatementReadable) {
  EventDecoder decoder;
  Prime(decoder);
  size_t seen = 0;
  for (const Bytes& whole : g_events) {
    if (whole[4] != binlog::kQueryEvent) continue;
    auto plain = decoder.Decode(whole, "test");
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    // Refers into `plain`, which stays alive while the damaged copy is decoded with the same
    // decoder.
    const auto& want = std::get<binlog::QueryEvent>(plain->body);
    ASSERT_FALSE(want.context.statusMalformed);
    ASSERT_TRUE(want.context.flags2.has_value());
    // The first variable becomes a catalog name claiming 255 bytes.
    Bytes bad = whole;
    // The 13 bytes after the header are the thread id (4), the execution time (4), the length of
    // the database name (1), the error code (2) and the length of the status block (2). The status
    // variables therefore start at offset 32.
    const size_t block = 19 + 13;
    bad[block] = 2;
    bad[block + 1] = 0xff;
    auto ev = decoder.Decode(bad, "test");
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    const auto& got = std::get<binlog::QueryEvent>(ev->body);
    EXPECT_TRUE(got.context.statusMalformed);
    // The broken variable is the first one and its true length is unknown, so those after it
    // cannot be located and must stay empty.
    EXPECT_FALSE(got.context.flags2.has_value());
    EXPECT_FALSE(got.context.clientCollation.has_value());
    // The status block's own length, in the fixed part, is untouched; it leads to the database
    // name and the statement whatever the block contains.
    EXPECT_EQ(got.statement, want.statement);
    EXPECT_EQ(got.database, want.database);
    ++seen;
  }
  // Fails if the workload gave no plain query event, in which case the loop would have checked
  // nothing.
  EXPECT_GT(seen, 0u);
}

TEST(DecoderMalformed, RandomByteChangesNeverCrash) {
  EventDecoder decoder;
  Prime(decoder);
  // A fixed seed makes the sequence of changes repeatable for the same events.
  std::mt19937 rng(20240101);
  size_t failures = 0, runs = 0;
  for (int round = 0; round < 30000; ++round) {
    Bytes e = g_events[rng() % g_events.size()];
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      // Mostly past the size field, so that the body is what gets parsed.
      const size_t at = e.size() > 13 && rng() % 8 != 0 ? 13 + rng() % (e.size() - 13) : rng() % e.size();
      // The mask is 1 to 255 and never 0, so each step really changes the byte; a second hit on
      // the same byte may still undo the first.
      e[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    auto ev = decoder.Decode(e, "test");
    ++runs;
    failures += !ev.ok();
    // Looks at the type after the changes, since that is the one the decoder acted on: a changed
    // type byte can turn another event into a table map.
    if (e[4] == binlog::kTableMapEvent || e[4] == binlog::kFormatDescriptionEvent) Prime(decoder);
  }
  // Getting through all rounds is the main result; this adds that at least some of the damage was
  // reported as an error.
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(runs, 30000u);
}

}  // namespace
