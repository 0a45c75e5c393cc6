/*
 * Runs the SQL client's pool, sessions, prepared statements and canceller against two live servers
 * that are started once for the whole binary. A typical test opens a pool, runs statements through
 * it, and checks the outcome by reading back over another connection or from the server's process
 * list. The tests share the servers, and tables made in velmora are not dropped, so a new test
 * needs table names of its own. Server B is also killed and restarted by some tests, which must
 * leave it running for the next one.
 */
#include "platform/sqlclient/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "platform/common/hex.h"
#include "platform/sqlclient/canceller.h"
#include "support/test_servers.h"

namespace {

using sql::Dest;
using sql::Value;
using testsupport::Role;
using testsupport::TestServer;

constexpr uint16_t kPortA = 3320;
constexpr uint16_t kPortB = 3321;
// Nothing may listen on this port: the tests use it to show that opening a pool does not connect
// and to provoke a refused connection.
constexpr uint16_t kPortNobody = 3329;

// These borrow the servers owned by the environment below. They are set before the first test and
// null again after the last, so they must not be used in static initialisers.
TestServer* serverA = nullptr;
TestServer* serverB = nullptr;

class Servers : public ::testing::Environment {
 public:
  void SetUp() override {
    a_ = TestServer::Start("sqlclient-a", kPortA, Role::kPrimary);
    b_ = TestServer::Start("sqlclient-b", kPortB, Role::kSecondary);
    serverA = a_.get();
    serverB = b_.get();
  }
  void TearDown() override {
    // The borrowed pointers are cleared before their owners let go, so neither is ever left
    // dangling.
    serverA = serverB = nullptr;
    a_.reset();
    b_.reset();
  }

 private:
  std::unique_ptr<TestServer> a_, b_;
};

// Registering from a static initialiser puts the environment in place before the tests are run;
// GoogleTest deletes it.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new Servers);

// Polls `condition` for up to 10 s.
bool Eventually(const std::function<bool()>& condition) {
  // 200 rounds of 50 ms make up the 10 s, and the time the condition itself takes comes on top.
  // The call after the loop looks once more after the last sleep.
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// TCP connections that have `db` as their current database.
int ConnectionsOn(const TestServer& server, const std::string& db) {
  // The count tells pools apart only by database, so a test that relies on it needs a database no
  // other pool is using. The name is pasted into the text unescaped and has to be a plain one.
  return std::stoi(server.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE HOST LIKE '127.0.0.1:%' AND DB = '" +
                              db + "'"));
}

// Used for failure messages. Strings are shown as hex so that unprintable bytes can be seen, and
// numbers carry their variant index because a signed 5 and an unsigned 5 compare as different
// Values but print the same.
std::string Describe(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          std::string hex;
          platform::AppendHexDigits(hex, x, platform::HexCase::kLower);
          return "string 0x" + hex;
        } else {
          return fmt::format("{} (variant index {})", x, Value(x).index());
        }
      },
      v);
}

// Starting from -1 keeps a failed read from passing for a count of 0. The failure is recorded
// without ending the calling test.
int64_t Int(sql::Pool& pool, const std::string& query) {
  int64_t n = -1;
  auto s = pool.QueryRow(query, {}, {n});
  EXPECT_FALSE(s) << s->message();
  return n;
}

// An empty host or a port of 0 is refused by Open itself. A port without a listener is accepted,
// which is only possible if Open does not try to connect.
TEST(PoolOpen, ValidatesSettingsAndConnectsNothing) {
  sql::ConnectionSettings noHost;
  noHost.host = "";
  EXPECT_FALSE(sql::Pool::Open(noHost).ok());
  sql::ConnectionSettings noPort;
  noPort.port = 0;
  EXPECT_FALSE(sql::Pool::Open(noPort).ok());

  sql::ConnectionSettings nobody;
  nobody.port = kPortNobody;
  auto pool = sql::Pool::Open(nobody);
  ASSERT_TRUE(pool.ok()) << "opening must not connect";
  EXPECT_FALSE((*pool)->IsClosed());
}

TEST(PoolOpen, RunsSessionStatementsOnEveryNewConnection) {
  auto settings = serverA->Settings();
  settings.sessionStatements = {"SET time_zone = '+00:00'", "SET @tag = 'tagged'"};
  auto pool = sql::Pool::Open(settings);
  ASSERT_TRUE(pool.ok());
  // Both sessions are held at the same time, so the pool has to make two connections and cannot
  // hand out the first one twice.
  auto first = (*pool)->Acquire();
  auto second = (*pool)->Acquire();
  ASSERT_TRUE(first.ok() && second.ok());
  for (sql::Session* s : {&*first, &*second}) {
    std::string zone, tag, charset;
    ASSERT_FALSE(s->QueryRow("SELECT @@time_zone, @tag, @@character_set_client", {}, {zone, tag, charset}));
    EXPECT_EQ(zone, "+00:00");
    EXPECT_EQ(tag, "tagged");
    EXPECT_EQ(charset, "utf8mb4");
  }

  // Open still succeeds with this statement, because it runs only when a connection is made; the
  // error therefore shows at Ping.
  settings.sessionStatements = {"SET no_such_variable = 1"};
  auto failing = sql::Pool::Open(settings);
  ASSERT_TRUE(failing.ok());
  (*failing)->SetLimits(1, 1);
  // The limit is one connection, so if the first failure kept its slot the second Ping could not
  // get as far as the same error.
  for (int i = 0; i < 2; ++i) {  // a failed set-up gives its slot back
    auto ping = (*failing)->Ping();
    ASSERT_TRUE(ping);
    // rfind with position 0 returns 0 only when the text starts with the given prefix.
    EXPECT_EQ(ping->message().rfind("failed to set up the session: Error 1193 (HY000)", 0), 0u) << ping->message();
  }
}

// ---- limits ----

struct Load {
  // A set, so a connection that serves several queries counts once and the size tells how many
  // different connections were used.
  std::set<int64_t> connectionIds;
  int failures = 0;
  int maxSeen = 0;  // most connections of the pool seen open on the server at once
};

// Runs `threads` sleeping queries at once while sampling the server's connection count.
Load RunConcurrently(sql::Pool& pool, const std::string& db, int threads, double sleepSeconds) {
  Load load;
  std::mutex mu;
  // It starts at the full number of threads, not at 0, so the sampling loop below cannot finish
  // before the workers have begun.
  std::atomic<int> running{threads};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      int64_t id = 0, slept = 0;
      // The id tells which connection served the query, and the sleep keeps that connection busy
      // long enough for the other queries to overlap with it.
      auto s = pool.QueryRow(fmt::format("SELECT CONNECTION_ID(), SLEEP({})", sleepSeconds), {}, {id, slept});
      // The lock is taken only after the query returns. Held any earlier, it would make the
      // queries run one after another and the limits would not be tested.
      std::lock_guard lock(mu);
      if (s) ++load.failures;
      else load.connectionIds.insert(id);
      // This comes after the result is stored, so a count of 0 means that each worker has recorded
      // its outcome.
      --running;
    });
  }
  while (running > 0) load.maxSeen = std::max(load.maxSeen, ConnectionsOn(*serverA, db));
  // A worker may still hold the lock when the count reaches 0, so the threads are joined before
  // the mutex goes out of scope and the result is returned.
  for (auto& w : workers) w.join();
  return load;
}

TEST(PoolLimits, NeverMoreThanMaxOpenConnections) {
  serverA->Sql("CREATE DATABASE IF NOT EXISTS limits_open");
  auto pool = serverA->OpenPool("limits_open");
  pool->SetLimits(2, 2);
  // Six queries over two connections have to queue, at least three rounds of 0.2 s, and none of
  // them may fail for having waited.
  Load load = RunConcurrently(*pool, "limits_open", 6, 0.2);
  EXPECT_EQ(load.failures, 0);
  EXPECT_LE(load.connectionIds.size(), 2u);
  // The lower bound proves that the sampling saw the pool at all; without it, a count stuck at 0
  // would satisfy the upper bound.
  EXPECT_GE(load.maxSeen, 1);
  EXPECT_LE(load.maxSeen, 2);
}

TEST(PoolLimits, KeepsAtMostMaxIdleConnections) {
  struct Case {
    const char* db;
    int maxOpen, maxIdle;  // 0: the defaults
    int threads;
    int wantIdle;
  };
  // The first case allows 6 connections and keeps 2 of them. The second never calls SetLimits, so
  // it shows the defaults: 8 queries get 8 connections at once, and 5 of those stay idle
  // afterwards.
  const Case cases[] = {
      {"limits_idle", 6, 2, 6, 2},
      {"limits_default", 0, 0, 8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    serverA->Sql(fmt::format("CREATE DATABASE IF NOT EXISTS {}", c.db));
    auto pool = serverA->OpenPool(c.db);
    if (c.maxOpen) pool->SetLimits(c.maxOpen, c.maxIdle);
    Load load = RunConcurrently(*pool, c.db, c.threads, 0.5);
    EXPECT_EQ(load.failures, 0);
    // As many ids as threads means that no query waited for another's connection, so there really
    // were surplus connections to close.
    EXPECT_EQ(load.connectionIds.size(), static_cast<size_t>(c.threads)) << "all ran at once";
    // The server can take a moment to drop closed connections from its process list, hence the
    // polling.
    EXPECT_TRUE(Eventually([&] { return ConnectionsOn(*serverA, c.db) == c.wantIdle; }))
        << ConnectionsOn(*serverA, c.db);
    // The kept ones are reused rather than new ones made.
    int64_t id = Int(*pool, "SELECT CONNECTION_ID()");
    // The id has to be one of those seen under load; a new connection would have a new id.
    EXPECT_TRUE(load.connectionIds.count(id)) << id;
    pool->Close();
    EXPECT_TRUE(Eventually([&] { return ConnectionsOn(*serverA, c.db) == 0; }));
  }
}

TEST(PoolLimits, ManyThreadsShareOnePool) {
  auto pool = serverA->OpenPool("velmora");
  // Eight threads on three connections, of which only one may stay idle, make the pool queue
  // callers and also close and reopen connections during the run.
  pool->SetLimits(3, 1);
  ASSERT_FALSE(pool->Execute("CREATE TABLE shared_counter (id INT PRIMARY KEY, n INT)").status());
  ASSERT_FALSE(pool->Execute("INSERT INTO shared_counter VALUES (1, 0)").status());
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The addition happens inside one statement on the server, so concurrent updates cannot
        // overwrite each other. 8 threads times 50 rounds must give 400; a lower sum means a lost
        // update and a higher one a repeated update.
        if (!pool->Execute("UPDATE shared_counter SET n = n + ? WHERE id = 1", {Value{int64_t{1}}}).ok()) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Int(*pool, "SELECT n FROM shared_counter"), 400);
}

// ---- destinations ----

class Conversions : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests in it share this single row and should only read it. The
  // accented text is given as hex and converted, so its stored bytes do not depend on the
  // character set of the client that sends the statement.
  static void SetUpTestSuite() {
    serverA->Sql(R"(CREATE TABLE velmora.kinds (
        c_tiny TINYINT, c_small SMALLINT, c_medium MEDIUMINT, c_int INT, c_int_u INT UNSIGNED, c_year YEAR,
        c_big BIGINT, c_big_u BIGINT UNSIGNED, c_float FLOAT, c_double DOUBLE, c_decimal DECIMAL(10,2),
        c_date DATE, c_datetime DATETIME(3), c_time TIME, c_varchar VARCHAR(20), c_blob BLOB, c_bit BIT(8),
        c_enum ENUM('a','b'), c_set SET('x','y'), c_json JSON, c_null INT NULL);
      INSERT INTO velmora.kinds VALUES (-5, -300, -70000, -2000000000, 4000000000, 2024,
        -9000000000000000000, 18446744073709551615, 1.5, 2.25, 12.50,
        '2024-01-02', '2024-01-02 03:04:05.678', '-01:02:03', CONVERT(X'68C3A96C6C6F' USING utf8mb4), X'00FF0041', b'10100101',
        'b', 'x,y', '{"a": 1}', NULL);)");
  }
};

struct ConversionCase {
  const char* query;
  Dest::Kind kind;
  std::optional<Value> want;  // empty: the read fails
};

// Reads one column into a destination of `kind`; the result as a Value.
std::optional<Value> ReadAs(sql::Pool& pool, const char* query, Dest::Kind kind, std::string* error) {
  // The Dest built below refers to one of these variables, so they have to outlive the query. Only
  // the one that matches the kind is read afterwards.
  std::string text;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  Value untyped;
  Dest dest = kind == Dest::Kind::kText    ? Dest(text)
              : kind == Dest::Kind::kInt64 ? Dest(i64)
              : kind == Dest::Kind::kUInt32 ? Dest(u32)
                                            : Dest(untyped);
  if (auto s = pool.QueryRow(query, {}, {dest})) {
    *error = s->message();
    return std::nullopt;
  }
  switch (kind) {
    case Dest::Kind::kText: return Value(text);
    case Dest::Kind::kInt64: return Value(i64);
    // The 32-bit number is widened to match what the U helper builds; Value equality needs the
    // same alternative as well as the same number.
    case Dest::Kind::kUInt32: return Value(uint64_t{u32});
    case Dest::Kind::kUntyped: return untyped;
  }
  // Reached only if kind holds none of the listed enumerators.
  return std::nullopt;
}

TEST_F(Conversions, EachDestinationKind) {
  using K = Dest::Kind;
  // These helpers fix which alternative of Value a case expects, so a right number of the wrong
  // type fails too.
  auto S = [](std::string s) { return std::optional<Value>(Value(std::move(s))); };
  auto I = [](int64_t v) { return std::optional<Value>(Value(v)); };
  auto U = [](uint64_t v) { return std::optional<Value>(Value(v)); };
  // An empty optional marks a case whose read has to fail.
  const std::optional<Value> kFails;
  // The values sit at the edges of each type: 9223372036854775807 fits a signed 64-bit destination
  // and one more does not, and 4294967295 and 4294967296 do the same for 32 bits. Read untyped,
  // INT UNSIGNED still comes back signed because 4000000000 fits, while BIGINT UNSIGNED comes back
  // unsigned. Decimals, dates and times stay text, so "12.50" keeps its last zero.
  const ConversionCase cases[] = {
      // text
      {"SELECT 42", K::kText, S("42")},
      {"SELECT -1.5", K::kText, S("-1.5")},
      {"SELECT 'caf\xC3\xA9'", K::kText, S("caf\xC3\xA9")},
      {"SELECT c_blob FROM velmora.kinds", K::kText, S(std::string("\0\xFF\0A", 4))},
      {"SELECT c_date FROM velmora.kinds", K::kText, S("2024-01-02")},
      {"SELECT NULL", K::kText, kFails},
      // signed 64-bit
      {"SELECT -7", K::kInt64, I(-7)},
      {"SELECT '123'", K::kInt64, I(123)},
      {"SELECT c_big FROM velmora.kinds", K::kInt64, I(-9000000000000000000)},
      {"SELECT 9223372036854775807", K::kInt64, I(9223372036854775807)},
      {"SELECT 9223372036854775808", K::kInt64, kFails},
      {"SELECT c_big_u FROM velmora.kinds", K::kInt64, kFails},
      {"SELECT 'abc'", K::kInt64, kFails},
      {"SELECT 1.5", K::kInt64, kFails},
      {"SELECT NULL", K::kInt64, kFails},
      // unsigned 32-bit
      {"SELECT 0", K::kUInt32, U(0)},
      {"SELECT 4294967295", K::kUInt32, U(4294967295u)},
      {"SELECT '17'", K::kUInt32, U(17)},
      {"SELECT 4294967296", K::kUInt32, kFails},
      {"SELECT -1", K::kUInt32, kFails},
      {"SELECT NULL", K::kUInt32, kFails},
      // untyped, per column type
      {"SELECT c_tiny FROM velmora.kinds", K::kUntyped, I(-5)},
      {"SELECT c_small FROM velmora.kinds", K::kUntyped, I(-300)},
      {"SELECT c_medium FROM velmora.kinds", K::kUntyped, I(-70000)},
      {"SELECT c_int FROM velmora.kinds", K::kUntyped, I(-2000000000)},
      {"SELECT c_int_u FROM velmora.kinds", K::kUntyped, I(4000000000)},
      {"SELECT c_year FROM velmora.kinds", K::kUntyped, I(2024)},
      {"SELECT c_big FROM velmora.kinds", K::kUntyped, I(-9000000000000000000)},
      {"SELECT c_big_u FROM velmora.kinds", K::kUntyped, U(18446744073709551615u)},
      {"SELECT c_float FROM velmora.kinds", K::kUntyped, Value(1.5f)},
      {"SELECT c_double FROM velmora.kinds", K::kUntyped, Value(2.25)},
      {"SELECT c_decimal FROM velmora.kinds", K::kUntyped, S("12.50")},
      {"SELECT c_date FROM velmora.kinds", K::kUntyped, S("2024-01-02")},
      {"SELECT c_datetime FROM velmora.kinds", K::kUntyped, S("2024-01-02 03:04:05.678")},
      {"SELECT c_time FROM velmora.kinds", K::kUntyped, S("-01:02:03")},
      {"SELECT c_varchar FROM velmora.kinds", K::kUntyped, S("h\xC3\xA9llo")},
      {"SELECT c_blob FROM velmora.kinds", K::kUntyped, S(std::string("\0\xFF\0A", 4))},
      {"SELECT c_bit FROM velmora.kinds", K::kUntyped, S("\xA5")},
      {"SELECT c_enum FROM velmora.kinds", K::kUntyped, S("b")},
      {"SELECT c_set FROM velmora.kinds", K::kUntyped, S("x,y")},
      {"SELECT c_json FROM velmora.kinds", K::kUntyped, S("{\"a\": 1}")},
      {"SELECT c_null FROM velmora.kinds", K::kUntyped, Value()},
  };
  auto pool = serverA->OpenPool();
  for (const ConversionCase& c : cases) {
    std::string error;
    std::optional<Value> got = ReadAs(*pool, c.query, c.kind, &error);
    SCOPED_TRACE(fmt::format("{} into kind {}", c.query, static_cast<int>(c.kind)));
    if (!c.want) {
      EXPECT_FALSE(got) << "read " << Describe(*got);
      // Server errors start with "Error " and a code. Its absence shows that the query ran and
      // that it was the conversion that failed.
      EXPECT_EQ(error.find("Error "), std::string::npos) << "a conversion failure, not a server one: " << error;
    } else {
      ASSERT_TRUE(got) << error;
      EXPECT_EQ(*got, *c.want) << Describe(*got) << " wanted " << Describe(*c.want);
    }
  }
}

TEST_F(Conversions, DestinationCountMustMatchColumnCount) {
  auto pool = serverA->OpenPool();
  int64_t a = 0, b = 0, c = 0;
  // QueryRow returns an error or nothing, so EXPECT_TRUE means that the call failed. One
  // destination is too few for two columns and three are too many.
  EXPECT_TRUE(pool->QueryRow("SELECT 1, 2", {}, {a}));
  EXPECT_TRUE(pool->QueryRow("SELECT 1, 2", {}, {a, b, c}));
  EXPECT_FALSE(pool->QueryRow("SELECT 1, 2", {}, {a, b}));
  // 1 + 2: the call with the matching count filled both variables.
  EXPECT_EQ(a + b, 3);
  // The same rule when rows are read by hand: the query itself succeeds, and the mismatch shows
  // only at Scan.
  auto rows = pool->Query("SELECT 1, 2");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->ColumnCount(), 2u);
  ASSERT_TRUE(rows->Next());
  auto s = rows->Scan({a});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->message(), "sql: expected 2 destination arguments in Scan, not 1");
}

// ---- outcomes and errors ----

TEST(Outcomes, NoRowsIsToldApartFromOtherErrors) {
  auto pool = serverA->OpenPool("velmora");
  int64_t n = 0;
  // The condition is never true, so this is a valid query with an empty result, unlike the bad
  // syntax and the missing table below.
  auto none = pool->QueryRow("SELECT 1 FROM DUAL WHERE 1 = 0", {}, {n});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->IsNoRows());
  EXPECT_EQ(none->message(), "sql: no rows in result set");

  auto syntax = pool->QueryRow("SELEC 1", {}, {n});
  ASSERT_TRUE(syntax);
  EXPECT_FALSE(syntax->IsNoRows());
  EXPECT_EQ(syntax->message().rfind("Error 1064 (42000): You have an error in your SQL syntax", 0), 0u)
      << syntax->message();

  auto noTable = pool->QueryRow("SELECT 1 FROM missing_table", {}, {n});
  ASSERT_TRUE(noTable);
  EXPECT_FALSE(noTable->IsNoRows());
}

TEST(Outcomes, ServerErrorTextCarriesCodeAndState) {
  auto pool = serverA->OpenPool("velmora");
  ASSERT_TRUE(pool->Execute("CREATE TABLE dup (id INT PRIMARY KEY)").ok());
  ASSERT_TRUE(pool->Execute("INSERT INTO dup VALUES (1)").ok());
  auto again = pool->Execute("INSERT INTO dup VALUES (1)");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  // The number is also available on its own, so callers need not pick it out of the message.
  EXPECT_EQ(again.error().code(), 1062u);
  // The connection stays usable after a server error.
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM dup"), 1);
}

TEST(Outcomes, SeveralStatementsPerText) {
  auto pool = serverA->OpenPool("velmora");
  pool->SetLimits(1, 1);  // one connection: a desynchronised one would show at once
  ASSERT_TRUE(pool->Execute("CREATE TABLE multi (id INT PRIMARY KEY)").ok());
  auto counted = pool->Execute("INSERT INTO multi VALUES (1); SELECT 1; INSERT INTO multi VALUES (2), (3)");
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  // The count is that of the last statement, which inserts two rows; it is not the sum of 3. The
  // rows of the SELECT in the middle have to be read past to get there.
  EXPECT_EQ(*counted, 2);

  auto failed = pool->Execute("INSERT INTO multi VALUES (4); INSERT INTO multi VALUES (1); INSERT INTO multi VALUES (5)");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  // The ids are joined without a separator and read as one number. 1234 means that row 4 went in
  // before the duplicate failed, and that the statement for row 5 after it did not run.
  EXPECT_EQ(Int(*pool, "SELECT GROUP_CONCAT(id ORDER BY id SEPARATOR '') FROM multi"), 1234);

  auto first = pool->Execute("INSERT INTO nowhere VALUES (1); INSERT INTO multi VALUES (6)");
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message().find("Error 1146 (42S02)"), std::string::npos) << first.error().message();
  EXPECT_EQ(first.error().code(), 1146u);

  // Rows come from the first statement that yields any.
  int64_t x = 0;
  EXPECT_FALSE(pool->QueryRow("SET @v = 7; SELECT @v * 6", {}, {x}));
  EXPECT_EQ(x, 42);
  // Still the four rows from before: when the first statement fails, the insert of 6 behind it is
  // not run.
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM multi"), 4);
}

TEST(Outcomes, OneStatementPerTextWhenSeveralAreNotAllowed) {
  auto settings = serverA->Settings("velmora");
  // With this off, the server takes the whole text as one statement, and a second one after the
  // semicolon is a syntax error, code 1064.
  settings.multiStatements = false;
  auto opened = sql::Pool::Open(settings);
  ASSERT_TRUE(opened.ok());
  auto pool = opened.value();
  pool->SetLimits(1, 1);  // one connection: a desynchronised one would show at once
  // Each refused text tries to drop this table, so its survival shows that the second statement
  // did not run.
  ASSERT_TRUE(pool->Execute("CREATE TABLE single_canary (id INT)").ok());
  const std::string texts[] = {
      "CREATE TABLE single_a (id INT); DROP TABLE single_canary",
      "SELECT 1; DROP TABLE single_canary",
      "CREATE TABLE single_b (id INT);DROP TABLE single_canary;",
  };
  for (const std::string& text : texts) {
    auto refused = pool->Execute(text);
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().code(), 1064u) << refused.error().message();
  }
  // One match means that only the canary exists. single_a and single_b are missing, so the first
  // statement of a refused text did not run either.
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora' AND "
                       "TABLE_NAME LIKE 'single%'"),
            1);
  // A trailing semicolon ends the one statement.
  auto one = pool->Execute("INSERT INTO single_canary VALUES (1);");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM single_canary"), 1);
}

// Pool::Execute sends arguments to a statement prepared on its connection;
// a session (and every query) binds them into the text.
TEST(Arguments, StoredVerbatim) {
  auto pool = serverA->OpenPool("velmora");
  ASSERT_TRUE(pool->Execute("CREATE TABLE args (id BIGINT PRIMARY KEY, b LONGBLOB, t TEXT CHARACTER SET utf8mb4)").ok());
  auto session = pool->Acquire();
  ASSERT_TRUE(session.ok());
  using Executor = std::function<sql::Result<int64_t>(std::string_view, const std::vector<Value>&)>;
  // The same cases go through both ways of passing arguments, so a difference in escaping between
  // them would show up.
  const std::pair<const char*, Executor> executors[] = {
      {"pool", [&](std::string_view q, const std::vector<Value>& a) { return pool->Execute(q, a); }},
      {"session", [&](std::string_view q, const std::vector<Value>& a) { return session->Execute(q, a); }},
  };
  const std::string cases[] = {
      "it's",
      "back\\slash\\",
      "\\'",
      "what?",
      "'?'",
      "\"double\" `tick`",
      "'); DROP TABLE args; -- ",
      "/* ? */ # ?",
      std::string("nul\0byte", 8),
      "\xF0\x9F\x98\x80 h\xC3\xA9",
      "",
  };
  // The id runs on across both executors, so keys never repeat. Eleven texts and one binary value
  // for each of two executors give 24 rows, which the last check compares with the table.
  int64_t id = 0;
  for (const auto& [name, execute] : executors) {
    for (const std::string& s : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", name, s));
      ++id;
      // The ? in the trailing comment is not a placeholder, so three arguments are right.
      auto done = execute("INSERT INTO args (id, b, t) VALUES (?, ?, ?) -- no ? here", {Value{id}, Value{s}, Value{s}});
      ASSERT_TRUE(done.ok()) << done.error().message();
      EXPECT_EQ(*done, 1);
      std::string b, t;
      // The quoted question marks must not take an argument; they compare equal, so the row is
      // still found by its id alone.
      ASSERT_FALSE(pool->QueryRow("SELECT b, t FROM args WHERE id = ? AND '?' = '?'", {Value{id}}, {b, t}));
      EXPECT_EQ(b, s);
      EXPECT_EQ(t, s);
    }
    // Bytes that are no text go to a byte column unchanged.
    const std::string binary("\xFF\xFE\x00'\\", 5);
    // Only the byte column is filled here, because these bytes are not valid utf8mb4 and the text
    // column could not hold them.
    ++id;
    ASSERT_TRUE(execute("INSERT INTO args (id, b) VALUES (?, ?)", {Value{id}, Value{binary}}).ok());
    std::string b;
    ASSERT_FALSE(pool->QueryRow("SELECT b FROM args WHERE id = ?", {Value{id}}, {b}));
    EXPECT_EQ(b, binary);

    // The id is not advanced for this call: it has to fail without storing a row, or the final
    // count would be one too high.
    auto mismatch = execute("INSERT INTO args (id, b) VALUES (?, ?)", {Value{int64_t{1000}}});
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(), "sql: expected 2 arguments, got 1");
  }
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM args"), id);
}

TEST(Arguments, PreparedOnTheConnectionWhereTheServerCan) {
  auto pool = serverA->OpenPool("velmora");
  // With one connection, the insert, the ALTER and the repeated insert all meet the same prepared
  // statement.
  pool->SetLimits(1, 1);
  ASSERT_TRUE(pool->Execute("CREATE TABLE cached (id INT PRIMARY KEY)").ok());
  // Several statements cannot be prepared: they go as text.
  auto two = pool->Execute("INSERT INTO cached VALUES (?); INSERT INTO cached VALUES (?), (?)",
                           {Value{int64_t{1}}, Value{int64_t{2}}, Value{int64_t{3}}});
  ASSERT_TRUE(two.ok()) << two.error().message();
  // The count of the second insert, which adds rows 2 and 3.
  EXPECT_EQ(*two, 2);
  const char* insert = "INSERT INTO cached (id) VALUES (?)";
  ASSERT_TRUE(pool->Execute(insert, {Value{int64_t{4}}}).ok());
  // The table changes under the prepared statement; the server prepares it again.
  ASSERT_TRUE(pool->Execute("ALTER TABLE cached ADD COLUMN v INT DEFAULT 9").ok());
  ASSERT_TRUE(pool->Execute(insert, {Value{int64_t{5}}}).ok());
  auto dup = pool->Execute(insert, {Value{int64_t{5}}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'");
  // The ids 1 to 5 add up to 15, giving 1500. The new column has its default of 9 in all five
  // rows, including the three or more that were there before the ALTER, giving 45.
  EXPECT_EQ(Int(*pool, "SELECT SUM(id) * 100 + SUM(v) FROM cached"), 1500 + 45);
}

TEST(Arguments, NumbersAndNullRoundTrip) {
  auto pool = serverA->OpenPool();
  Value i, u, f, d, n;
  ASSERT_FALSE(pool->QueryRow("SELECT CAST(? AS SIGNED), CAST(? AS UNSIGNED), ?, ?, ?",
                              {Value{int64_t{-9223372036854775807 - 1}}, Value{uint64_t{18446744073709551615u}},
                               Value{0.5f}, Value{-1e300}, Value{}},
                              {i, u, f, d, n}));
  EXPECT_EQ(i, Value(int64_t{-9223372036854775807 - 1}));
  // The largest unsigned value does not fit a signed 64-bit integer, so it has to come back in the
  // unsigned alternative.
  EXPECT_EQ(u, Value(uint64_t{18446744073709551615u}));
  EXPECT_EQ(std::get<std::string>(f), "0.5");  // a decimal literal
  // Unlike 0.5, this number comes back as a double, not as text.
  EXPECT_EQ(d, Value(-1e300));
  EXPECT_TRUE(sql::IsNull(n));
}

// The server reports 1 affected row for an insert, 2 for an update that changes the row and 0 for
// one that leaves it as it was. The three steps go through these in order, so they cannot be
// rearranged.
TEST(Arguments, UpsertAffectedRows) {
  auto pool = serverB->OpenPool("velmora");
  ASSERT_TRUE(pool->Execute("CREATE TABLE upsert (id INT PRIMARY KEY, v INT)").ok());
  const char* text = "INSERT INTO upsert (id, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)";
  auto stmt = pool->Prepare(text);
  ASSERT_TRUE(stmt.ok()) << stmt.error().message();
  struct Step {
    int64_t id, v, want;
  };
  const Step steps[] = {{1, 10, 1}, {1, 20, 2}, {1, 20, 0}};
  for (const Step& s : steps) {
    auto byText = pool->Execute(text, {Value{s.id}, Value{s.v}});
    ASSERT_TRUE(byText.ok()) << byText.error().message();
    EXPECT_EQ(*byText, s.want) << "text, v=" << s.v;
    // The prepared path works on id 2 and the text path on id 1, so each one sees its own insert,
    // change and repeat.
    auto prepared = stmt->Execute({Value{s.id + 1}, Value{s.v}});
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_EQ(*prepared, s.want) << "prepared, v=" << s.v;
  }
  auto wrong = stmt->Execute({Value{int64_t{1}}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "sql: expected 2 arguments, got 1");
}

// ---- prepared statements while another pool streams ----

TEST(Prepared, ExecutesWhileAnotherPoolStreamsRows) {
  // The recursion limit is raised first, because the sequence recurses until it reaches 3000. Each
  // row mixes bytes with zeros, inexact fractions, unsigned values near the top of the range,
  // NULLs in every fifth row, and text with a quote.
  serverA->Sql(R"(SET max_recursive_iterations = 1000000; CREATE TABLE velmora.src (id BIGINT PRIMARY KEY, payload BLOB, f FLOAT, d DOUBLE,
                    u BIGINT UNSIGNED, n INT NULL, s VARCHAR(40));
                  INSERT INTO velmora.src
                    WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < 3000)
                    SELECT k, UNHEX(CONCAT('00', HEX(k), 'FF')), k / 7, k / 3, 18446744073709551615 - k,
                           IF(k % 5 = 0, NULL, k), CONCAT(CONVERT(X'72C3A927' USING utf8mb4), k) FROM seq;)");
  serverB->Sql(R"(CREATE TABLE velmora.dst (id BIGINT PRIMARY KEY, payload BLOB, f FLOAT, d DOUBLE,
                    u BIGINT UNSIGNED, n INT NULL, s VARCHAR(40)))");
  auto primary = serverA->OpenPool();
  auto secondary = serverB->OpenPool("velmora");
  auto stmt = secondary->Prepare("INSERT INTO dst VALUES (?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message();

  auto rows = primary->Query("SELECT * FROM velmora.src ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // The destinations refer to the elements of this vector, so each Scan overwrites the row in
  // place and Execute sends it on. Resizing the vector after this point would leave the
  // destinations dangling.
  std::vector<Value> row(7);
  std::vector<Dest> dests(row.begin(), row.end());
  int copied = 0;
  while (rows->Next()) {
    ASSERT_FALSE(rows->Scan(dests));
    auto done = stmt->Execute(row);
    ASSERT_TRUE(done.ok()) << done.error().message();
    ASSERT_EQ(*done, 1);
    ++copied;
  }
  // Next returns false at the end and also on a failure, so Err has to be asked before the copy
  // counts as complete.
  ASSERT_FALSE(rows->Err());
  EXPECT_EQ(copied, 3000);
  // A sum of checksums does not depend on row order. NULL is replaced by a word because CONCAT_WS
  // skips NULLs, and the payload goes in as hex.
  const std::string digest =
      "SELECT COUNT(*), SUM(CRC32(CONCAT_WS('|', id, HEX(payload), f, d, u, IFNULL(n, 'null'), s))) FROM velmora.";
  EXPECT_EQ(serverA->Sql(digest + "src"), serverB->Sql(digest + "dst"));
}

// ---- sessions ----

TEST(Sessions, KeepSessionState) {
  serverA->Sql("CREATE DATABASE IF NOT EXISTS other; CREATE TABLE IF NOT EXISTS velmora.tx (id INT PRIMARY KEY)");
  auto pool = serverA->OpenPool("velmora");
  auto session = pool->Acquire();
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_TRUE(session->Execute("SET @x = 42").ok());
  int64_t x = 0;
  ASSERT_FALSE(session->QueryRow("SELECT @x", {}, {x}));
  EXPECT_EQ(x, 42);
  // Kept for the end of the test, to show that the pool's next connection is a different one.
  int64_t id = 0;
  ASSERT_FALSE(session->QueryRow("SELECT CONNECTION_ID()", {}, {id}));
  ASSERT_TRUE(session->Execute("USE other").ok());
  std::string db;
  ASSERT_FALSE(session->QueryRow("SELECT DATABASE()", {}, {db}));
  EXPECT_EQ(db, "other");

  ASSERT_TRUE(session->Execute("START TRANSACTION").ok());
  ASSERT_TRUE(session->Execute("INSERT INTO velmora.tx VALUES (?)", {Value{int64_t{1}}}).ok());
  // This runs on another connection of the pool, which cannot see the row while the session's
  // transaction is open.
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM tx"), 0) << "not visible before commit";
  ASSERT_TRUE(session->Execute("ROLLBACK").ok());
  auto rows = session->Query("SELECT COUNT(*) FROM velmora.tx");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan({x}));
  EXPECT_EQ(x, 0);
  // Assigning an error destroys the rows, so the session's connection is no longer in use by them
  // when the session itself is given up next.
  rows = sql::Error("done");

  // The connection now in another database is not handed out again.
  session = sql::Error("ended");
  std::string poolDb;
  ASSERT_FALSE(pool->QueryRow("SELECT DATABASE()", {}, {poolDb}));
  EXPECT_EQ(poolDb, "velmora");
  // The database alone could also have been switched back on the old connection; the new id shows
  // that it was replaced.
  EXPECT_NE(Int(*pool, "SELECT CONNECTION_ID()"), id);
}

TEST(Sessions, DiscardClosesTheConnection) {
  serverA->Sql("CREATE DATABASE IF NOT EXISTS discard_db");
  auto pool = serverA->OpenPool("discard_db");
  auto session = pool->Acquire();
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session->Execute("SELECT 1").ok());
  // The baseline: without it, the count of 0 after Discard could simply mean that the connection
  // was never seen.
  EXPECT_EQ(ConnectionsOn(*serverA, "discard_db"), 1);
  session->Discard();
  EXPECT_TRUE(Eventually([&] { return ConnectionsOn(*serverA, "discard_db") == 0; }));
  // The discarded session cannot be used again, while the pool is unharmed and serves the Ping
  // below.
  EXPECT_FALSE(session->Execute("SELECT 1").ok());
  EXPECT_TRUE(pool->Ping() == std::nullopt);
}

TEST(Sessions, ForgetPreparedStatementsKeepsTheConnection) {
  auto pool = serverA->OpenPool("velmora");
  pool->SetLimits(1, 1);
  ASSERT_TRUE(pool->Execute("CREATE TABLE forgotten (id INT PRIMARY KEY)").ok());
  auto session = pool->Acquire();
  ASSERT_TRUE(session.ok()) << session.error().message();
  // Takes the session's own counters for statements prepared and closed; the difference is how
  // many the server still holds. These queries carry no arguments and are not prepared, so
  // measuring does not change the result.
  auto open = [&] {
    int64_t count = -1;
    std::string name;
    EXPECT_FALSE(session->QueryRow(
        "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'", {}, {name, count}));
    int64_t closed = -1;
    EXPECT_FALSE(session->QueryRow(
        "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
        "WHERE VARIABLE_NAME = 'COM_STMT_CLOSE'", {}, {name, closed}));
    return count - closed;
  };
  int64_t id = 0;
  ASSERT_FALSE(session->QueryRow("SELECT CONNECTION_ID()", {}, {id}));
  // Both rounds use the same text, so they share one prepared statement. The next call has a
  // different text and adds a second, which makes 2.
  for (int64_t i : {1, 2}) ASSERT_TRUE(session->ExecutePrepared("INSERT INTO forgotten VALUES (?)", {Value{i}}).ok());
  ASSERT_TRUE(session->ExecutePrepared("INSERT INTO forgotten VALUES (?), (?)", {Value{int64_t{3}}, Value{int64_t{4}}}).ok());
  EXPECT_EQ(open(), 2);
  session->ForgetPreparedStatements();
  EXPECT_EQ(open(), 0);
  // Prepared again on first use, on the same connection.
  ASSERT_TRUE(session->ExecutePrepared("INSERT INTO forgotten VALUES (?)", {Value{int64_t{5}}}).ok());
  // By now three have been prepared and two closed.
  EXPECT_EQ(open(), 1);
  int64_t sameId = 0;
  ASSERT_FALSE(session->QueryRow("SELECT CONNECTION_ID()", {}, {sameId}));
  EXPECT_EQ(sameId, id);
  // The pool is limited to one connection, so the session has to give it back before the count
  // below can run.
  session = sql::Error("ended");
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM forgotten"), 5);
}

// The server names a file; the connection answers with the offered bytes
// only, and refuses when none are offered, whatever file is named.
TEST(Sessions, LoadLocalDataSendsTheOfferedBytesNeverAFile) {
  sql::ConnectionSettings settings = serverA->Settings("velmora");
  // Loading local data has to be switched on in the settings before the pool is opened.
  settings.localData = true;
  auto pool = sql::Pool::Open(settings);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  ASSERT_TRUE((*pool)->Execute("CREATE TABLE loaded (id INT PRIMARY KEY, v VARCHAR(10))").ok());
  {
    auto session = (*pool)->Acquire();
    ASSERT_TRUE(session.ok()) << session.error().message();
    // The statement needs a file name, but the rows come from the second argument: three lines,
    // with a tab between the columns and \N standing for NULL.
    auto loaded = session->LoadLocalData("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE loaded",
                                         "1\ta\n2\t\\N\n3\n");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->rows, 3);
    EXPECT_EQ(loaded->warnings, 1u);  // the short third line
    // The same statement through Execute has no bytes to offer, so it fails even though it names
    // the same file.
    auto file = session->Execute("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE loaded");
    ASSERT_FALSE(file.ok());
  }
  // Exactly the three offered lines: the refused statement added nothing.
  EXPECT_EQ(Int(**pool, "SELECT COUNT(*) FROM loaded"), 3);
  EXPECT_EQ(Int(**pool, "SELECT COUNT(*) FROM loaded WHERE id = 2 AND v IS NULL"), 1);
}

// A load sent runs while the caller works, here held up by another
// session's table lock; a session given up with one uncollected is closed.
TEST(Sessions, SentLoadRunsWhileTheCallerWorksAndIsCollectedLater) {
  sql::ConnectionSettings settings = serverA->Settings("velmora");
  settings.localData = true;
  auto opened = sql::Pool::Open(settings);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<sql::Pool> pool = opened.value();
  // Three connections are needed at once: one for the lock, one for the load and one for the
  // queries that watch them.
  pool->SetLimits(3, 3);
  ASSERT_TRUE(pool->Execute("CREATE TABLE sent_load (id INT PRIMARY KEY)").ok());
  const std::string load = "LOAD DATA LOCAL INFILE 'x' INTO TABLE sent_load";
  auto locker = pool->Acquire();
  ASSERT_TRUE(locker.ok());
  // The lock has to be in place before the load is sent, or the load could finish before the test
  // looks at it.
  ASSERT_TRUE(locker->Execute("LOCK TABLES sent_load WRITE").ok());
  auto session = pool->Acquire();
  ASSERT_TRUE(session.ok());
  int64_t id = 0;
  ASSERT_FALSE(session->QueryRow("SELECT CONNECTION_ID()", {}, {id}));
  EXPECT_TRUE(session->Answered()) << "nothing in flight";
  // SendLoadLocalData returns an error or nothing, so ASSERT_FALSE means that it was sent.
  ASSERT_FALSE(session->SendLoadLocalData(load, "1\n2\n"));
  EXPECT_FALSE(session->Answered());
  // Each function returns true if its call was accepted. All four must be refused while a load is
  // in flight, including Collect, which is for sent text and not for loads.
  for (auto call : std::vector<std::function<bool()>>{
           [&] { return session->Execute("SELECT 1").ok(); },
           [&] { return !session->Send("SELECT 1"); },
           [&] { return !session->SendLoadLocalData(load, "3\n"); },
           [&] { return session->Collect().ok(); },
       }) {
    EXPECT_FALSE(call());
  }
  // Asks the server itself whether the load is waiting for the lock, so the next check does not
  // depend on timing.
  EXPECT_TRUE(Eventually([&] {
    return Int(*pool, fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND "
                                  "STATE LIKE '%lock%'", id)) == 1;
  }));
  EXPECT_FALSE(session->Answered()) << "held by the lock";
  ASSERT_TRUE(locker->Execute("UNLOCK TABLES").ok());
  EXPECT_TRUE(Eventually([&] { return session->Answered(); }));
  auto loaded = session->CollectLoad();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->rows, 2);
  EXPECT_FALSE(session->CollectLoad().ok()) << "nothing left to collect";
  // A refusal shows at the collect.
  ASSERT_FALSE(session->SendLoadLocalData("LOAD DATA LOCAL INFILE 'x' INTO TABLE no_such_table", "1\n"));
  EXPECT_FALSE(session->CollectLoad().ok());

  // The table is no longer locked, so this load can run although nobody will collect it.
  ASSERT_FALSE(session->SendLoadLocalData(load, "4\n"));
  session = sql::Error("given up");
  // The connection's id has to leave the process list, which shows that it was closed and not put
  // back in the pool.
  EXPECT_TRUE(Eventually([&] {
    return Int(*pool, fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {}", id)) == 0;
  }));
  // Rows 1 and 2 from the first load and row 4 from the one given up: closing the connection does
  // not undo a load already sent.
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM sent_load"), 3);
}

TEST(Sessions, SentTextRunsWhileTheCallerWorksAndIsCollectedLater) {
  auto pool = serverA->OpenPool("velmora");
  // One connection for the session and one for the queries that run beside it; with a limit of
  // one, those would wait for the session.
  pool->SetLimits(2, 2);
  ASSERT_TRUE(pool->Execute("CREATE TABLE sent_ahead (id INT PRIMARY KEY)").ok());
  auto session = pool->Acquire();
  ASSERT_TRUE(session.ok()) << session.error().message();
  int64_t id = 0;
  ASSERT_FALSE(session->QueryRow("SELECT CONNECTION_ID()", {}, {id}));

  // Send returns before the server is done: the sleep runs on the server
  // while this thread asks about it on another connection.
  EXPECT_TRUE(session->Answered()) << "nothing in flight";
  // DO evaluates the sleep without returning rows, so the insert behind it runs about a second
  // later and the checks below have time to see the text still running.
  ASSERT_FALSE(session->Send("DO SLEEP(1); INSERT INTO sent_ahead VALUES (1), (2)"));
  EXPECT_FALSE(session->Answered()) << "the server is still sleeping";
  // The insert waits behind the sleep, so 0 shows that Send did not block until the text was done.
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM sent_ahead"), 0);
  // Nothing else runs on the session before the results are read.
  for (auto call : std::vector<std::function<bool()>>{
           [&] { return session->Execute("SELECT 1").ok(); },
           [&] { return session->Query("SELECT 1").ok(); },
           [&] { return !session->Send("SELECT 1"); },
       }) {
    EXPECT_FALSE(call());
  }
  EXPECT_TRUE(Eventually([&] { return session->Answered(); }));
  auto done = session->Collect();
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(*done, 2) << "the last statement's count";
  EXPECT_TRUE(session->Answered());
  EXPECT_FALSE(session->Collect().ok()) << "nothing left to collect";

  // A refused statement shows at Collect, and the session goes on.
  ASSERT_FALSE(session->Send("INSERT INTO sent_ahead VALUES (3); INSERT INTO sent_ahead VALUES (1)"));
  // Row 3 goes in and row 1 is a duplicate. The sending succeeded; only reading the results
  // reveals the error.
  done = session->Collect();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().code(), 1062u);
  EXPECT_TRUE(session->Execute("SELECT 1").ok());

  // Given up with its results unread, the connection is closed, not pooled.
  ASSERT_FALSE(session->Send("DO SLEEP(0.2)"));
  // Assigning an error ends the session while the sleep's result is still unread.
  session = sql::Error("ended");
  // Tried three times, so that an unread connection that had gone back to the pool would have
  // several chances to turn up.
  for (int i = 0; i < 3; ++i) EXPECT_NE(Int(*pool, "SELECT CONNECTION_ID()"), id);
  EXPECT_EQ(Int(*pool, "SELECT COUNT(*) FROM sent_ahead"), 3);
}

// ---- lost connections ----

void ExpectMarker(const std::string& text, const char* marker) {
  EXPECT_NE(text.find(marker), std::string::npos) << text;
}

TEST(ConnectionErrors, RefusedAndUnknownHost) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* marker;
  };
  // Names under .invalid are reserved and never resolve, so the second case fails at the lookup
  // and the first one at the connect.
  const Case cases[] = {
      {"127.0.0.1", kPortNobody, "connection refused"},
      {"no-such-host.invalid", kPortNobody, "no such host"},
  };
  for (const Case& c : cases) {
    sql::ConnectionSettings s;
    s.host = c.host;
    s.port = c.port;
    // A distinctive text, so that finding it in the error message can only mean the password
    // leaked into it.
    s.password = "pw-that-must-not-show";
    auto pool = sql::Pool::Open(s);
    ASSERT_TRUE(pool.ok());
    auto ping = (*pool)->Ping();
    ASSERT_TRUE(ping);
    ExpectMarker(ping->message(), c.marker);
    EXPECT_EQ(ping->message().find(s.password), std::string::npos);
    ASSERT_FALSE((*pool)->Execute("SELECT 1").ok()) << "still failing on the next call";
  }
}

TEST(ConnectionErrors, WrongPasswordIsNotShown) {
  auto s = serverA->Settings();
  s.password = "Wrong-Password-7";
  auto pool = sql::Pool::Open(s);
  ASSERT_TRUE(pool.ok());
  auto ping = (*pool)->Ping();
  ASSERT_TRUE(ping);
  // 1045 is the server's own refusal, so the password was really tried and the check below looks
  // at a genuine login error.
  EXPECT_NE(ping->message().find("Error 1045 (28000)"), std::string::npos) << ping->message();
  EXPECT_EQ(ping->message().find(s.password), std::string::npos);
}

TEST(ConnectionErrors, ClosedPool) {
  auto pool = serverA->OpenPool();
  pool->SetLimits(1, 1);
  // Holding the only connection is what forces the Ping in the other thread to wait.
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok());
  // A caller waiting for the only connection is woken by Close.
  std::optional<sql::Status> waited;
  std::thread waiter([&] { waited = pool->Ping(); });
  // Gives the thread time to start waiting. If it is slower than that, it meets a closed pool
  // instead, and that message contains the same marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pool->Close();
  waiter.join();
  // The outer optional shows that the thread stored a result, the inner one that the result is an
  // error.
  ASSERT_TRUE(waited && *waited);
  ExpectMarker((*waited)->message(), "invalid connection");
  EXPECT_TRUE(pool->IsClosed());

  int64_t n;
  // Each way into a closed pool must fail with exactly the same text, so a new entry point belongs
  // in this list.
  const std::vector<std::string> failures = {
      pool->Ping()->message(),
      pool->Execute("SELECT 1").error().message(),
      pool->Query("SELECT 1").error().message(),
      pool->QueryRow("SELECT 1", {}, {n})->message(),
      pool->Prepare("SELECT 1").error().message(),
      pool->Acquire().error().message(),
  };
  for (const std::string& f : failures) EXPECT_EQ(f, "sql: database is closed: invalid connection");
  // The session taken before still works; its connection is closed when it ends.
  EXPECT_TRUE(held->Execute("SELECT 1").ok());
}

// The text has to match in full, so this counting query, which only mentions it, does not count
// itself.
int SleepersOn(const TestServer& server) {
  return std::stoi(server.Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(30)'"));
}

TEST(ConnectionErrors, ServerKilledDuringQueryThenBrokenConnectionDiscarded) {
  auto pool = serverB->OpenPool();
  {
    // Leave idle connections behind; they die with the server too.
    auto one = pool->Acquire();
    // Taken while the first is still held, so there are two connections; both go back to the pool
    // when the block ends.
    auto two = pool->Acquire();
    ASSERT_TRUE(one.ok() && two.ok());
  }
  std::optional<sql::Result<int64_t>> outcome;
  std::thread sleeper([&] { outcome = pool->Execute("SELECT SLEEP(30)"); });
  // The kill must hit a statement that is already running, so the test waits until the server
  // lists it.
  ASSERT_TRUE(Eventually([&] { return SleepersOn(*serverB) == 1; }));
  serverB->Kill();
  sleeper.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(outcome->ok());
  ExpectMarker(outcome->error().message(), "invalid connection");
  EXPECT_EQ(outcome->error().message().find(serverB->password()), std::string::npos);

  serverB->Restart();
  // The connections from before the kill are dead but may still be in the pool. Each of these
  // calls has to succeed, so callers must never be given a dead one.
  for (int i = 0; i < 3; ++i) {
    auto next = pool->Execute("SELECT 1");
    EXPECT_TRUE(next.ok()) << next.error().message();
  }
}

TEST(ConnectionErrors, ServerKilledWhileRowsStream) {
  auto pool = serverB->OpenPool();
  // Far more than socket buffers hold, so the server is still sending when killed.
  auto rows = pool->Query(
      "SET max_recursive_iterations = 1000000; WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < 500000) "
      "SELECT k, REPEAT('x', 200) FROM seq");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // One row is read before the kill to be sure that the stream has started; the counter below
  // starts at 1 for it.
  ASSERT_TRUE(rows->Next());
  serverB->Kill();
  int64_t read = 1;
  while (rows->Next()) ++read;
  // Fewer rows than the query yields proves that the stream was cut, and Err then has to say so,
  // since Next alone looks like a normal end.
  EXPECT_LT(read, 500000);
  ASSERT_TRUE(rows->Err());
  ExpectMarker(rows->Err()->message(), "invalid connection");
  rows = pool->Query("SELECT 1");  // the broken one is returned (and dropped) here
  EXPECT_FALSE(rows.ok());
  serverB->Restart();
  // Ping returns nothing on success. The restart also leaves the server running for tests that
  // come later.
  EXPECT_FALSE(pool->Ping());
}

// ---- cancelling ----

// How the statement that a locked table holds up was sent.
enum class Sent {
  kText,        // Pool::Execute without arguments
  kPrepared,    // with arguments: prepared on the connection, then executed
  kGivenUpSent  // Session::Send, then the session given up unread
};

struct CancelCase {
  // Goes into both the table's name and the test's name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  Sent sent;
};

class Cancelling : public ::testing::TestWithParam<CancelCase> {};

// A statement still running `grace` after Cancel is cut short on the server
// (its failure a stop's), one given up unread is ended before its
// connection closes, and later statements are refused unsent. Nothing of
// them runs once the lock is gone.
TEST_P(Cancelling, EndsTheBlockedStatementOnTheServerAndRefusesLaterOnes) {
  const CancelCase& c = GetParam();
  const std::string table = std::string("cancel_") + c.name;
  // This pool has no canceller, so it can still watch and unlock after Cancel has stopped the
  // other pool.
  auto admin = serverA->OpenPool("velmora");
  ASSERT_TRUE(admin->Execute("CREATE TABLE " + table + " (a INT)").ok());
  auto locker = admin->Acquire();
  ASSERT_TRUE(locker.ok());
  // The lock stays until the very end, so a blocked insert can finish earlier only by being
  // cancelled.
  ASSERT_TRUE(locker->Execute("LOCK TABLES " + table + " WRITE").ok());

  sql::ConnectionSettings settings = serverA->Settings("velmora");
  // Built from the settings before it is stored in them. The 200 ms are the grace that the time
  // check below relies on.
  auto canceller = std::make_shared<sql::StatementCanceller>(settings, std::chrono::milliseconds(200));
  settings.canceller = canceller;
  auto pool = sql::Pool::Open(settings);
  ASSERT_TRUE(pool.ok());
  const std::string insert = "INSERT INTO " + table + " VALUES (1)";
  // The pattern stops after the table's name, so it fits both the text with VALUES (1) and the
  // prepared one with VALUES (?). The query leaves out its own connection.
  auto waiting = [&] {
    return Int(*admin, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO " + table +
                           "%' AND ID <> CONNECTION_ID()");
  };

  std::optional<sql::Status> outcome;
  std::thread caller;
  // Optional, so that the test can end the session at a chosen moment with reset.
  std::optional<sql::Session> session;
  if (c.sent == Sent::kGivenUpSent) {
    auto acquired = pool.value()->Acquire();
    ASSERT_TRUE(acquired.ok());
    session.emplace(std::move(acquired).value());
    // Send does not wait for the lock, so this case needs no second thread.
    ASSERT_FALSE(session->Send(insert));
  } else {
    // Execute blocks until the statement ends, so it runs in its own thread while this one cancels
    // it.
    caller = std::thread([&] {
      outcome = c.sent == Sent::kText ? pool.value()->Execute(insert).status()
                                      : pool.value()->Execute("INSERT INTO " + table + " VALUES (?)", {int64_t{1}}).status();
    });
  }
  // Cancelling any earlier could refuse the statement before it was sent, which is a different
  // path from ending one that is blocked.
  ASSERT_TRUE(Eventually([&] { return waiting() == 1; }));
  EXPECT_FALSE(canceller->cutShort());
  const auto asked = std::chrono::steady_clock::now();
  canceller->Cancel();
  if (session) {
    // Ending the session has to stop its unread statement, and the canceller must know of it by
    // the time reset returns.
    session.reset();
    EXPECT_TRUE(canceller->cutShort());
  } else {
    caller.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value());
    EXPECT_TRUE((*outcome)->IsStopped()) << (*outcome)->message();
    // 1317 is the server's code for an interrupted query, so the statement was ended there and not
    // merely abandoned by the client.
    EXPECT_EQ((*outcome)->code(), 1317u) << (*outcome)->message();
    // It must not be cut before its grace is over; the upper bound below shows that it was not
    // left waiting for the lock either.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_TRUE(Eventually([&] { return waiting() == 0; }));

  // This statement touches no locked table, so only the cancelled state can make it fail.
  auto later = pool.value()->Execute("SELECT 1");
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().IsStopped()) << later.error().message();
  ASSERT_TRUE(locker->Execute("UNLOCK TABLES").ok());
  // Read after the unlock, when an insert still queued on the server would go through; an empty
  // table shows that none was left.
  EXPECT_EQ(Int(*admin, "SELECT COUNT(*) FROM " + table), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Cancelling,
                         ::testing::Values(CancelCase{"text", Sent::kText}, CancelCase{"prepared", Sent::kPrepared},
                                           CancelCase{"given_up_sent", Sent::kGivenUpSent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
