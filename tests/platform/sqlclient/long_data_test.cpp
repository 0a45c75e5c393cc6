// Prepared statements whose large string arguments travel in pieces, on a
// server with a small max_allowed_packet.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sqlclient/pool.h"
#include "support/test_servers.h"

namespace {

using sql::Value;
using testsupport::Role;
using testsupport::TestServer;
using namespace std::string_literals;

constexpr uint64_t kPacket = 4 * 1024 * 1024;
constexpr size_t kPiece = 1024 * 1024;
constexpr size_t kReadChunk = 1024 * 1024;  // rows the server sends must fit its packet too

// One server serves the whole suite, while each test gets its own pool and an empty table, so
// tests can reuse the same ids.
class LongData : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Released into a raw static pointer, so that TearDownTestSuite decides when the server ends
    // rather than a static destructor.
    server_ = TestServer::Start("sqlclient-long-data", 3422, Role::kSecondary,
                                {"--max-allowed-packet=" + std::to_string(kPacket)})
                  .release();
    server_->Sql(
        "CREATE TABLE velmora.big (id INT PRIMARY KEY, b LONGBLOB, t LONGTEXT CHARACTER SET utf8mb4, "
        "l LONGTEXT CHARACTER SET latin1, n INT, d DOUBLE)");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    pool_ = server_->OpenPool("velmora");
    server_->Sql("DELETE FROM velmora.big");
  }

  // A column's stored bytes (not converted for the client), read in chunks
  // that each fit one packet.
  std::string Stored(const std::string& column, int id) {
    int64_t length = -1;
    // LENGTH counts bytes. A NULL column gives -1, so the loop does not run and the result is
    // empty.
    auto s = pool_->QueryRow("SELECT IFNULL(LENGTH(" + column + "), -1) FROM velmora.big WHERE id = ?", {int64_t{id}},
                             {length});
    EXPECT_FALSE(s) << s->message();
    std::string out;
    // SUBSTRING counts from 1, and the cast makes it count bytes instead of characters. A length
    // of 3145729 takes four reads, at 1, 1048577, 2097153 and 3145729, the last for a single byte.
    for (int64_t at = 1; at <= length; at += kReadChunk) {
      std::string chunk;
      auto c = pool_->QueryRow("SELECT SUBSTRING(CAST(" + column + " AS BINARY), ?, ?) FROM velmora.big WHERE id = ?",
                               {at, int64_t{kReadChunk}, int64_t{id}}, {chunk});
      EXPECT_FALSE(c) << c->message();
      out += chunk;
    }
    return out;
  }

  static inline TestServer* server_ = nullptr;
  std::shared_ptr<sql::Pool> pool_;
};

// Repeats the unit and cuts the last copy to the exact size: seven bytes of a four-byte unit are
// one copy and three bytes more. The unit must not be empty, or the loop would not end.
std::string Pattern(size_t size, std::string_view unit) {
  std::string s;
  s.reserve(size);
  while (s.size() < size) s.append(unit.substr(0, size - s.size()));
  return s;
}

TEST_F(LongData, ValuesArriveWholeWithTheirCharacterSetMeaning) {
  struct Case {
    const char* label;
    std::string column;
    std::string value;
    bool binary;
    std::string stored;  // what the column holds afterwards
  };
  // As hex digits this would take over 6 MiB, past the 4 MiB packet. The s suffix keeps the
  // pattern's leading zero byte.
  const std::string binary = Pattern(3 * 1024 * 1024 + 7, "\x00\xFF\x01\x80"s);
  // The size is a multiple of the three-byte unit. Pieces of 1 MiB put a cut at byte 2097152,
  // which is 3 * 699050 + 2 and so falls between C3 and A9.
  const std::string utf8 = Pattern(3 * 1024 * 1024 + 3, "a\xC3\xA9");  // whole characters; the pieces cut them
  const Case cases[] = {
      {"binary whose hex text would not fit", "b", binary, true, binary},
      {"utf-8 text split inside its characters", "t", utf8, false, utf8},
      // Text is converted from the connection's utf8mb4 as a quoted literal
      // would be; binary is stored as it stands, as an X'..' literal would be.
      {"text into latin1", "l", Pattern(2 * 1024 * 1024, "\xC3\xA9"), false, Pattern(1024 * 1024, "\xE9")},
      {"binary into latin1", "l", Pattern(2 * 1024 * 1024, "\xC3\xA9"), true, Pattern(2 * 1024 * 1024, "\xC3\xA9")},
      {"short text", "l", "\xC3\xA9", false, "\xE9"},
      {"short binary", "l", "\xC3\xA9", true, "\xC3\xA9"},
      {"exactly one piece", "b", Pattern(kPiece, "\xFE"), true, Pattern(kPiece, "\xFE")},
      {"empty", "b", "", true, ""},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a row of its own, which Stored then reads back by id.
    ++id;
    auto done = pool_->ExecuteInPieces("INSERT INTO velmora.big (id, " + c.column + ") VALUES (?, ?)",
                                       {{int64_t{id}}, {c.value, c.binary}}, kPiece);
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(*done, 1);
    std::string stored = Stored(c.column, id);
    EXPECT_EQ(stored.size(), c.stored.size());
    // Compared outside EXPECT_EQ so that a mismatch does not print megabytes.
    EXPECT_TRUE(stored == c.stored);
  }
}

TEST_F(LongData, LargeValuesInConditionsAndBesideOtherKinds) {
  const std::string before = Pattern(3 * 1024 * 1024, "\x01\x02\xFF"s);
  const std::string after = Pattern(3 * 1024 * 1024 + 1, "\x03\x04\xFE"s);
  auto inserted = pool_->ExecuteInPieces("INSERT INTO velmora.big (id, b, n, d, t) VALUES (?, ?, ?, ?, ?)",
                                         {{int64_t{1}}, {before, true}, {Value{}}, {2.5}, {"x"s}}, kPiece);
  ASSERT_TRUE(inserted.ok()) << inserted.error().message();

  // Together larger than one packet; the large value both assigns and selects the row.
  auto updated =
      pool_->ExecuteInPieces("UPDATE velmora.big SET b = ?, n = ? WHERE b = ?",
                             {{after, true}, {int64_t{7}}, {before, true}}, kPiece);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(*updated, 1);
  EXPECT_TRUE(Stored("b", 1) == after);
  EXPECT_EQ(server_->Sql("SELECT n, d, t, LENGTH(b) FROM velmora.big WHERE id = 1"), "7\t2.5\tx\t3145729\n");

  // The update replaced this value, so the condition matches nothing; that is a success with zero
  // rows, not an error.
  auto missed = pool_->ExecuteInPieces("DELETE FROM velmora.big WHERE b = ?", {{before, true}}, kPiece);
  ASSERT_TRUE(missed.ok()) << missed.error().message();
  EXPECT_EQ(*missed, 0);
  auto deleted = pool_->ExecuteInPieces("DELETE FROM velmora.big WHERE b = ?", {{after, true}}, kPiece);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, 1);
}

TEST_F(LongData, AValueAboveTheServersLimitFailsAndThePoolGoesOn) {
  // One byte above the packet limit in total, though each piece is far below it.
  const std::string tooLong = Pattern(kPacket + 1, "\xAA");
  auto refused =
      pool_->ExecuteInPieces("INSERT INTO velmora.big (id, b) VALUES (?, ?)", {{int64_t{1}}, {tooLong, true}}, kPiece);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("max_allowed_packet"), std::string::npos) << refused.error().message();
  EXPECT_EQ(server_->Sql("SELECT COUNT(*) FROM velmora.big"), "0\n");
  // A piece size of zero is refused even where the arguments are small.
  EXPECT_FALSE(pool_->ExecuteInPieces("INSERT INTO velmora.big (id) VALUES (?)", {{int64_t{3}}}, 0).ok());
  // Shows that the pool still works after the refusals.
  auto next = pool_->ExecuteInPieces("INSERT INTO velmora.big (id, b) VALUES (?, ?)", {{int64_t{2}}, {"ok"s}}, kPiece);
  ASSERT_TRUE(next.ok()) << next.error().message();
}

TEST_F(LongData, MaxAllowedPacketIsReadOncePerPool) {
  auto first = pool_->MaxAllowedPacket();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, kPacket);

  server_->Sql("SET GLOBAL max_allowed_packet = " + std::to_string(2 * kPacket));
  auto again = pool_->MaxAllowedPacket();
  auto fresh = server_->OpenPool("velmora")->MaxAllowedPacket();
  // Put back before the ASSERTs below, because a failed one returns at once and would leave the
  // shared server at 8 MiB for any test that follows.
  server_->Sql("SET GLOBAL max_allowed_packet = " + std::to_string(kPacket));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*again, kPacket);
  EXPECT_EQ(*fresh, 2 * kPacket);

  auto closed = server_->OpenPool("velmora");
  closed->Close();
  // This pool was closed before it ever read the limit, so it has no earlier answer to give.
  EXPECT_FALSE(closed->MaxAllowedPacket().ok());
}

}  // namespace
