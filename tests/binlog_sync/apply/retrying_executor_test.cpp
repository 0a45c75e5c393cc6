/*
 * Checks how a RetryingExecutor treats failing statements against a running test server: when it
 * waits and tries again, when it replaces the connection pool, and when a stop request cuts it
 * short. The Retry fixture gives every test a fresh pool reference, stop flag, executor and
 * captured log, while one server and its tables serve the whole suite, so a test that stops the
 * server has to bring it back for the next. Most outcomes are read from three places: the returned
 * status, where a held value means an error; the exact log lines; and counters kept on the server.
 * A table of error values checks the classification on its own, without a server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <functional>
#include <thread>

#include "binlog_sync/apply/retrying_executor.h"

#include "binlog_sync/apply/handlers_fixture.h"
#include "binlog_sync/common/logging.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using namespace testing_support;
using namespace std::chrono_literals;

class Retry : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() hands the server to a raw static pointer, so its lifetime ends only with the
    // delete in TearDownTestSuite.
    server_ = testsupport::TestServer::Start("retrying-executor", 3361, testsupport::Role::kSecondary).release();
    // Counters in a non-transactional table survive the failing statement
    // that bumps them, so they count executions.
    server_->Sql(
        "CREATE TABLE velmora.attempts (name VARCHAR(20) PRIMARY KEY, n INT) ENGINE=Aria;"
        "CREATE TABLE velmora.target (id INT AUTO_INCREMENT PRIMARY KEY, v INT);"
        "CREATE TABLE velmora.named (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE);"
        "INSERT INTO velmora.named VALUES (1, 'timeout-x')");
    // Through the client: a compound body is one statement to the server.
    auto created = server_->OpenPool("velmora")->Execute(
        "CREATE FUNCTION fails_until(label VARCHAR(20), good INT) RETURNS INT MODIFIES SQL DATA BEGIN "
        "  INSERT INTO velmora.attempts VALUES (label, 1) ON DUPLICATE KEY UPDATE n = n + 1;"
        "  IF (SELECT n FROM velmora.attempts WHERE name = label) < good THEN "
        "    SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'not yet';"
        "  END IF;"
        "  RETURN 7;"
        "END");
    // fails_until counts the call under its label before it decides. With good = 3 it signals an
    // error at n = 1 and n = 2, then returns 7 at n = 3. Counters outlive a test, so each test
    // needs a label of its own.
    ASSERT_TRUE(created.ok()) << created.error().message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ref_ = std::make_unique<sql::PoolRef>(server_->OpenPool("velmora"));
    executor_ = std::make_unique<RetryingExecutor>(*ref_, server_->Settings("velmora"), stop_);
  }
  void TearDown() override {
    // The executor goes first, as it was built on this reference. Get() is asked again here
    // because a reconnect may have replaced the pool opened in SetUp.
    executor_.reset();
    ref_->Get()->Close();
  }

  // The text as one statement on the current pool, as the row handlers run it.
  platform::Status Run(std::string_view statement, const RetryOptions& options = {}) {
    // A statement that cannot be turned into an execution returns its error at once and never
    // enters the retry loop.
    auto execution = executor_->ExecutionFor(statement);
    if (!execution.ok()) return execution.error();
    return executor_->ExecuteWithRetry(execution.value(), options);
  }

  static int Attempts(const std::string& label) {
    // MAX over no rows is NULL, which IFNULL turns into 0, so a label that was never counted still
    // gives stoi a number. stoi also ignores the newline that ends the server's output.
    return std::stoi(server_->Sql("SELECT IFNULL(MAX(n), 0) FROM velmora.attempts WHERE name = '" + label + "'"));
  }

  static testsupport::TestServer* server_;
  std::unique_ptr<sql::PoolRef> ref_;
  // Shared with the executor, so a Request() made by the test, even from a log callback, is seen
  // by a wait in progress. Each test has its own flag, and a stop does not leak into the next one.
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::unique_ptr<RetryingExecutor> executor_;
  CapturedLog log_;
};

testsupport::TestServer* Retry::server_ = nullptr;

TEST_F(Retry, StatementThatSucceedsAtOnceLogsOnlyItsSuccess) {
  EXPECT_FALSE(Run("INSERT INTO target (v) VALUES (1), (2)").has_value());
  EXPECT_THAT(log_.Messages(), ElementsAre("[SUCCESS] 2 row(s) affected"));
}

TEST_F(Retry, StatementThatFailsTwiceThenSucceeds) {
  // Executions one and two fail and the third succeeds, so two waits are logged, each twice as
  // long as the one before.
  EXPECT_FALSE(Run("INSERT INTO target (v) VALUES (fails_until('twice', 3))").has_value());
  EXPECT_THAT(log_.Messages(),
              ElementsAre("[RETRY] Retrying in 200ms (attempt 1/3)", "[RETRY] Retrying in 400ms (attempt 2/3)",
                          "[SUCCESS] 1 row(s) affected"));
  EXPECT_EQ(Attempts("twice"), 3);
}

TEST_F(Retry, NonConnectionErrorIsTriedFourTimesWithoutReconnect) {
  std::shared_ptr<sql::Pool> before = ref_->Get();
  // 100 is far above the number of executions the executor will make, so the statement fails every
  // time. One first try plus three retries gives a count of 4, and no wait is logged after the
  // last failure.
  platform::Status st = Run("INSERT INTO target (v) VALUES (fails_until('always', 100))");
  ASSERT_TRUE(st.has_value());
  EXPECT_THAT(st->message(), HasSubstr("not yet"));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("[RETRY] Retrying in 200ms (attempt 1/3)", "[RETRY] Retrying in 400ms (attempt 2/3)",
                          "[RETRY] Retrying in 800ms (attempt 3/3)"));
  EXPECT_EQ(Attempts("always"), 4);
  // The same pool object is still current: an ordinary statement error must not cost the other
  // holders their connections.
  EXPECT_EQ(ref_->Get(), before);
}

// An INSERT whose connection broke may have committed before the break; its
// retry then meets the row it wrote.
TEST_F(Retry, DuplicateAfterALostConnectionCountsAsApplied) {
  executor_->retryDelay = 1ms;
  executor_->reconnectStep = 1ms;
  // Row 900 stands for the one written just before the connection broke. Row 901 serves the
  // counter-check below.
  server_->Sql("INSERT INTO velmora.target (id, v) VALUES (900, 1), (901, 1)");
  int told = 0;
  executor_->AddReconnectListener([&] { ++told; });
  // A closed pool fails like a lost connection; the reconnect finds the server.
  ref_->Get()->Close();
  // The first try fails on the closed pool, the reconnect installs a new one, and the second try
  // hits the duplicate on 900. With isInsert set and a connection lost within this call, that
  // duplicate is reported as success.
  EXPECT_FALSE(Run("INSERT INTO target (id, v) VALUES (900, 1)", {.isInsert = true}).has_value());
  EXPECT_THAT(log_.Messages(), testing::Contains(StartsWith("[SUCCESS] Row applied before the connection was lost: ")));
  EXPECT_EQ(told, 1);
  EXPECT_EQ(executor_->reconnects(), 1u);

  // Without a lost connection a duplicate stays a failure, whatever its
  // text quotes.
  for (const char* statement : {"INSERT INTO target (id, v) VALUES (901, 1)",
                                "INSERT INTO named VALUES (2, 'timeout-x')"}) {
    log_.Clear();
    // The executor has already lost a connection in this test, yet that must not excuse a
    // duplicate in a later call. In the second statement id 2 is free and the unique name
    // collides, which puts the word "timeout" into the error text.
    auto st = Run(statement, {.isInsert = true});
    ASSERT_TRUE(st.has_value()) << statement;
    EXPECT_THAT(st->message(), HasSubstr("Duplicate entry"));
    EXPECT_THAT(log_.StartingWith("[SUCCESS]"), ElementsAre()) << statement;
    EXPECT_THAT(log_.StartingWith("[CONNECTION ERROR]"), ElementsAre()) << statement;
    // A plain duplicate goes through the ordinary retries like other statement errors, hence three
    // waits before the failure is returned.
    EXPECT_EQ(log_.StartingWith("[RETRY]").size(), 3u) << statement;
  }
  EXPECT_EQ(executor_->reconnects(), 1u);
}

// A caller inside a transaction on its own session handles a lost
// connection itself: one attempt, no reconnect, the shared pool untouched.
TEST_F(Retry, LostConnectionIsReturnedAtOnceWhenReconnectingIsOff) {
  // A pool apart from ref_, so closing it breaks only this caller's connection and any change to
  // the shared pool would show.
  std::shared_ptr<sql::Pool> own = server_->OpenPool("velmora");
  own->Close();
  std::shared_ptr<sql::Pool> shared = ref_->Get();
  int attempts = 0;
  platform::Status st = executor_->ExecuteWithRetry(
      [&] {
        ++attempts;
        // Runs on the closed pool, so each attempt would fail as a lost connection. The counter
        // shows that there is just one.
        return own->Execute("INSERT INTO target (v) VALUES (1)");
      },
      {.reconnectOnConnectionLoss = false});
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(isConnectionError(*st)) << st->message();
  EXPECT_EQ(attempts, 1);
  EXPECT_THAT(log_.Messages(), ElementsAre());
  EXPECT_EQ(ref_->Get(), shared);
  EXPECT_EQ(executor_->reconnects(), 0u);
}

// A read of the secondary: tried again only after a lost connection, with
// the statements' reconnect, and silent when it succeeds.
TEST_F(Retry, ReadIsRetriedOnlyAfterALostConnection) {
  executor_->retryDelay = 1ms;
  executor_->reconnectStep = 1ms;
  int attempts = 0;
  auto read = [&](std::string_view query) {
    return executor_->ReadWithRetry<std::string>([&, query]() -> platform::Result<std::string> {
      ++attempts;
      std::string value;
      // The pool is fetched anew on each attempt. One captured outside the lambda would still be
      // the closed pool on the second try, after the reconnect has put another in its place.
      if (platform::Status err = ref_->Get()->QueryRow(query, {}, {value})) return *err;
      return value;
    });
  };
  ref_->Get()->Close();
  platform::Result<std::string> value = read("SELECT 'read'");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(value.value(), "read");
  // One attempt on the closed pool and one on its replacement.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(executor_->reconnects(), 1u);
  EXPECT_THAT(log_.StartingWith("[SUCCESS]"), ElementsAre());
  EXPECT_THAT(log_.StartingWith("[CONNECTION ERROR] Detected connection error: "), testing::SizeIs(1));

  log_.Clear();
  attempts = 0;
  // The server answers this query with an error over a working connection, so it is not repeated.
  // Both counts agree: the callback ran once, and the function ran once on the server.
  value = read("SELECT fails_until('read', 100)");
  ASSERT_FALSE(value.ok());
  EXPECT_THAT(value.error().message(), HasSubstr("not yet"));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(Attempts("read"), 1);
  EXPECT_THAT(log_.Messages(), ElementsAre());
  EXPECT_EQ(executor_->reconnects(), 1u);
}

TEST_F(Retry, WaitsFollowTheRetryDelay) {
  executor_->retryDelay = 5ms;
  executor_->retryAttempts = 2;
  // The table does not exist, so every try fails and all the waits are logged. The delay doubles
  // before each one: 5ms gives 10ms, then 20ms.
  EXPECT_TRUE(Run("INSERT INTO no_such_table VALUES (1)").has_value());
  EXPECT_THAT(log_.Messages(),
              ElementsAre("[RETRY] Retrying in 10ms (attempt 1/2)", "[RETRY] Retrying in 20ms (attempt 2/2)"));
}

TEST(ErrorClasses, ByTheServersOrClientsNumber) {
  // An error and the answer expected from each of the three classifiers. At most one is true in
  // each row, and a row with three false values is an ordinary statement error.
  struct Case {
    platform::Error error;
    bool connection;
    bool duplicate;
    bool lockConflict;
  };
  using platform::Error;
  using platform::ErrorKind;
  // The number decides, and Wrap keeps it: the wrapped 2013 still counts as a lost connection. The
  // kind can overrule it, as 1317 is a connection error when generic but not when kStopped. An
  // error with neither a telling number nor a telling kind matches no class, whatever its text
  // says.
  const Case cases[] = {
      {Error("Error 2006: Server has gone away", ErrorKind::kGeneric, 2006), true, false, false},
      {Error("Error 2013: Lost connection to server during query", ErrorKind::kGeneric, 2013), true, false, false},
      {Error("Error 2013: Lost connection", ErrorKind::kGeneric, 2013).Wrap("failed"), true, false, false},
      {Error("Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'", ErrorKind::kGeneric, 1062), false, true,
       false},
      {Error("Error 1213 (40001): Deadlock found when trying to get lock; try restarting transaction",
             ErrorKind::kGeneric, 1213),
       false, false, true},
      // Text never decides: these quote "timeout", "broken pipe", "connection reset".
      {Error("Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction", ErrorKind::kGeneric, 1205),
       false, false, true},
      {Error("Error 1062 (23000): Duplicate entry 'timeout-x' for key 'name'", ErrorKind::kGeneric, 1062), false,
       true, false},
      {Error("Error 1644 (45000): broken pipe, connection reset", ErrorKind::kGeneric, 1644), false, false, false},
      {Error("failed: connection refused, broken pipe, timeout"), false, false, false},
      {Error("Error 1146 (42S02): Table 'velmora.x' doesn't exist", ErrorKind::kGeneric, 1146), false, false, false},
      {Error("no number at all"), false, false, false},
      // The link gone, by the client's number or the server's.
      {Error("Error 2002: Can't connect", ErrorKind::kGeneric, 2002), true, false, false},
      {Error("Error 2003: Can't connect", ErrorKind::kGeneric, 2003), true, false, false},
      {Error("Error 2055: Lost connection", ErrorKind::kGeneric, 2055), true, false, false},
      {Error("Error 1927 (70100): Connection was killed", ErrorKind::kGeneric, 1927), true, false, false},
      {Error("Error 1053 (08S01): Server shutdown in progress", ErrorKind::kGeneric, 1053), true, false, false},
      // Another session's KILL QUERY: the statement did not run.
      {Error("Error 1317 (70100): Query execution was interrupted", ErrorKind::kGeneric, 1317), true, false, false},
      // A stop's own cancel is a stop.
      {Error("stopped: Error 1317 (70100): Query execution was interrupted", ErrorKind::kStopped, 1317), false,
       false, false},
      // The client layer's own, without a number.
      {Error("sql: database is closed: invalid connection", ErrorKind::kLostConnection), true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConnectionError(c.error), c.connection) << c.error.message();
    EXPECT_EQ(IsDuplicateKey(c.error), c.duplicate) << c.error.message();
    EXPECT_EQ(IsLockConflict(c.error), c.lockConflict) << c.error.message();
  }
}

// Runs `body` on a thread of its own and joins it when the scope ends.
class Helper {
 public:
  template <typename F>
  explicit Helper(F body) : thread_(std::move(body)) {}
  // Destroying a std::thread that is still joinable ends the process, so the join has to happen
  // here. It also makes the end of the scope a point after which everything the body did is
  // complete.
  ~Helper() { thread_.join(); }

 private:
  std::thread thread_;
};

// Polls `done` every 20ms and returns false once the limit has passed. The steady clock keeps the
// limit unaffected by changes to the system time.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(Retry, SecondaryBackDuringThirdReconnectAttempt) {
  // Wide enough that a restart fits between the second and third attempts.
  executor_->reconnectStep = 1500ms;
  std::shared_ptr<sql::Pool> original = ref_->Get();
  int before = std::stoi(server_->Sql("SELECT COUNT(*) FROM velmora.target"));
  platform::Status st;
  {
    Helper operatorThread([&] {
      // The statement is under way when the server goes down.
      WaitUntil([] {
        // The polling query appears in the process list too, but its text begins with SELECT and
        // so does not match the pattern. The output ends in a newline, hence the comparison with
        // "0\n".
        return server_->Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'INSERT INTO target%'") !=
               "0\n";
      });
      server_->Stop();
      // Restarting only after the second failure is logged leaves the third attempt as the first
      // that can succeed.
      log_.WaitFor("[RECONNECT] Reconnection attempt 2/5 failed");
      server_->Restart();
    });
    // SLEEP(2) holds the statement in the process list long enough for the helper's polling to see
    // it. It yields one row, so the run that succeeds reports one row affected.
    st = Run("INSERT INTO target (v) SELECT SLEEP(2)");
  }
  EXPECT_FALSE(st.has_value()) << st->message();
  Messages got = log_.Messages();
  // Has to be an ASSERT: the lines below index up to got[6].
  ASSERT_EQ(got.size(), 7u) << testing::PrintToString(got);
  EXPECT_THAT(got[0], StartsWith("[CONNECTION ERROR] Detected connection error: "));
  EXPECT_EQ(got[1], "[RECONNECT] Attempting to reconnect to secondary database...");
  EXPECT_THAT(got[2], StartsWith("[RECONNECT] Reconnection attempt 1/5 failed: "));
  EXPECT_THAT(got[3], StartsWith("[RECONNECT] Reconnection attempt 2/5 failed: "));
  EXPECT_EQ(got[4], "[RECONNECT] Successfully reconnected to secondary database");
  // A successful reconnect does not rerun the statement directly. The normal retry wait comes
  // first and uses up one of the three retries.
  EXPECT_EQ(got[5], "[RETRY] Retrying in 200ms (attempt 1/3)");
  EXPECT_EQ(got[6], "[SUCCESS] 1 row(s) affected");

  // Every holder now finds the new pool; the old one is closed.
  std::shared_ptr<sql::Pool> current = ref_->Get();
  EXPECT_NE(current, original);
  EXPECT_TRUE(original->IsClosed());
  EXPECT_FALSE(current->IsClosed());
  // At least one more, not exactly one: the interrupted run may also have left a row, and the
  // generated ids keep the two from colliding.
  EXPECT_GE(std::stoi(server_->Sql("SELECT COUNT(*) FROM velmora.target")), before + 1);
  EXPECT_FALSE(ref_->Get()->Ping().has_value());
  EXPECT_EQ(executor_->reconnects(), 1u);
}

TEST_F(Retry, SecondaryThatStaysDownGivesUpAfterFiveAttempts) {
  executor_->reconnectStep = 20ms;
  // Without retries the statement runs once, yet its lost connection still sets off a full round
  // of reconnect attempts. The log therefore has no [RETRY] line.
  executor_->retryAttempts = 0;
  std::shared_ptr<sql::Pool> original = ref_->Get();
  server_->Stop();
  platform::Status st = Run("INSERT INTO target (v) VALUES (1)");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(isConnectionError(*st)) << st->message();
  Messages got = log_.Messages();
  ASSERT_EQ(got.size(), 8u) << testing::PrintToString(got);
  EXPECT_THAT(got[0], StartsWith("[CONNECTION ERROR] Detected connection error: "));
  EXPECT_EQ(got[1], "[RECONNECT] Attempting to reconnect to secondary database...");
  for (int n = 1; n <= 5; ++n) {
    // Attempts 1 to 5 sit at got[2] to got[6], after the two opening lines.
    EXPECT_THAT(got[1 + n], StartsWith("[RECONNECT] Reconnection attempt " + std::to_string(n) + "/5 failed: "));
  }
  EXPECT_EQ(got[7], "[RECONNECT] Failed to reconnect after 5 attempts");
  // The old pool is closed even though no reconnect succeeded, so holders must go through ref_
  // rather than keep a pool.
  EXPECT_TRUE(original->IsClosed());
  EXPECT_TRUE(ref_->Get()->Ping().has_value());

  // Asked directly, a reconnect that never gets through says so.
  log_.Clear();
  platform::Status again = executor_->Reconnect();
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(again->message(), StartsWith("failed to reconnect to the secondary: "));
  EXPECT_FALSE(again->IsStopped());
  EXPECT_EQ(log_.StartingWith("[RECONNECT] Reconnection attempt ").size(), 5u);

  // The fifth pool stays current and connects once the server is back: a
  // position save and a health check of other holders work on it.
  server_->Restart();
  std::shared_ptr<sql::Pool> fifth = ref_->Get();
  EXPECT_NE(fifth, original);
  EXPECT_FALSE(fifth->IsClosed());
  // Both statements travel in one call, and the two arguments fill the placeholders of the second.
  // The upsert keeps a single row under id 1.
  auto saved = ref_->Get()->Execute(
      "CREATE TABLE IF NOT EXISTS binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT);"
      "INSERT INTO binlog_position (id, log_file, log_pos) VALUES (1, ?, ?) "
      "ON DUPLICATE KEY UPDATE log_file = VALUES(log_file), log_pos = VALUES(log_pos)",
      {std::string("mysql-bin.000002"), int64_t{4567}});
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(server_->Sql("SELECT log_file, log_pos FROM velmora.binlog_position"), "mysql-bin.000002\t4567\n");
  EXPECT_FALSE(ref_->Get()->Ping().has_value());
}

// A stop ends the wait under way at once, or the next one before it begins:
// the statement is left unapplied and the error says it was stopped.
struct StopCase {
  const char* name;
  const char* statement;
  // The server is stopped before the statement runs and started again right after it.
  bool serverDown;
  const char* stopAt;  // the stop comes as this line is written; nullptr: before the first attempt
  // The complete log in order, one prefix per line; an extra or absent line fails the case.
  Messages expectedPrefixes;
};

// A test suite of its own to gtest, so the inherited SetUpTestSuite and TearDownTestSuite run
// again around it with another server.
class StopDuringWaits : public Retry, public testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringWaits, EndTheWaitAndSayItWasStopped) {
  const StopCase& c = GetParam();
  // Waits far longer than the test may take.
  executor_->retryDelay = 30s;
  executor_->reconnectStep = 30s;
  if (c.stopAt) {
    // The callback owns a copy of the prefix. rfind with position 0 can match only at the start of
    // the line, which makes it a "starts with" test.
    log_.OnMessage([&, at = std::string(c.stopAt)](const std::string& line) {
      if (line.rfind(at, 0) == 0) stop_->Request();
    });
  } else {
    stop_->Request();
  }
  if (c.serverDown) server_->Stop();
  auto started = std::chrono::steady_clock::now();
  platform::Status st = Run(c.statement);
  auto took = std::chrono::steady_clock::now() - started;
  // Removed before the restart and the checks, so that no later line can trigger it.
  log_.OnMessage(nullptr);
  // Comes before the first ASSERT, which would leave the test on failure and hand the next case a
  // stopped server.
  if (c.serverDown) server_->Restart();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsStopped()) << st->message();
  EXPECT_THAT(st->message(), HasSubstr("stopped"));
  // The shortest wait configured is 30s, so a run below 20s cannot have sat through one.
  EXPECT_LT(took, 20s) << "a wait ran its course";
  Messages got = log_.Messages();
  ASSERT_EQ(got.size(), c.expectedPrefixes.size()) << testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], StartsWith(c.expectedPrefixes[i]));
}

// The first case stops before anything runs and expects an empty log. In the second, a delay of
// 30s is doubled to the logged 1m0s. In the third, the stop arrives with the first failed
// reconnect, so no second attempt is logged. The names become part of the test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopDuringWaits,
    testing::Values(
        StopCase{"before_the_first_retry", "INSERT INTO no_such_table VALUES (1)", false, nullptr, {}},
        StopCase{"during_a_retry_wait",
                 "INSERT INTO no_such_table VALUES (1)",
                 false,
                 "[RETRY] Retrying in ",
                 {"[RETRY] Retrying in 1m0s (attempt 1/3)"}},
        StopCase{"during_a_reconnect_pause",
                 "INSERT INTO target (v) VALUES (1)",
                 true,
                 "[RECONNECT] Reconnection attempt 1/5 failed: ",
                 {"[CONNECTION ERROR] Detected connection error: ",
                  "[RECONNECT] Attempting to reconnect to secondary database...",
                  "[RECONNECT] Reconnection attempt 1/5 failed: "}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace binlog_sync
