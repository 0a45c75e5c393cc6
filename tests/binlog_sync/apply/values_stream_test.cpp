// Values that must arrive exactly, through the whole stream: a real primary,
// the service, a real secondary whose max_allowed_packet is smaller than the
// primary's. Under both row-metadata settings: with full metadata the binlog
// says what each column is, without it the secondary's catalogue does.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/service/service.h"
#include "support/captured_log.h"
#include "support/server_pair.h"
#include "support/streaming_service.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::TestServer;

// 16 MiB, or 16777216 bytes. The secondary is started with this number and the last test expects
// it in the error text, so both follow from this one constant.
constexpr uint64_t kSecondaryPacket = 16 * 1024 * 1024;

// The reference is set at namespace scope, before the tests run. The primary gets the larger
// packet because REPEAT gives NULL once its result passes max_allowed_packet: the 20 MiB value
// below can be built under 64M but is too large for the secondary's 16 MiB.
testsupport::ServerPairEnvironment& kServers =
    testsupport::AddServerPair("values", 3420, 3421, testsupport::GeneralLog::kOff, {"--max-allowed-packet=64M"},
                               {"--max-allowed-packet=" + std::to_string(kSecondaryPacket)});

// Runs a streaming service between the two servers for the length of one test. The parameter is
// the text of the binlog_row_metadata setting. It goes into the SET statement and, through T(),
// into the table names, so the two runs of a test do not meet each other's tables on servers that
// outlive them.
class ValuesStream : public testsupport::ServiceFixture<testing::TestWithParam<std::string>> {
 protected:
  // The order matters. The metadata setting is in place before the test writes its rows, and the
  // start position is saved before the service is made, so the stream begins after whatever
  // earlier tests left in the binlog and still includes all that this test writes.
  void SetUp() override {
    kServers.primary->Sql("SET GLOBAL binlog_row_metadata = " + GetParam());
    auto secondarySettings = kServers.secondary->Settings("velmora");
    // TIMESTAMP values are converted through the session's time zone on the way in and out. With
    // both sides fixed to UTC, a value read on one server and written on the other keeps its
    // instant.
    secondarySettings.sessionStatements = {"SET time_zone = '+00:00'"};
    auto primarySettings = kServers.primary->Settings();
    primarySettings.sessionStatements = {"SET time_zone = '+00:00'"};
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes SetUp
    // stop here as well, before it uses pools that did not open.
    ASSERT_NO_FATAL_FAILURE(OpenPools(*kServers.primary, primarySettings, secondarySettings));

    // Streaming starts at the primary's end.
    testsupport::SavePositionAtPrimaryEnd(*kServers.primary, *kServers.secondary);
    service_ = MakeService();
    run_.emplace(*service_, signals_);
    // Waits for the service's own log line, so the time limits in the tests measure the arrival of
    // rows and not the start of the service.
    ASSERT_TRUE(log_.WaitFor(testsupport::kStreamingStarted, 30s));
  }

  // The run is stopped and dropped first, since it was built from *service_. The service goes
  // next, and the pool is closed last, when nothing started here uses it any more.
  void TearDown() override {
    // Empty when SetUp failed before it started the run.
    if (run_) {
      ASSERT_NO_FATAL_FAILURE(run_->Stop(30s));
    }
    run_.reset();
    service_.reset();
    pool_->Get()->Close();
  }

  // A table name of this metadata setting.
  std::string T(const std::string& base) const { return base + "_" + GetParam(); }

  // Runs on the primary in UTC, with zero dates allowed.
  static void Primary(const std::string& statements) {
    // The settings stand in the same string as the statements, so they are in force for them. An
    // empty sql_mode also turns strict checking off.
    kServers.primary->Sql("SET time_zone = '+00:00'; SET sql_mode = ''; USE velmora; " + statements);
  }
  // The answer is plain text with a tab between columns and a newline after each row, so a count
  // of one reads "1\n". The tests compare these strings directly.
  static std::string OnPrimary(const std::string& query) {
    return kServers.primary->Sql("SET time_zone = '+00:00'; USE velmora; " + query);
  }
  static std::string OnSecondary(const std::string& query) {
    return kServers.secondary->Sql("SET time_zone = '+00:00'; USE velmora; " + query);
  }

  // Waits until the secondary answers `query` as the primary does.
  static bool ArrivesSame(const std::string& query, std::chrono::seconds limit = 60s) {
    // Read once, before the waiting starts. The primary must therefore have finished its
    // statements and must not change while this runs, or the secondary would be compared with an
    // old answer.
    const std::string expected = OnPrimary(query);
    // The table itself travels through the stream and may not exist yet on the secondary. The
    // catalogue is asked first, and && keeps the real query from running against a missing table.
    const std::string tableShows =
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'velmora' AND "
        "TABLE_NAME = '" +
        TableOf(query) + "'";
    if (testsupport::WaitUntil(
            [&] { return kServers.secondary->Sql(tableShows) == "1\n" && OnSecondary(query) == expected; }, limit,
            100ms)) {
      return true;
    }
    // Asks the secondary once more to show its last state. The failure is not fatal here; the
    // false result lets the caller choose between EXPECT and ASSERT.
    ADD_FAILURE() << "secondary: " << OnSecondary(query) << "primary: " << expected;
    return false;
  }
  // The table after the first FROM of a query.
  static std::string TableOf(const std::string& query) {
    // The query must contain "FROM ", whose five characters are skipped. In "SELECT COUNT(*) FROM
    // floats_FULL" it is found at 16, so the name starts at 21. With no space or newline after it
    // the end is npos, and substr cuts the huge length down to the rest of the string.
    size_t at = query.find("FROM ") + 5;
    return query.substr(at, query.find_first_of(" \n", at) - at);
  }

  // Declared before the service and the run, so it is built before them and destroyed after them,
  // and lines written while they shut down still have a place to go.
  CapturedLog log_;
  std::unique_ptr<BinlogSyncService> service_;
  std::optional<testsupport::ServiceRun> run_;
};

// ---- reading FLOAT and DOUBLE bit for bit --------------------------------

struct StatementCloser {
  // In FloatBits the statement is declared after the connection, so it is destroyed first, while
  // the connection it belongs to is still open.
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ConnectionCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Each row's FLOAT and DOUBLE columns as the bytes of their binary-protocol
// values (4 and 8 bytes, sign of zero included), in hex; the text protocol
// prints digits, which need not tell every pair of values apart.
std::vector<std::string> FloatBits(const TestServer& server, const std::string& query) {
  std::unique_ptr<MYSQL, ConnectionCloser> m(mysql_init(nullptr));
  // The option is passed by pointer and has to be set before mysql_real_connect, which reads it.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m.get(), "127.0.0.1", "root", server.password().c_str(), "velmora", server.port(), nullptr,
                          0)) {
    // The recorded failure matters as much as the empty result: two empty results would compare
    // equal, and the test would otherwise pass without having read a row.
    ADD_FAILURE() << mysql_error(m.get());
    return {};
  }
  std::unique_ptr<MYSQL_STMT, StatementCloser> stmt(mysql_stmt_init(m.get()));
  // Execution is tried only after a successful prepare. A prepared statement is what makes the
  // server send its rows in binary form.
  if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0 || mysql_stmt_execute(stmt.get()) != 0) {
    ADD_FAILURE() << mysql_stmt_error(stmt.get());
    return {};
  }
  // The metadata is a result of its own that the caller frees. The column types are read from it
  // before that happens.
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
  const unsigned columns = mysql_num_fields(meta);
  // These vectors get their full size at once and never grow, because the binds keep pointers into
  // buffers and nulls. The binds start zeroed, so members that are not set below are null. my_bool
  // is a char type, so each element of nulls has an address of its own.
  std::vector<MYSQL_BIND> binds(columns);
  std::vector<std::array<unsigned char, 8>> buffers(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<size_t> sizes(columns);
  for (unsigned i = 0; i < columns; ++i) {
    enum_field_types type = mysql_fetch_field_direct(meta, i)->type;
    bool isFloat = type == MYSQL_TYPE_FLOAT;
    EXPECT_TRUE(isFloat || type == MYSQL_TYPE_DOUBLE) << "column " << i;
    // The bind asks for the column's own type. Asking for a double from a FLOAT column would make
    // the client convert the value, and the bits compared would no longer be those that were sent.
    binds[i].buffer_type = isFloat ? MYSQL_TYPE_FLOAT : MYSQL_TYPE_DOUBLE;
    binds[i].buffer = buffers[i].data();
    binds[i].is_null = &nulls[i];
    sizes[i] = isFloat ? sizeof(float) : sizeof(double);
  }
  mysql_free_result(meta);
  mysql_stmt_bind_result(stmt.get(), binds.data());
  std::vector<std::string> rows;
  // Every fetch writes into the same buffers, so a row is turned into text before the next one is
  // fetched.
  while (mysql_stmt_fetch(stmt.get()) == 0) {
    std::string row;
    for (unsigned i = 0; i < columns; ++i) {
      if (i > 0) row += ' ';
      if (nulls[i]) {
        row += "NULL";
        continue;
      }
      // Most significant byte first, as one reads a float's bits.
      for (size_t k = sizes[i]; k-- > 0;) row += fmt::format("{:02X}", buffers[i][k]);
    }
    rows.push_back(row);
  }
  return rows;
}

// Copies the representation; a cast would convert the number. The bits also separate what == does
// not: -0.0f is 80000000 and 0.0f is 00000000. The zero padding gives the same width as FloatBits.
std::string Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return fmt::format("{:08X}", u);
}
// The same for eight bytes: 0.1 gives 3FB999999999999A.
std::string Bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return fmt::format("{:016X}", u);
}

// Sends the values through INSERT, then through UPDATE and DELETE, and compares bits each time.
// The expected bits come from C++ constants first and from the primary afterwards.
TEST_P(ValuesStream, FloatAndDoubleArriveBitForBit) {
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  struct Case {
    const char* name;
    const char* floatLiteral;  // exact value, parsed by the primary as a double and narrowed
    float f;
    const char* doubleLiteral;
    double d;
  };
  // The ends of both ranges, normal and subnormal, and values that short decimal text loses: 0.1 +
  // 0.2 is 3FD3333333333334, one step above 0.3 at 3FD3333333333333, and fifteen digits print both
  // as 0.3.
  const Case cases[] = {
      {"max", "3.4028234663852886e38", F::max(), "1.7976931348623157e308", D::max()},
      {"lowest", "-3.4028234663852886e38", F::lowest(), "-1.7976931348623157e308", D::lowest()},
      {"min normal", "1.1754943508222875e-38", F::min(), "2.2250738585072014e-308", D::min()},
      {"negative min normal", "-1.1754943508222875e-38", -F::min(), "-2.2250738585072014e-308", -D::min()},
      {"min subnormal", "1.401298464324817e-45", F::denorm_min(), "4.9406564584124654e-324", D::denorm_min()},
      {"largest subnormal", "1.1754942106924411e-38", 1.1754942106924411e-38f, "2.225073858507201e-308",
       2.225073858507201e-308},
      {"fraction", "1.4666666984558105", 1.4666666984558105f, "0.30000000000000004", 0.1 + 0.2},
      {"tenth", "0.10000000149011612", 0.1f, "0.1", 0.1},
      // The server stores a negative zero as zero.
      {"negative zero", "'-0'", 0.0f, "'-0'", 0.0},
  };
  const std::string floats = T("floats");
  // This table has no primary key, so an UPDATE or DELETE has to find its row by the column
  // values.
  const std::string keyed = T("float_keys");  // FLOAT first: it finds the row
  std::string sql = fmt::format(
      "CREATE TABLE {0} (id INT PRIMARY KEY, f FLOAT, d DOUBLE); "
      "CREATE TABLE {1} (f FLOAT, d DOUBLE, n INT);",
      floats, keyed);
  // Nine cases give ids 1 to 9 in the first table and n from 0 to 8 in the second. The counts
  // checked at the end rest on these numbers.
  for (size_t i = 0; i < std::size(cases); ++i) {
    sql += fmt::format("INSERT INTO {} VALUES ({}, {}, {}); ", floats, i + 1, cases[i].floatLiteral,
                       cases[i].doubleLiteral);
    sql += fmt::format("INSERT INTO {} VALUES ({}, {}, {}); ", keyed, cases[i].floatLiteral, cases[i].doubleLiteral, i);
  }
  Primary(sql);
  const std::string read = "SELECT f, d FROM " + floats + " ORDER BY id";
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(Bits(c.f) + " " + Bits(c.d));
  // The primary holds the intended values: the comparison below compares them.
  ASSERT_EQ(FloatBits(*kServers.primary, read), expected);

  // Waits for the number of rows alone, as text could not settle whether the floats match; the
  // bits are compared next.
  ASSERT_TRUE(ArrivesSame("SELECT COUNT(*) FROM " + floats));
  EXPECT_EQ(FloatBits(*kServers.secondary, read), expected);

  // Updates carry the values in SET; rows keyed by a FLOAT are found by it.
  Primary(fmt::format("UPDATE {0} SET f = -f, d = -d; UPDATE {1} SET n = n + 100; DELETE FROM {1} WHERE n >= 104",
                      floats, keyed));
  // Waits on the table that changed last. The read of the other table after it relies on the
  // changes being applied in the primary's order.
  ASSERT_TRUE(ArrivesSame("SELECT COUNT(*), SUM(n) FROM " + keyed));
  EXPECT_EQ(FloatBits(*kServers.secondary, read), FloatBits(*kServers.primary, read));
  const std::string readKeyed = "SELECT f, d FROM " + keyed + " ORDER BY n";
  EXPECT_EQ(FloatBits(*kServers.secondary, readKeyed), FloatBits(*kServers.primary, readKeyed));
  // n ran from 0 to 8 and now runs from 100 to 108. The DELETE took 104 and above, which leaves
  // 100, 101, 102 and 103: four rows with the sum 406.
  EXPECT_EQ(OnSecondary("SELECT COUNT(*), SUM(n) FROM " + keyed), "4\t406\n");
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(log_.StartingWith("[ERROR]").empty()) << log_.StartingWith("[ERROR]").front();
}

// A time within the epoch's first second has zero whole seconds, just as the zero date does, and
// only the microseconds tell them apart. Rows 1 and 3 hold such times, row 2 the zero date, and
// row 4 the last second that fits in a signed 32-bit count, 2147483647.
TEST_P(ValuesStream, TimestampsOfTheEpochsFirstSecond) {
  const std::string table = T("stamps");
  Primary("CREATE TABLE " + table + " (id INT PRIMARY KEY, t6 TIMESTAMP(6) NULL, t0 TIMESTAMP NULL); INSERT INTO " +
          table +
          " VALUES (1, '1970-01-01 00:00:00.000001', '1970-01-01 00:00:01'), (2, '0000-00-00 00:00:00', "
          "'0000-00-00 00:00:00'), (3, '1970-01-01 00:00:00.999999', NULL), (4, '2038-01-19 03:14:07.5', "
          "'2038-01-19 03:14:07')");
  const std::string read = "SELECT id, t6, UNIX_TIMESTAMP(t6), t0 FROM " + table + " ORDER BY id";
  // Checks what the primary stored before anything is compared with it. If it had changed a value
  // on the way in, both servers could agree on the wrong one.
  EXPECT_EQ(OnPrimary(read),
            "1\t1970-01-01 00:00:00.000001\t0.000001\t1970-01-01 00:00:01\n"
            "2\t0000-00-00 00:00:00.000000\t0.000000\t0000-00-00 00:00:00\n"
            "3\t1970-01-01 00:00:00.999999\t0.999999\tNULL\n"
            "4\t2038-01-19 03:14:07.500000\t2147483647.500000\t2038-01-19 03:14:07\n");
  EXPECT_TRUE(ArrivesSame(read));
  // A row keyed by such a TIMESTAMP is found by it.
  Primary("CREATE TABLE " + table + "_keyed (t TIMESTAMP(6) NOT NULL, n INT); INSERT INTO " + table +
          "_keyed VALUES ('1970-01-01 00:00:00.000001', 1); UPDATE " + table + "_keyed SET n = 2");
  // Shows n = 2 only if the UPDATE found its row, and this table has no key but the time itself.
  EXPECT_TRUE(ArrivesSame("SELECT t, n FROM " + table + "_keyed"));
  EXPECT_TRUE(log_.StartingWith("[ERROR]").empty()) << log_.StartingWith("[ERROR]").front();
}

TEST_P(ValuesStream, Inet6AndUuidKeepTheirTrailingZeroBytes) {
  const std::string table = T("addresses");
  const std::string keyed = T("uuid_keys");
  // The first UUID ends in six zero bytes and 2001:db8:: in twelve; the second row is zero
  // throughout. A value that lost them would be shorter than its 16 bytes. Row 4 starts with other
  // values and gets its zeros through an UPDATE. The second table has no primary key, so such
  // values must also find their row.
  Primary(fmt::format(
      "CREATE TABLE {0} (id INT PRIMARY KEY, u UUID, i INET6); "
      "INSERT INTO {0} VALUES (1, '12345678-9abc-4def-8123-000000000000', '2001:db8::'), "
      "(2, '00000000-0000-0000-0000-000000000000', '::'), "
      // Bytes that pass as UTF-8 text still go as the stored form.
      "(3, '61626364-6566-6768-6162-636465666768', '6162:6364:6566:6768:6162:6364:6566:6768'), "
      "(4, '12345678-9abc-1def-8123-00000000000a', 'fe80::1'); "
      "UPDATE {0} SET i = '::', u = '00000000-0000-0000-0000-000000000001' WHERE id = 4; "
      "CREATE TABLE {1} (u UUID, i INET6, n INT); "
      "INSERT INTO {1} VALUES ('12345678-9abc-4def-8123-000000000000', '2001:db8::', 1), "
      "('00000000-0000-0000-0000-000000000000', '::', 2); "
      "UPDATE {1} SET n = n + 10; DELETE FROM {1} WHERE n = 12",
      table, keyed));
  EXPECT_TRUE(ArrivesSame("SELECT id, HEX(u), HEX(i), u, i FROM " + table + " ORDER BY id"));
  EXPECT_TRUE(ArrivesSame("SELECT HEX(u), HEX(i), n FROM " + keyed + " ORDER BY n"));
  // n goes from 1 and 2 to 11 and 12, and the DELETE takes 12. The remaining row still shows all
  // 32 hex digits of each value.
  EXPECT_EQ(OnSecondary("SELECT HEX(u), HEX(i), n FROM " + keyed),
            "123456789ABC4DEF8123000000000000\t20010DB8000000000000000000000000\t11\n");
  EXPECT_TRUE(log_.StartingWith("[ERROR]").empty()) << log_.StartingWith("[ERROR]").front();
}

// Written as hex text a 9 MB value is 18 MB, more than the secondary's
// 16 MB max_allowed_packet: such statements go prepared, the value in pieces.
TEST_P(ValuesStream, ValuesLargerThanTheSecondarysPacketAsText) {
  const std::string table = T("blobs");
  const std::string keyed = T("blob_keys");  // the large value finds the row
  // Counts repeats of a two-byte pattern: 4718592 times 2 is 9437184 bytes. That is below the
  // secondary's 16777216 as raw bytes, but 18874368 as hex digits.
  const int half = 9 * 1024 * 1024 / 2;
  Primary(fmt::format(
      "CREATE TABLE {0} (id INT PRIMARY KEY, b LONGBLOB, t LONGTEXT CHARACTER SET utf8mb4, note VARCHAR(10)); "
      "CREATE TABLE {1} (b LONGBLOB, n INT); "
      "INSERT INTO {0} VALUES (1, REPEAT(X'FF00', {2}), REPEAT('\xC3\xA9', {2}), 'a'), (2, X'00', 'x', 'small'); "
      "INSERT INTO {1} VALUES (REPEAT(X'FE01', {2}), 1), (REPEAT(X'FD02', {2}), 2)",
      table, keyed, half));
  // Length and MD5 stand in for the values, so the answers that are polled and printed on failure
  // stay short.
  const std::string read = "SELECT id, LENGTH(b), MD5(b), LENGTH(t), MD5(t), note FROM " + table + " ORDER BY id";
  // REPEAT gives NULL when its result is too large, and two NULLs would compare equal; this makes
  // sure the large value really exists.
  EXPECT_EQ(OnPrimary("SELECT LENGTH(b) FROM " + table + " WHERE id = 1"), "9437184\n");
  EXPECT_TRUE(ArrivesSame(read));

  // The first UPDATE carries a new large value and the second changes just the short column of a
  // small row. In the other table n becomes 11 and 12 for rows that a large value must find, and
  // the DELETE leaves 12.
  Primary(fmt::format("UPDATE {0} SET b = REPEAT(X'EE11', {1}), note = 'b' WHERE id = 1; "
                      "UPDATE {0} SET note = 'c' WHERE id = 2; "
                      "UPDATE {2} SET n = n + 10; DELETE FROM {2} WHERE n = 11",
                      table, half, keyed));
  EXPECT_TRUE(ArrivesSame(read));
  EXPECT_TRUE(ArrivesSame("SELECT n, LENGTH(b), MD5(b) FROM " + keyed + " ORDER BY n"));
  EXPECT_EQ(OnSecondary("SELECT n FROM " + keyed), "12\n");
  EXPECT_TRUE(log_.StartingWith("[ERROR]").empty()) << log_.StartingWith("[ERROR]").front();
  // A server that receives a packet over its limit closes the connection, so a reconnect here
  // would mean that such a statement had been sent.
  EXPECT_TRUE(log_.StartingWith("[RECONNECT]").empty());
}

// 20 MiB is 20971520 bytes, more than 16777216 even without any text form. The row has to be given
// up with one clear message while the stream goes on.
TEST_P(ValuesStream, AValueThatCanNeverFitIsReportedPlainly) {
  const std::string table = T("too_large");
  const size_t size = 20 * 1024 * 1024;
  Primary(fmt::format("CREATE TABLE {0} (id INT PRIMARY KEY, b LONGBLOB); "
                      "INSERT INTO {0} VALUES (1, REPEAT(X'AB', {1})); INSERT INTO {0} VALUES (2, X'01')",
                      table, size));
  // The row after it still arrives.
  EXPECT_TRUE(ArrivesSame("SELECT id, HEX(b) FROM " + table + " WHERE id = 2"));
  // Row 2 is already there, so row 1 has had its turn; the count shows that it was left out.
  EXPECT_EQ(OnSecondary("SELECT COUNT(*) FROM " + table), "1\n");
  // Exactly one line: the same value would fail again, so the INSERT is not tried a second time.
  EXPECT_EQ(log_.StartingWith("[ERROR] INSERT cannot be applied: ").size(), 1u);
  EXPECT_TRUE(log_.Has(fmt::format(
      "[ERROR] INSERT cannot be applied: a value of {} bytes is larger than the secondary's max_allowed_packet of {} "
      "bytes",
      size, kSecondaryPacket)));
  // The refusal must not look like a lost connection, which would lead to reconnects and retries.
  EXPECT_TRUE(log_.StartingWith("[CONNECTION ERROR]").empty());
  EXPECT_TRUE(log_.StartingWith("[RECONNECT]").empty());
  EXPECT_TRUE(log_.StartingWith("[RETRY]").empty());
  EXPECT_TRUE(log_.Has(fmt::format("[FAILURE] velmora.{} failure count: 1/5", table)));
}

// The lambda makes the setting the last part of the test's name. GoogleTest accepts letters,
// digits and underscores there, and both values fit.
INSTANTIATE_TEST_SUITE_P(RowMetadata, ValuesStream, testing::Values("NO_LOG", "FULL"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace binlog_sync
