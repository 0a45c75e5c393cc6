// The binlog client over a long run: heartbeats on an idle stream, a primary
// that stops answering without closing the connection, a read-ahead queue
// bounded in bytes, and table maps forgotten as table ids change.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "binlog_client_support.h"
#include "decoder_test_support.h"
#include "platform/binlogclient/decoder.h"

namespace binlogtest {
namespace {

using binlog::Event;
using binlog::StreamStats;
using testsupport::Role;
using testsupport::TestServer;

// Tests a binlog client against one real primary that serves the whole test program. Most tests
// open a stream at the primary's current end through OpenStream, write rows with SQL, and then
// either leave the events unfetched so that the reader fills its queue, or fetch up to a known
// last event. They judge the result by the ids delivered, the stream's counters and its log lines.
// The last test feeds raw events straight to the decoder and watches its table-map cache. Table
// names carry the case name, because the server is shared.
TestServer* primary = nullptr;

// Starts the server once before the first test and stops it after the last. `primary` is valid
// only in between, and is cleared before the server it points to is destroyed.
class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = TestServer::Start("bc-long-run", 3450, Role::kPrimary, {"--max-allowed-packet=256M"});
    primary = server_.get();
  }
  void TearDown() override {
    primary = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<TestServer> server_;
};

// The initializer registers the environment before the tests are run. GoogleTest takes ownership
// of the object, so nothing here deletes it.
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new Servers);

// Waits until `ready` holds for the stream's statistics, fetching nothing.
bool WaitForStats(binlog::BinlogStream* stream, const std::function<bool(const StreamStats&)>& ready,
                  Clock::duration limit = 30s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (ready(stream->Stats())) return true;
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ready(stream->Stats());
}

// An Xid event closes a committed InnoDB transaction, so fetching up to one takes in a whole
// single-row insert.
bool IsXid(const Event& e) { return IsType(e, binlog::kXidEvent); }

// The stream opened at the primary's end, with what it sent at once taken.
struct OpenStream {
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::unique_ptr<binlog::BinlogClient> client;
  // Not deleted here. It stays null when streaming could not start, so a test checks it before
  // use.
  binlog::BinlogStream* stream = nullptr;

  explicit OpenStream(binlog::BinlogClientSettings settings, bool withLog = true) {
    // The callback holds its own shared pointer to the lines, so they live as long as the client
    // may still log.
    if (withLog) settings.log = [log = log](binlog::LogLevel, std::string_view line) { log->Add(line); };
    client = NewClient(settings);
    // Read just before streaming starts, so what earlier tests wrote lies before the starting
    // point and is not delivered.
    const auto [file, offset] = MasterStatus(*primary);
    auto started = client->StartStreaming(file, offset);
    // A constructor cannot use ASSERT, so the failure is only recorded here and the null stream
    // tells the test to stop.
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (started.ok()) stream = started.value();
  }
};

// ---- heartbeats ----

struct HeartbeatCase {
  const char* name;
  std::chrono::milliseconds period;
  bool expectHeartbeats;
};

class Heartbeats : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(Heartbeats, AreConsumedWithoutMovingThePosition) {
  const HeartbeatCase& c = GetParam();
  primary->Sql("CREATE TABLE IF NOT EXISTS velmora.beat (id INT PRIMARY KEY)");
  auto settings = SettingsFor(*primary, 450);
  settings.heartbeatPeriod = c.period;
  OpenStream tested(settings);
  ASSERT_NE(tested.stream, nullptr);
  // A second client that does ask for heartbeats tells how long to watch.
  auto referenceSettings = SettingsFor(*primary, 451);
  referenceSettings.heartbeatPeriod = 100ms;
  OpenStream reference(referenceSettings);
  ASSERT_NE(reference.stream, nullptr);
  // Takes the events that opening the stream brings, so that the fetch below finds an idle stream.
  auto opening = Drain(tested.stream, 100ms);

  // Twenty heartbeats at 100 ms take about 2 s, in which a period of 300 ms gives about six.
  // Asking for only three below leaves room for delays. Counting the reference stream's
  // heartbeats, not sleeping, proves that the primary was sending them.
  ASSERT_TRUE(WaitForStats(reference.stream, [](const StreamStats& s) { return s.heartbeats >= 20; }));
  // While idle the tested stream delivered nothing, heartbeats or not.
  auto idle = tested.stream->FetchEvent(Clock::now() + 10ms);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().IsDeadlineExceeded()) << idle.error().message();
  if (c.expectHeartbeats) {
    EXPECT_GE(tested.stream->Stats().heartbeats, 3u);
  } else {
    EXPECT_EQ(tested.stream->Stats().heartbeats, 0u);
  }
  for (const auto& e : opening) EXPECT_NE(e.header.type, binlog::kHeartbeatEvent);

  // The next change comes at the offset where the primary's binlog stood,
  // and nothing was lost or repeated across the heartbeats.
  const auto [file, before] = MasterStatus(*primary);
  // The id is the period plus one, 301 or 1, so the two cases do not insert the same key into the
  // table they share.
  primary->Sql("INSERT INTO velmora.beat VALUES (" + std::to_string(static_cast<int>(c.period.count()) + 1) + ")");
  auto events = FetchUntil(tested.stream, IsXid);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_NE(e.header.type, binlog::kHeartbeatEvent);
  EXPECT_EQ(WrittenIds(events), std::vector<int64_t>{c.period.count() + 1});
  // An event's logPos is the offset where it ends, so even the first new event must lie beyond the
  // old end. The last one must end exactly where the primary now stands.
  EXPECT_GT(events.front().header.logPos, before);
  EXPECT_EQ(events.back().header.logPos, MasterStatus(*primary).second);
  EXPECT_EQ(tested.stream->Stats().reconnects, 0u) << "an idle link with heartbeats must not time out";
  tested.client->Close();
  reference.client->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, Heartbeats,
                         ::testing::Values(HeartbeatCase{"every_300ms", 300ms, true},
                                           HeartbeatCase{"off", 0ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a primary that stops answering ----

struct StallCase {
  const char* name;
  int rowsBeforeStall;  // written before the pause; some still unread by the client
  size_t queueCapacity;
};

class StalledPrimary : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledPrimary, ReconnectsAndResumesWhenItAnswersAgain) {
  const StallCase& c = GetParam();
  const std::string table = std::string("velmora.stall_") + c.name;
  primary->Sql("CREATE TABLE " + table + " (id INT PRIMARY KEY)");
  auto settings = SettingsFor(*primary, 452);
  settings.heartbeatPeriod = 300ms;  // a read time-out of 1 s
  settings.reconnectDelay = 200ms;
  // With 60 single-row inserts and room for only 8 entries, the reader cannot take everything in
  // before the pause. The idle case writes nothing first and keeps the large queue.
  settings.queueCapacity = c.queueCapacity;
  OpenStream s(settings);
  ASSERT_NE(s.stream, nullptr);

  std::string sql;
  for (int i = 1; i <= c.rowsBeforeStall; ++i) sql += "INSERT INTO " + table + " VALUES (" + std::to_string(i) + ");";
  if (!sql.empty()) primary->Sql(sql);
  if (c.rowsBeforeStall > 0) {
    // The reader is held up by the small queue with the rest still unread.
    ASSERT_TRUE(WaitForStats(s.stream, [](const StreamStats& st) { return st.readerWaitingForRoom; }));
  }
  primary->Pause();
  // Taking what arrives keeps the reader reading, so that it meets the silence.
  std::vector<Event> events;
  // Fetches until the log shows the given text or 30 s pass. Failed fetches are ignored, since
  // deadlines expire while the primary is silent. Events that do arrive are kept, because the
  // final check covers both sides of the stall.
  auto fetchUntilLine = [&](std::string_view part) {
    for (auto end = Clock::now() + 30s; !s.log->Contains(part) && Clock::now() < end;) {
      auto ev = s.stream->FetchEvent(Clock::now() + 50ms);
      if (ev.ok()) events.push_back(std::move(ev.value()));
    }
    return s.log->Contains(part);
  };
  // The outcomes are stored and asserted only after Resume. A failed ASSERT at this point would
  // leave the test with the primary still paused, and the tests after it use the same server.
  const bool lineSeen = fetchUntilLine("nothing received, not even a heartbeat");
  const bool retried = fetchUntilLine("binlog reconnect attempt 1");
  primary->Resume();
  ASSERT_TRUE(lineSeen);
  ASSERT_TRUE(retried);

  // An id outside the range 1 to 60 marks the end of what has to arrive.
  primary->Sql("INSERT INTO " + table + " VALUES (1000)");
  auto after = FetchUntil(s.stream, [](const Event& e) {
    auto* rows = BodyOf<binlog::RowsEvent>(e);
    return rows && !rows->rows.empty() && rows->rows.back()[0].asSigned() == 1000;
  }, 60s);
  events.insert(events.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
  std::vector<int64_t> expected;
  for (int i = 1; i <= c.rowsBeforeStall; ++i) expected.push_back(i);
  expected.push_back(1000);
  // The list must match exactly, in order: resuming too early would repeat ids, and resuming too
  // late would leave some out.
  EXPECT_EQ(WrittenIds(events), expected);
  EXPECT_TRUE(s.log->Contains("binlog reconnected to 127.0.0.1:3450"));
  EXPECT_GE(s.stream->Stats().reconnects, 1u);
  s.client->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledPrimary,
                         ::testing::Values(StallCase{"idle", 0, 4096}, StallCase{"mid_stream", 60, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the queue's byte bound ----

struct ByteBoundCase {
  const char* name;
  uint64_t rowBytes;
  int rows;
  uint64_t bound;
};

class QueueByteBound : public ::testing::TestWithParam<ByteBoundCase> {};

TEST_P(QueueByteBound, HoldsNoMoreThanTheBoundAndDeliversEveryRow) {
  const ByteBoundCase& c = GetParam();
  const std::string table = std::string("velmora.blobs_") + c.name;
  primary->Sql("CREATE TABLE " + table + " (id INT PRIMARY KEY, b LONGBLOB)");
  auto settings = SettingsFor(*primary, 453);
  settings.queueByteCapacity = c.bound;
  OpenStream s(settings);
  ASSERT_NE(s.stream, nullptr);
  Drain(s.stream, 100ms);

  std::string sql;
  for (int i = 1; i <= c.rows; ++i) {
    // Each row is filled with one letter that follows from its id, 'A' for 1 up to 'L' for 12, so
    // a blob delivered with the wrong row is noticed below.
    sql += fmt::format("INSERT INTO {} VALUES ({}, REPEAT(CHAR(64 + {}), {}));", table, i, i, c.rowBytes);
  }
  primary->Sql(sql);
  // Nothing is fetched until the reader waits for room.
  ASSERT_TRUE(WaitForStats(s.stream, [](const StreamStats& st) { return st.readerWaitingForRoom; }, 60s));
  const StreamStats held = s.stream->Stats();
  // With 3 MiB rows the bound of 8 MiB applies: two rows fit, a third would make 9 MiB. With 12
  // MiB rows the limit is one row plus 1024 bytes for the rest of its event, so two queued
  // together would fail.
  const uint64_t limit = std::max(c.bound, c.rowBytes + 1024);  // an event over the bound passes alone
  EXPECT_LE(held.queuedBytes, limit);
  // The current size is only a snapshot; the peak also covers the moments between polls.
  EXPECT_LE(held.peakQueuedBytes, limit);
  EXPECT_GT(held.queuedBytes, 0u);

  std::vector<Event> events = FetchUntil(s.stream, [&](const Event& e) {
    auto* rows = BodyOf<binlog::RowsEvent>(e);
    return rows && !rows->rows.empty() && rows->rows.back()[0].asSigned() == c.rows;
  }, 120s);
  std::vector<int64_t> expectedIds;
  for (int i = 1; i <= c.rows; ++i) expectedIds.push_back(i);
  EXPECT_EQ(WrittenIds(events), expectedIds);
  for (const auto& e : events) {
    auto* rows = BodyOf<binlog::RowsEvent>(e);
    if (!rows) continue;
    const int64_t id = rows->rows.back()[0].asSigned();
    const std::string_view blob = rows->rows.back()[1].str();
    ASSERT_EQ(blob.size(), c.rowBytes) << "row " << id;
    EXPECT_EQ(blob.find_first_not_of(static_cast<char>(64 + id)), std::string::npos) << "row " << id;
  }
  // Checked again because fetching made room and the reader refilled the queue, which could have
  // passed the limit then.
  EXPECT_LE(s.stream->Stats().peakQueuedBytes, limit);
  s.client->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueByteBound,
    ::testing::Values(ByteBoundCase{"many_under_the_bound", 3u << 20, 12, 8u << 20},
                      ByteBoundCase{"each_over_the_bound", 12u << 20, 3, 8u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- table maps as table ids change ----

struct TableIdCase {
  const char* name;
  int tables;
  int rounds;
};

class TableIdChurn : public ::testing::TestWithParam<TableIdCase> {};

TEST_P(TableIdChurn, KeepsOneTableMapPerTable) {
  const TableIdCase& c = GetParam();
  std::string create;
  for (int t = 0; t < c.tables; ++t) create += fmt::format("CREATE TABLE velmora.churn_{}_{} (id INT PRIMARY KEY);", c.name, t);
  primary->Sql(create);
  OpenStream s(SettingsFor(*primary, 454));
  ASSERT_NE(s.stream, nullptr);
  Drain(s.stream, 100ms);

  std::string sql;
  for (int r = 1; r <= c.rounds; ++r) {
    for (int t = 0; t < c.tables; ++t) sql += fmt::format("INSERT INTO velmora.churn_{}_{} VALUES ({});", c.name, t, r);
    sql += "FLUSH TABLES;";  // every table is opened again under a new table id
  }
  primary->Sql(sql);
  // The last table's row of the last round is the final insert, so everything before it has been
  // fetched too.
  auto events = FetchUntil(s.stream, [&](const Event& e) {
    auto* rows = BodyOf<binlog::RowsEvent>(e);
    return rows && rows->tableMap->table == fmt::format("churn_{}_{}", c.name, c.tables - 1) &&
           rows->rows.back()[0].asSigned() == c.rounds;
  });
  std::set<uint64_t> ids;
  for (const auto& e : events) {
    if (auto* map = TableMapOf(e)) ids.insert(map->tableId);
  }
  // One id per table and round is the least expected, 40 or 45. Without this check, the cache
  // limit below would hold trivially if the ids had stayed the same.
  EXPECT_GE(ids.size(), static_cast<size_t>(c.tables * c.rounds)) << "the table ids did not change";
  EXPECT_EQ(WrittenIds(events).size(), static_cast<size_t>(c.tables * c.rounds));
  // Had the maps of old ids been kept, the count would be near 40 or 45 and not 1 or 3.
  EXPECT_LE(s.stream->Stats().tableMapsCached, static_cast<size_t>(c.tables));
  s.client->Close();
}

INSTANTIATE_TEST_SUITE_P(Cases, TableIdChurn,
                         ::testing::Values(TableIdCase{"one", 1, 40}, TableIdCase{"three", 3, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

// The decoder alone: tables not used again leave no table map behind for
// long, and a transaction over more tables than the limit still decodes.
struct TableLimitCase {
  const char* name;
  int tablesPerTransaction;
  int transactions;
  size_t limit;
};

class DecoderTableLimit : public ::testing::TestWithParam<TableLimitCase> {};

TEST_P(DecoderTableLimit, DropsTableMapsOnlyBetweenTransactions) {
  const TableLimitCase& c = GetParam();
  std::string setup, sql;
  for (int x = 0; x < c.transactions; ++x) {
    sql += "BEGIN;";
    for (int t = 0; t < c.tablesPerTransaction; ++t) {
      // The name contains both the transaction and the table number, so no table is used by a
      // second transaction and its map is of no further use.
      const std::string name = fmt::format("velmora.once_{}_{}_{}", c.name, x, t);
      setup += fmt::format("CREATE TABLE {} (id INT PRIMARY KEY) ENGINE=InnoDB;", name);
      sql += fmt::format("INSERT INTO {} VALUES ({});", name, x * 100 + t);
    }
    sql += "COMMIT;";
  }
  primary->Sql(setup);
  // A new binlog file begins after the tables are created, so the events read from `first` on
  // leave out the CREATE TABLE statements.
  primary->Sql("FLUSH BINARY LOGS");
  const std::string first = decodertest::CurrentBinlog(*primary);
  primary->Sql(sql);
  primary->Sql("FLUSH BINARY LOGS");
  auto raw = decodertest::EventsSince(*primary, first);

  // One decoder takes all the events in order, because a rows event can be decoded only with the
  // table map that came before it.
  binlog::EventDecoder decoder;
  decoder.SetTableMapLimit(c.limit);
  size_t most = 0, rows = 0;
  for (const auto& bytes : raw) {
    auto ev = decoder.Decode(bytes, "test");
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    if (auto* r = BodyOf<binlog::RowsEvent>(ev.value())) rows += r->rows.size();
    // Measured after every event, not only at the end, so the peak inside a transaction is caught.
    most = std::max(most, decoder.cachedTableMaps());
  }
  EXPECT_EQ(rows, static_cast<size_t>(c.transactions * c.tablesPerTransaction));
  // Never more than the limit plus one transaction's tables.
  EXPECT_LE(most, c.limit + c.tablesPerTransaction);
  EXPECT_LE(decoder.cachedTableMaps(), c.limit + c.tablesPerTransaction);
  // Shows that the cache did pass the limit; otherwise the upper bounds would prove nothing about
  // dropping maps.
  EXPECT_GT(most, c.limit) << "the limit was never reached";
}

INSTANTIATE_TEST_SUITE_P(Cases, DecoderTableLimit,
                         ::testing::Values(TableLimitCase{"small", 1, 30, 8}, TableLimitCase{"wide", 12, 4, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace binlogtest
