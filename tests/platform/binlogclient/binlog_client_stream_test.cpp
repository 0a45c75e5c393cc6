// The binlog client against real primaries: start positions, the event
// sequence, rotation, checksums, deadlines, close and errors.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "binlog_client_support.h"

namespace binlogtest {
namespace {

using binlog::BinlogClient;
using binlog::Event;
using testsupport::Role;
using testsupport::TestServer;

// Both pointers are borrowed from the Servers environment below. They are null until its SetUp has
// run and null again after its TearDown, so only test bodies and the helpers they call may use
// them.
TestServer* primary = nullptr;      // binlog_checksum CRC32
TestServer* nonePrimary = nullptr;  // binlog_checksum NONE

// The two servers live for the whole test program, so tables, binlog files and global settings
// left by one test are still there for the next. That is why most tests read a fresh position from
// MasterStatus before they stream, and why each creates tables under names of its own.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    crc_ = TestServer::Start("bc-stream-crc", 3340, Role::kPrimary, {"--binlog-row-metadata=FULL"});
    none_ = TestServer::Start("bc-stream-none", 3343, Role::kPrimary, {"--binlog-checksum=NONE"});
    primary = crc_.get();
    nonePrimary = none_.get();
  }
  void TearDown() override {
    // The borrowed pointers are cleared before the owners are reset, so they never point at a
    // destroyed server.
    primary = nonePrimary = nullptr;
    crc_.reset();
    none_.reset();
  }

 private:
  std::unique_ptr<TestServer> crc_, none_;
};

// googletest takes ownership of the environment, so nothing here deletes it. The variable exists
// only so that its initialiser registers the environment before the tests run.
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new Servers);

// Each refusal is checked by a word of its message, not just by the failure. The server id is made
// valid before the flavor is changed, so the second refusal can only be about the flavor.
TEST(BinlogClientCreate, RefusesServerIdZeroAndOtherFlavors) {
  binlog::BinlogClientSettings s = SettingsFor(*primary, 0);
  auto zero = BinlogClient::Create(s);
  ASSERT_FALSE(zero.ok());
  EXPECT_NE(zero.error().message().find("server id"), std::string::npos) << zero.error().message();

  s.serverId = 100;
  s.flavor = "mysql";
  auto mysql = BinlogClient::Create(s);
  ASSERT_FALSE(mysql.ok());
  EXPECT_NE(mysql.error().message().find("mysql"), std::string::npos) << mysql.error().message();
}

TEST(BinlogClientCreate, ConnectsNothing) {
  // A port nobody listens on: creating still succeeds, starting fails.
  binlog::BinlogClientSettings s = SettingsFor(*primary, 100);
  s.port = 3349;
  auto client = NewClient(s);
  ASSERT_TRUE(client);
  // The error must name the endpoint that was tried, which shows that the configured host and port
  // were really used.
  auto stream = client->StartStreaming("", 4);
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().message().find("127.0.0.1:3349"), std::string::npos) << stream.error().message();
}

// One statement of each kind the stream must deliver with its body, checked
// on both checksum settings.
void ExpectEventSequence(TestServer& server, const std::string& table) {
  // The position is read before the statements run, so the stream starts exactly at the end of the
  // old log and the new statements are the first thing read from the file. They are already
  // written when streaming starts, so this test covers catching up, not waiting for live events.
  auto [file, offset] = MasterStatus(server);
  // USE matters here: the table name is unqualified, and the default database is what the query
  // event must report as its database below. Committing the INSERT writes the Xid event at which
  // the fetch stops.
  server.Sql("USE velmora; CREATE TABLE " + table + " (id INT PRIMARY KEY, v VARCHAR(20)); INSERT INTO " + table +
             " VALUES (7, 'seven')");
  auto log = std::make_shared<LogLines>();
  auto client = NewClient(SettingsFor(server, 101, log));
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto events = FetchUntil(*stream, [](const Event& e) { return IsType(e, binlog::kXidEvent); });
  // Six is the number of events checked below: rotate, format description, CREATE, table map, rows
  // and Xid. The assertion also guards the indexing of the first two events.
  ASSERT_GE(events.size(), 6u);

  const auto* rotate = BodyOf<binlog::RotateEvent>(events[0]);
  ASSERT_TRUE(rotate) << "type " << int(events[0].header.type);
  // The opening rotate event is made up by the server for this connection and is not stored in the
  // file. Its logPos is therefore 0, while its body repeats the file and offset that were asked
  // for.
  EXPECT_EQ(events[0].header.logPos, 0u);
  EXPECT_EQ(rotate->nextFile, file);  // exact: no checksum bytes glued on
  EXPECT_EQ(rotate->position, offset);
  EXPECT_EQ(events[1].header.type, binlog::kFormatDescriptionEvent);

  // These pointers refer into the events vector, so it must stay unchanged while they are in use.
  // The loop keeps the last match of each kind.
  const binlog::QueryEvent* create = nullptr;
  const binlog::TableMap* map = nullptr;
  const binlog::RowsEvent* rows = nullptr;
  for (const auto& e : events) {
    if (auto* q = BodyOf<binlog::QueryEvent>(e); q && q->statement.find("CREATE TABLE") != std::string::npos) create = q;
    if (auto* m = TableMapOf(e)) map = m;
    if (IsWriteRows(e)) rows = BodyOf<binlog::RowsEvent>(e);
  }
  ASSERT_TRUE(create);
  EXPECT_EQ(create->database, "velmora");
  EXPECT_NE(create->statement.find(table), std::string::npos) << create->statement;
  ASSERT_TRUE(map);
  EXPECT_EQ(map->schema, "velmora");
  EXPECT_EQ(map->table, table);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  ASSERT_EQ(rows->rows[0].size(), 2u);
  EXPECT_EQ(rows->rows[0][0].asSigned(), 7);
  EXPECT_EQ(rows->rows[0][1].str(), "seven");
  EXPECT_EQ(events.back().header.type, binlog::kXidEvent);
  // An event's logPos is the position just after it. Nothing was written after the commit, so the
  // Xid event must end exactly where the primary says its log ends.
  EXPECT_EQ(events.back().header.logPos, MasterStatus(server).second);

  // The log must name the endpoint and the start position, and the password may appear in no line
  // of it.
  EXPECT_TRUE(log->Contains(fmt::format("127.0.0.1:{}", server.port())));
  EXPECT_TRUE(log->Contains(fmt::format("{}:{}", file, offset)));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find(server.password()), std::string::npos) << line;
}

TEST(BinlogClientStream, DeliversTheEventSequenceWithCrc32) { ExpectEventSequence(*primary, "seq_crc"); }

TEST(BinlogClientStream, DeliversTheEventSequenceWithoutChecksums) { ExpectEventSequence(*nonePrimary, "seq_none"); }

TEST(BinlogClientStream, EmptyFileNameStartsAtTheOldestBinlog) {
  primary->Sql("FLUSH BINARY LOGS");  // so that the oldest is not the newest
  // SHOW BINARY LOGS lists the oldest file first, and the name is the text up to the first tab.
  std::string oldest = primary->Sql("SHOW BINARY LOGS");
  oldest = oldest.substr(0, oldest.find('\t'));
  auto client = NewClient(SettingsFor(*primary, 102));
  auto stream = client->StartStreaming("", 0);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  // The caller named no file, so the opening rotate event is what tells which one the server
  // chose. The offset 0 passed above must come back as 4.
  auto events = FetchUntil(*stream, [](const Event& e) { return IsType(e, binlog::kRotateEvent); });
  ASSERT_FALSE(events.empty());
  const auto* rotate = BodyOf<binlog::RotateEvent>(events.back());
  ASSERT_TRUE(rotate);
  EXPECT_EQ(rotate->nextFile, oldest);
  EXPECT_EQ(rotate->position, 4u);
}

TEST(BinlogClientStream, OffsetBelowFourIsRaisedToFour) {
  auto [file, offset] = MasterStatus(*primary);
  // Position 4 is the first byte after the file's four magic bytes. For each start of 0, 1 and 3
  // the rotate event must report 4, and the next event must be the format description, which is
  // the first event of every binlog file. The client of one round is destroyed before the next
  // round reuses its server id.
  for (uint32_t start : {0u, 1u, 3u}) {
    auto client = NewClient(SettingsFor(*primary, 103));
    auto stream = client->StartStreaming(file, start);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    auto first = (*stream)->FetchEvent(Clock::now() + 10s);
    ASSERT_TRUE(first.ok()) << first.error().message();
    const auto* rotate = BodyOf<binlog::RotateEvent>(first.value());
    ASSERT_TRUE(rotate);
    EXPECT_EQ(rotate->position, 4u);
    auto fde = (*stream)->FetchEvent(Clock::now() + 10s);
    ASSERT_TRUE(fde.ok()) << fde.error().message();
    EXPECT_EQ(fde->header.type, binlog::kFormatDescriptionEvent);
  }
}

TEST(BinlogClientStream, MissingFileFailsWithTheServersText) {
  auto client = NewClient(SettingsFor(*primary, 104));
  // Here the error must come from StartStreaming itself, not from a later fetch. It has to carry
  // the server's own words as well as the file and offset that the client asked for.
  auto stream = client->StartStreaming("mysql-bin.999999", 4);
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().message().find("Could not find first log file name in binary log index file"),
            std::string::npos)
      << stream.error().message();
  EXPECT_NE(stream.error().message().find("mysql-bin.999999:4"), std::string::npos) << stream.error().message();
  // A failed start leaves the client free to start again.
  auto [file, offset] = MasterStatus(*primary);
  auto again = client->StartStreaming(file, offset);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// The first error of a stream, whether StartStreaming or a later fetch gives it.
std::string FirstError(BinlogClient& client, const std::string& file, uint32_t offset) {
  auto stream = client.StartStreaming(file, offset);
  if (!stream.ok()) return stream.error().message();
  // At most 50 fetches of 200 ms each, so about 10 seconds on a silent stream. Events are dropped,
  // and a passed deadline only means that nothing has come yet.
  for (int i = 0; i < 50; ++i) {
    auto ev = (*stream)->FetchEvent(Clock::now() + 200ms);
    if (!ev.ok() && !ev.error().IsDeadlineExceeded()) return ev.error().message();
  }
  // This text contains none of the strings the caller looks for, so a stream that never failed
  // shows up as a readable mismatch.
  return "no error";
}

TEST(BinlogClientStream, RefusedPositionsEndTheStreamWithTheServersTextAndWhere) {
  // The new table makes a query event the last one in the file. An event header alone takes 19
  // bytes, so a position 5 bytes before the end is certain to fall inside that event.
  primary->Sql("CREATE TABLE velmora.refused (id INT)");
  auto [file, end] = MasterStatus(*primary);
  struct Case {
    uint32_t offset;
    std::string serverText;
  } cases[] = {
      {end + 100000, "impossible position"},
      {end - 5, "binlog truncated in the middle of event"},  // inside the last event
  };
  // FirstError is used because the refusal may arrive from the start or from a fetch. Either way
  // the message must hold the server's text, its error number and the requested position.
  for (const auto& c : cases) {
    auto client = NewClient(SettingsFor(*primary, 112));
    std::string error = FirstError(*client, file, c.offset);
    EXPECT_NE(error.find(c.serverText), std::string::npos) << error;
    EXPECT_NE(error.find(fmt::format("{}:{}", file, c.offset)), std::string::npos) << error;
    EXPECT_NE(error.find("1236"), std::string::npos) << error;
  }
}

TEST(BinlogClientStream, SecondStartFailsWhileStreaming) {
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 105));
  // The returned stream pointer is dropped, yet the client goes on streaming: the stream belongs
  // to the client and ends with Close, not with the caller's handle.
  ASSERT_TRUE(client->StartStreaming(file, offset).ok());
  auto second = client->StartStreaming(file, offset);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("already streaming"), std::string::npos) << second.error().message();
  client->Close();
  EXPECT_TRUE(client->StartStreaming(file, offset).ok());  // after Close it may start again
}

TEST(BinlogClientStream, RegistersUnderItsServerId) {
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 4242));
  ASSERT_TRUE(client->StartStreaming(file, offset).ok());
  std::string hosts;
  // The registration is polled for up to 50 rounds of 100 ms, about 5 seconds, so the test does
  // not depend on its being visible the moment StartStreaming returns.
  for (int i = 0; i < 50 && hosts.find("4242") == std::string::npos; ++i) {
    hosts = primary->Sql("SHOW SLAVE HOSTS");
    std::this_thread::sleep_for(100ms);
  }
  // The tab ties the id to the host in the neighbouring column, so a 4242 elsewhere in the listing
  // does not pass.
  EXPECT_NE(hosts.find("4242\t127.0.0.1"), std::string::npos) << hosts;
}

TEST(BinlogClientStream, SameServerIdEndsTheOlderStreamWithTheServersText) {
  auto [file, offset] = MasterStatus(*primary);
  auto first = NewClient(SettingsFor(*primary, 106));
  auto firstStream = first->StartStreaming(file, offset);
  ASSERT_TRUE(firstStream.ok());
  // Draining takes the events already on their way and shows that the first stream is working
  // before the second client appears with the same id.
  Drain(*firstStream);
  auto second = NewClient(SettingsFor(*primary, 106));
  ASSERT_TRUE(second->StartStreaming(file, offset).ok());

  // The loop below assigns the real result; this error is only a starting value.
  platform::Result<Event> ev = platform::Error("none");
  auto end = Clock::now() + 20s;
  // Events and passed deadlines are skipped until another error comes or 20 seconds are over. If
  // time runs out, the last result is an event or a deadline error, and the checks below fail on
  // it.
  do {
    ev = (*firstStream)->FetchEvent(Clock::now() + 200ms);
  } while ((ev.ok() || ev.error().IsDeadlineExceeded()) && Clock::now() < end);
  ASSERT_FALSE(ev.ok());
  EXPECT_NE(ev.error().message().find("same server_uuid/server_id"), std::string::npos) << ev.error().message();
  // The error ends the stream for good.
  auto later = (*firstStream)->FetchEvent(Clock::now() + 200ms);
  ASSERT_FALSE(later.ok());
  EXPECT_FALSE(later.error().IsDeadlineExceeded());
}

TEST(BinlogClientStream, DeadlinePassesOnAnIdlePrimary) {
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 107));
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok());
  Drain(*stream);
  // A wait of 0 ms gives a deadline that has already been reached when the fetch looks at it. That
  // must give the same deadline error as a real wait.
  for (auto wait : {0ms, 50ms, 300ms}) {
    auto ev = (*stream)->FetchEvent(Clock::now() + wait);
    ASSERT_FALSE(ev.ok());
    EXPECT_TRUE(ev.error().IsDeadlineExceeded()) << ev.error().message();
  }
  // The deadline does not end the stream.
  primary->Sql("CREATE TABLE velmora.after_deadline (id INT)");
  auto events = FetchUntil(*stream, [](const Event& e) { return IsType(e, binlog::kQueryEvent); });
  ASSERT_FALSE(events.empty());
}

TEST(BinlogClientStream, CloseWakesABlockedFetch) {
  auto [file, offset] = MasterStatus(*primary);
  const binlog::BinlogClientSettings settings = SettingsFor(*primary, 108);
  auto client = NewClient(settings);
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok());
  Drain(*stream);
  // The fetch may wait 60 seconds, so if it is ready within the 5 seconds allowed below, Close
  // must have woken it and not its own deadline.
  auto fetch = std::async(std::launch::async, [s = *stream] { return s->FetchEvent(Clock::now() + 60s); });
  std::this_thread::sleep_for(300ms);  // both the caller and the reader are blocked now
  auto start = Clock::now();
  client->Close();
  ASSERT_EQ(fetch.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 5s);
  auto ev = fetch.get();
  ASSERT_FALSE(ev.ok());
  // A closed stream must not look like an idle one, because callers such as FetchUntil simply try
  // again after a deadline error.
  EXPECT_FALSE(ev.error().IsDeadlineExceeded());
  client->Close();  // idempotent
  // With nothing written, a dump thread would see its client gone only at its
  // next heartbeat; Close ends it on the primary well before that.
  std::string list;
  // The count covers dump threads of the whole primary, so those of earlier tests must be gone
  // too. Polling stops after half a heartbeat period, so a thread that only noticed at its
  // heartbeat would normally be too late. The newline in the comparison ends the single row of
  // output.
  for (auto end = Clock::now() + settings.heartbeatPeriod / 2; Clock::now() < end;) {
    list = primary->Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND LIKE 'Binlog Dump%'");
    if (list == "0\n") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(list, "0\n");
}

TEST(BinlogClientStream, RotationGivesRealThenArtificialRotate) {
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 109));
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok());
  // This takes the opening rotate event out of the stream. Without it the count below would be
  // three instead of two.
  Drain(*stream);
  primary->Sql("FLUSH BINARY LOGS; CREATE TABLE velmora.after_rotation (id INT)");
  std::string next = MasterStatus(*primary).first;
  ASSERT_NE(next, file);
  auto events = FetchUntil(*stream, [](const Event& e) { return IsType(e, binlog::kQueryEvent); });
  std::vector<const Event*> rotates;
  for (const auto& e : events) {
    if (BodyOf<binlog::RotateEvent>(e)) rotates.push_back(&e);
  }
  ASSERT_EQ(rotates.size(), 2u);
  // The stored rotate event is the first thing written after the start position, so it ends at
  // that position plus its own size. With a start of 1000 and a size of 47, its logPos would be
  // 1047.
  EXPECT_EQ(rotates[0]->header.logPos, offset + rotates[0]->header.eventSize);  // in the old file
  EXPECT_EQ(BodyOf<binlog::RotateEvent>(*rotates[0])->nextFile, next);
  EXPECT_EQ(BodyOf<binlog::RotateEvent>(*rotates[0])->position, 4u);
  // The second rotate event is again made up by the server, this time to announce the file it has
  // moved on to, so its logPos is 0.
  EXPECT_EQ(rotates[1]->header.logPos, 0u);
  EXPECT_EQ(BodyOf<binlog::RotateEvent>(*rotates[1])->nextFile, next);
  EXPECT_EQ(BodyOf<binlog::QueryEvent>(events.back())->statement.find("after_rotation") != std::string::npos, true);
}

TEST(BinlogClientStream, ChecksumChangesMidStream) {
  // The table is created before the position is read, so the stream holds only the inserts and the
  // rotations between them. The statements end with the checksum back at CRC32, which later tests
  // on this primary rely on.
  primary->Sql("CREATE TABLE velmora.sums (id INT PRIMARY KEY)");
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 110));
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok());
  // Changing binlog_checksum rotates the binlog: files of both kinds follow.
  primary->Sql(
      "INSERT INTO velmora.sums VALUES (1); SET GLOBAL binlog_checksum=NONE; INSERT INTO velmora.sums VALUES (2);"
      "SET GLOBAL binlog_checksum=CRC32; INSERT INTO velmora.sums VALUES (3)");
  // The insert of id 3 comes after both changes, so reaching it means the stream has passed
  // through both of them.
  auto events = FetchUntil(*stream, [](const Event& e) {
    auto* rows = BodyOf<binlog::RowsEvent>(e);
    return rows && !rows->rows.empty() && rows->rows[0][0].asSigned() == 3;
  });
  // Comparing the whole list shows that no row was lost, repeated or reordered around a change.
  EXPECT_EQ(WrittenIds(events), (std::vector<int64_t>{1, 2, 3}));
  for (const auto& e : events) {
    if (auto* r = BodyOf<binlog::RotateEvent>(e)) {
      // rfind with position 0 can match only at the start of the string, so this tests for a
      // prefix.
      EXPECT_EQ(r->nextFile.rfind("mysql-bin.", 0), 0u) << r->nextFile;
    }
  }
}

TEST(BinlogClientStream, CompressedEventsArriveAsTheOriginalBytes) {
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 113));
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok());
  primary->Sql(
      "SET GLOBAL log_bin_compress=ON, log_bin_compress_min_len=10;"
      "CREATE TABLE velmora.packed (id INT PRIMARY KEY, v VARCHAR(200));"
      "INSERT INTO velmora.packed VALUES (5, REPEAT('abc', 60));"
      "SET GLOBAL log_bin_compress=OFF");
  // IsWriteRows looks at the decoded body, not at the header type, so it accepts a compressed rows
  // event as well.
  auto events = FetchUntil(*stream, IsWriteRows);
  const binlog::QueryEvent* create = nullptr;
  for (const auto& e : events) {
    // Only the compressed type is accepted, so a found statement proves that the server did
    // compress it and the client unpacked it.
    if (e.header.type == binlog::kQueryCompressedEvent) create = BodyOf<binlog::QueryEvent>(e);
  }
  ASSERT_TRUE(create);
  EXPECT_NE(create->statement.find("CREATE TABLE velmora.packed"), std::string::npos) << create->statement;
  const auto& rows = *BodyOf<binlog::RowsEvent>(events.back());
  EXPECT_EQ(events.back().header.type, binlog::kWriteRowsCompressedEventV1);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0].asSigned(), 5);
  std::string expected;
  // 60 times 3 bytes makes 180, well above the minimum length of 10 set for compression.
  for (int i = 0; i < 60; ++i) expected += "abc";
  EXPECT_EQ(rows.rows[0][1].str(), expected);
}

TEST(BinlogClientStream, EventAbove16MiBArrivesWhole) {
  primary->Sql("CREATE TABLE velmora.big (id INT PRIMARY KEY, b LONGBLOB)");
  auto [file, offset] = MasterStatus(*primary);
  auto client = NewClient(SettingsFor(*primary, 111));
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok());
  // One protocol packet carries at most 16,777,215 bytes, so an event with a 20,000,000 byte value
  // has to be joined from more than one.
  primary->Sql("INSERT INTO velmora.big VALUES (1, REPEAT('x', 20000000))");
  auto events = FetchUntil(*stream, IsWriteRows);
  ASSERT_FALSE(events.empty());
  const auto& ev = events.back();
  // The event holds headers and the id besides the value, so its size must be above that of the
  // value alone.
  EXPECT_GT(ev.header.eventSize, 20000000u);
  const auto* rows = BodyOf<binlog::RowsEvent>(ev);
  ASSERT_EQ(rows->rows.size(), 1u);
  std::string_view blob = rows->rows[0][1].str();
  ASSERT_EQ(blob.size(), 20000000u);
  // Looking at every byte would reveal a packet header left in the middle of the value, which the
  // size check alone might not explain.
  EXPECT_EQ(blob.find_first_not_of('x'), std::string_view::npos);
}

}  // namespace
}  // namespace binlogtest
