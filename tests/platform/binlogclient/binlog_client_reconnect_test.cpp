// The binlog client across a primary that stops, is killed and comes back:
// it reconnects at the position it had read to, losing and repeating nothing.

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

#include "binlog_client_support.h"

namespace binlogtest {
namespace {

using binlog::Event;
using testsupport::Role;
using testsupport::TestServer;

// Borrowed from the Servers environment, which owns the server. It is valid from SetUp to
// TearDown, and the tests share the one server and its data.
TestServer* primary = nullptr;

class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = TestServer::Start("bc-reconnect", 3341, Role::kPrimary);
    primary = server_.get();
    primary->Sql("CREATE TABLE velmora.seq (id INT PRIMARY KEY)");
  }
  void TearDown() override {
    primary = nullptr;
    server_.reset();
  }

 private:
  std::unique_ptr<TestServer> server_;
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so it is not deleted here.
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new Servers);

// Rows first..last, one transaction each.
void InsertIds(int first, int last) {
  std::string sql;
  for (int i = first; i <= last; ++i) sql += fmt::format("INSERT INTO velmora.seq VALUES ({});", i);
  primary->Sql(sql);
}

// Looks at the last row of the event, so it holds once the given id is the newest one written.
// Events for other tables, or without a table map or rows, do not match.
bool WroteId(const Event& e, int64_t id) {
  auto* rows = BodyOf<binlog::RowsEvent>(e);
  return rows && rows->tableMap && rows->tableMap->table == "seq" && !rows->rows.empty() &&
         rows->rows.back()[0].asSigned() == id;
}

std::vector<int64_t> OneTo(int n) {
  std::vector<int64_t> v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

void WaitForLine(const LogLines& log, std::string_view part) {
  // Polls 200 times at 50ms, about 10s in all. A failed ASSERT leaves this helper but not the test
  // that called it.
  for (int i = 0; i < 200 && !log.Contains(part); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(log.Contains(part)) << part;
}

TEST(BinlogClientReconnect, StopAndKillLoseAndRepeatNothing) {
  auto log = std::make_shared<LogLines>();
  auto settings = SettingsFor(*primary, 200, log);
  settings.queueCapacity = 8;  // the reader is held up with events unread at the loss
  auto client = NewClient(settings);
  // An empty file name starts at the oldest binlog, so the stream also covers what was written
  // before it began.
  auto stream = client->StartStreaming("", 4);
  ASSERT_TRUE(stream.ok()) << stream.error().message();

  InsertIds(1, 40);
  // Reading stops at id 20 while up to 20 more rows are still in the small queue, or not yet read
  // from the connection, when the primary goes down.
  std::vector<Event> events = FetchUntil(*stream, [](const Event& e) { return WroteId(e, 20); });
  primary->Stop();
  // What the reader had not yet queued at the loss still comes.
  auto rest = FetchUntil(*stream, [](const Event& e) { return WroteId(e, 40); });
  events.insert(events.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  WaitForLine(*log, "lost");
  WaitForLine(*log, "reconnect attempt 2");  // it keeps trying while the primary is down
  primary->Restart();
  // These rows may be written before the client is back. It gets them anyway if it resumes at its
  // own position and not at the end of the binlog.
  InsertIds(41, 80);
  auto more = FetchUntil(*stream, [](const Event& e) { return WroteId(e, 80); }, 30s);
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  WaitForLine(*log, "reconnected");

  primary->Kill();
  primary->Restart();
  InsertIds(81, 120);
  more = FetchUntil(*stream, [](const Event& e) { return WroteId(e, 120); }, 30s);
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));

  // The whole list is compared in order, so a lost id, a repeated id and a swapped pair each fail
  // the test.
  EXPECT_EQ(WrittenIds(events), OneTo(120));
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find(primary->password()), std::string::npos) << line;
}

TEST(BinlogClientReconnect, CloseInterruptsTheReconnectWait) {
  auto log = std::make_shared<LogLines>();
  auto settings = SettingsFor(*primary, 201, log);
  // With a delay of 60s, a Close that returns within 5s must have cut the wait short.
  settings.reconnectDelay = std::chrono::milliseconds(60000);
  auto client = NewClient(settings);
  auto [file, offset] = MasterStatus(*primary);
  auto stream = client->StartStreaming(file, offset);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  Drain(*stream);
  primary->Stop();
  // Close must come after the client has noticed the loss, or it would interrupt a read and not
  // the reconnect wait.
  WaitForLine(*log, "lost");
  auto start = Clock::now();
  client->Close();
  EXPECT_LT(Clock::now() - start, 5s);
  auto ev = (*stream)->FetchEvent(Clock::now() + 100ms);
  ASSERT_FALSE(ev.ok());
  // After Close the fetch reports the end of the stream, not a deadline that would invite another
  // try.
  EXPECT_FALSE(ev.error().IsDeadlineExceeded());
  // The server is shared by the tests of this program, so it is left running.
  primary->Restart();
}

}  // namespace
}  // namespace binlogtest
