// Event bodies decoded from a real primary's binlog files: table maps with
// their optional metadata, queries (plain and compressed), xids, rotations,
// and the errors for events the decoder cannot resolve.

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "platform/binlogclient/decoder.h"
#include "support/test_servers.h"

namespace {

using binlog::Event;
using binlog::EventDecoder;
using binlog::TableMap;
using binlog::TextEncoding;
using decodertest::Bytes;
using testsupport::TestServer;

// Runs SQL on a primary started for this program, reads the raw events back from its binlog and
// checks what EventDecoder makes of them. EventsOf puts the statements into a fresh log file,
// DecodeAll feeds its events to one decoder in file order, and BodiesOf or MapOf picks out the
// kinds a test looks at. Order matters because a rows event names its table only by an id that an
// earlier table map explained. The server is shared by the tests, so a global setting changed by
// one stays in force until something sets it back.
std::unique_ptr<TestServer> g_primary;

// Ties the server's life to the test run: it is up before the first test starts and is released
// after the last one, not during static destruction.
class PrimaryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_primary = TestServer::Start("decoder-events", 3331, testsupport::Role::kPrimary); }
  void TearDown() override { g_primary.reset(); }
};
// Registered while globals are initialised, so it is in place before the tests run. Googletest
// owns the object from then on and deletes it itself.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrimaryEnvironment);

// Runs `sql` (after `setup`, both in sessions of their own) and gives the raw
// events it wrote to the binlog.
std::vector<Bytes> EventsOf(const std::string& setup, const std::string& sql) {
  // The flush runs after `setup` in the same call, so whatever the setup logged stays in the
  // earlier file and `first` names a new one. Global settings made in `setup` are in force by the
  // time the next session opens.
  g_primary->Sql(setup + (setup.empty() ? "" : "; ") + "FLUSH BINARY LOGS");
  const std::string first = decodertest::CurrentBinlog(*g_primary);
  // The default database lets `sql` use bare table names, and it is also the database that
  // QueryEvent is expected to report.
  g_primary->Sql("USE velmora; " + sql);
  // Closes the file, which makes a rotate event the last one; QueriesXidsAndRotation depends on
  // that.
  g_primary->Sql("FLUSH BINARY LOGS");
  return decodertest::EventsSince(*g_primary, first);
}

// Decodes in order with the caller's decoder, whose state remains usable afterwards. While nothing
// fails, result i belongs to raw[i], which lets tests go back from a decoded event to its bytes. A
// failure is recorded without ending the test and cuts the result short at that point.
std::vector<Event> DecodeAll(EventDecoder& decoder, const std::vector<Bytes>& raw) {
  std::vector<Event> out;
  for (const auto& bytes : raw) {
    auto ev = decoder.Decode(bytes, "test");
    EXPECT_TRUE(ev.ok()) << ev.error().message();
    if (!ev.ok()) break;
    out.push_back(std::move(ev.value()));
  }
  return out;
}

// Copies the matching bodies in event order. For table maps T is the shared_ptr itself, so the
// copies still point at the object the decoder handed out and can be compared by address.
template <typename T>
std::vector<T> BodiesOf(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* b = std::get_if<T>(&e.body)) out.push_back(*b);
  }
  return out;
}

// Gives the first map with that table name, whatever its schema, or null if there is none; callers
// assert on that before using it.
std::shared_ptr<const TableMap> MapOf(const std::vector<Event>& events, const std::string& table) {
  for (auto& m : BodiesOf<std::shared_ptr<const TableMap>>(events)) {
    if (m->table == table) return m;
  }
  return nullptr;
}

// Collation id per column as the primary's catalogue lists it (0 for none).
std::vector<int> CatalogueCollations(const std::string& table) {
  // The left join keeps columns that have no collation and IFNULL turns them into 0, so the result
  // has one id per column and can be indexed by column position.
  std::istringstream out(g_primary->Sql(
      "SELECT IFNULL(co.ID, 0) FROM information_schema.COLUMNS c LEFT JOIN "
      "information_schema.COLLATION_CHARACTER_SET_APPLICABILITY co ON co.FULL_COLLATION_NAME = c.COLLATION_NAME WHERE c.TABLE_SCHEMA = 'velmora' AND c.TABLE_NAME = '" +
      table + "' ORDER BY c.ORDINAL_POSITION"));
  std::vector<int> ids;
  for (int id; out >> id;) ids.push_back(id);
  return ids;
}

// The id of the `binary` collation. The catalogue lists no collation for columns such as BLOB or
// BINARY, while the table map reports this id for them.
constexpr int kBinaryCollation = 63;

// (column, is a character column, is ENUM/SET, is numeric and unsigned)
struct ColumnCase {
  // Also the source of other expectations: the text up to the first space is the column name, and
  // the test searches it for NOT NULL and for latin1.
  std::string definition;
  bool character;
  bool enumOrSet;
  // Empty for columns that have no signedness to report.
  std::optional<bool> isUnsigned;
};

// The order is part of the test: the checks on realType use index 3 for the ENUM and 8 for the
// SET, and the primary key is expected to be column 0. New columns belong at the end.
const std::vector<ColumnCase>& MixedColumns() {
  static const std::vector<ColumnCase> cols = {
      {"id INT UNSIGNED NOT NULL PRIMARY KEY", false, false, true},
      {"a VARCHAR(5) CHARACTER SET utf8mb4", true, false, std::nullopt},
      {"b CHAR(3) CHARACTER SET latin1", true, false, std::nullopt},
      {"e ENUM('x','y') CHARACTER SET latin1", false, true, std::nullopt},
      {"d DOUBLE", false, false, false},
      {"g GEOMETRY", true, false, std::nullopt},
      {"t TEXT COLLATE utf8mb4_uca1400_ai_ci", true, false, std::nullopt},
      {"bl BLOB", true, false, std::nullopt},
      {"s SET('p','q') CHARACTER SET utf8mb4", false, true, std::nullopt},
      {"j JSON", true, false, std::nullopt},
      {"bn BINARY(2)", true, false, std::nullopt},
      {"y YEAR", false, false, true},  // the primary marks YEAR unsigned
      {"ti TINYINT UNSIGNED NOT NULL", false, false, true},
      {"c2 CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", true, false, std::nullopt},
  };
  return cols;
}

class TableMapMetadata : public ::testing::TestWithParam<std::string> {};

// The three settings add up: NO_LOG leaves signedness and collations empty, MINIMAL gives
// signedness and the collations of character columns, and FULL adds the collations of ENUM and
// SET, the column names and the primary key.
TEST_P(TableMapMetadata, ColumnsSignednessCharsetsNamesAndKey) {
  const std::string metadata = GetParam();
  std::string defs;
  for (const auto& c : MixedColumns()) defs += (defs.empty() ? "" : ", ") + c.definition;
  // Mostly one character set (a default with exceptions) and an even mix
  // (one collation per column): the primary writes the two forms.
  const std::string sql = fmt::format(
      "DROP TABLE IF EXISTS mixed, spread; CREATE TABLE mixed ({}) DEFAULT CHARSET=utf8mb4;"
      "CREATE TABLE spread (id INT PRIMARY KEY, a CHAR(1) CHARACTER SET latin1, b CHAR(1) CHARACTER SET utf8mb4,"
      " c CHAR(1) CHARACTER SET ascii, d VARCHAR(2) CHARACTER SET utf8mb3, f VARCHAR(2) COLLATE utf8mb4_uca1400_ai_ci);"
      "INSERT INTO mixed (id, ti) VALUES (1, 2); INSERT INTO spread (id) VALUES (1);",
      defs);
  EventDecoder decoder;
  auto events = DecodeAll(decoder, EventsOf("SET GLOBAL binlog_row_metadata=" + metadata, sql));
  auto mixed = MapOf(events, "mixed");
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->schema, "velmora");
  ASSERT_EQ(mixed->columns.size(), MixedColumns().size());
  const auto catalogue = CatalogueCollations("mixed");
  ASSERT_EQ(catalogue.size(), MixedColumns().size());
  const bool withMeta = metadata != "NO_LOG";
  const bool full = metadata == "FULL";
  for (size_t i = 0; i < MixedColumns().size(); ++i) {
    const auto& want = MixedColumns()[i];
    const auto& got = mixed->columns[i];
    SCOPED_TRACE(want.definition);
    // Expected at every metadata setting, because nullability is in the fixed part of a table map
    // and not in the optional metadata.
    EXPECT_EQ(got.nullable, want.definition.find("NOT NULL") == std::string::npos);
    EXPECT_EQ(got.isUnsigned, withMeta ? want.isUnsigned : std::nullopt);
    std::optional<uint16_t> collation;
    // With MINIMAL, `bl BLOB` has catalogue id 0 and so expects 63, `a VARCHAR(5)` expects its
    // catalogue id, and the ENUM `e` stays empty. With FULL, `e` expects its catalogue id as well.
    if (withMeta && want.character) collation = catalogue[i] == 0 ? kBinaryCollation : catalogue[i];
    if (full && want.enumOrSet) collation = catalogue[i];
    EXPECT_EQ(got.collation, collation);
    if (collation) {
      // Binary is tested first, since it depends on the id and not on the definition. Of the rest,
      // the latin1 columns must come out as kOther and the others in the list as UTF-8.
      const auto enc = *collation == kBinaryCollation ? TextEncoding::kBinary
                       : want.definition.find("latin1") != std::string::npos ? TextEncoding::kOther
                                                                              : TextEncoding::kUtf8;
      EXPECT_EQ(got.encoding, enc);
    } else {
      EXPECT_EQ(got.encoding, TextEncoding::kUnknown);
    }
  }
  EXPECT_EQ(mixed->columns[3].realType, 247);  // ENUM carried as STRING
  EXPECT_EQ(mixed->columns[8].realType, 248);
  if (full) {
    std::vector<std::string> names;
    // For example, "id INT UNSIGNED NOT NULL PRIMARY KEY" gives "id".
    for (const auto& c : MixedColumns()) names.push_back(c.definition.substr(0, c.definition.find(' ')));
    EXPECT_EQ(mixed->columnNames, names);
    EXPECT_EQ(mixed->primaryKey, std::vector<uint32_t>{0});
  } else {
    EXPECT_TRUE(mixed->columnNames.empty());
  }

  auto spread = MapOf(events, "spread");
  ASSERT_NE(spread, nullptr);
  const auto spreadCatalogue = CatalogueCollations("spread");
  // Column 0 is the INT key. The catalogue gives 0 for it, which would become a present value
  // here, whereas the decoder leaves the collation empty.
  for (size_t i = 1; i < spread->columns.size(); ++i) {
    EXPECT_EQ(spread->columns[i].collation,
              withMeta ? std::optional<uint16_t>(spreadCatalogue[i]) : std::nullopt)
        << "spread column " << i;
  }
  // Checks the test data itself: a length-encoded integer holds values up to 250 in one byte, so
  // only a larger id makes the decoder read the longer form.
  EXPECT_GT(spreadCatalogue[5], 250);  // a collation id in the long form
}

INSTANTIATE_TEST_SUITE_P(Metadata, TableMapMetadata, ::testing::Values("NO_LOG", "MINIMAL", "FULL"));

// Each statement's TABLE_MAP_EVENT repeats the last one of its table id: the
// decoded map is handed out again, and changed bytes give a new one.
TEST(DecoderEvents, RepeatedTableMapIsDecodedOnce) {
  // The table is created in the setup, so the file under test holds just the two inserts and their
  // maps.
  const auto raw = EventsOf("DROP TABLE IF EXISTS velmora.r1; CREATE TABLE velmora.r1 (id INT PRIMARY KEY, v TEXT)",
                            "INSERT INTO r1 VALUES (1, 'a'); INSERT INTO r1 VALUES (2, 'b')");
  EventDecoder decoder;
  const auto events = DecodeAll(decoder, raw);
  const auto maps = BodiesOf<std::shared_ptr<const TableMap>>(events);
  const auto rows = BodiesOf<binlog::RowsEvent>(events);
  ASSERT_EQ(maps.size(), 2u);
  ASSERT_EQ(rows.size(), 2u);
  // Compared by address, because equal contents would not show that the second decode reused the
  // first map.
  EXPECT_EQ(maps[0].get(), maps[1].get());
  EXPECT_EQ(rows[1].tableMap.get(), maps[0].get());

  // Both indices end on the last match, so they name the map and the rows event of the second
  // INSERT.
  size_t mapIndex = 0, rowsIndex = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].header.type == binlog::kTableMapEvent) mapIndex = i;
    if (std::holds_alternative<binlog::RowsEvent>(events[i].body)) rowsIndex = i;
  }
  Bytes renamed = raw[mapIndex];
  const size_t schemaLen = renamed[19 + 8];
  // After the 19-byte header come 8 bytes of post-header, the schema's length byte, the schema,
  // its terminator and the table's length byte. For `velmora` (7 characters) that is 19 + 8 + 1 +
  // 7 + 1 + 1 = 37, the first letter of the table name.
  const size_t tablePos = 19 + 8 + 1 + schemaLen + 1 + 1;
  ASSERT_EQ(renamed[tablePos], 'r');
  // Replacing one letter keeps the event's length and table id, so the name is the sole difference
  // the decoder can notice.
  renamed[tablePos] = 's';
  auto changed = decoder.Decode(renamed, "test");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  const auto& changedMap = std::get<std::shared_ptr<const TableMap>>(changed->body);
  EXPECT_NE(changedMap.get(), maps[0].get());
  EXPECT_EQ(changedMap->table, "s1");
  // The rows event carries only the table id, so it must resolve to the map seen last for that id,
  // even though these bytes were written for r1.
  auto row = decoder.Decode(raw[rowsIndex], "test");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(std::get<binlog::RowsEvent>(row->body).tableMap.get(), changedMap.get());

  // Going back to the first bytes must give r1 again; a cache that compared only the table id
  // would still answer s1.
  auto again = decoder.Decode(raw[mapIndex], "test");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(std::get<std::shared_ptr<const TableMap>>(again->body)->table, "r1");
  EXPECT_EQ(maps[0]->table, "r1");  // a map handed out never changes
}

TEST(DecoderEvents, QueriesXidsAndRotation) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    const std::string create = "CREATE TABLE q1 (id INT PRIMARY KEY, note VARCHAR(100)) ENGINE=InnoDB";
    EventDecoder decoder;
    // The minimum length of 10 lets even this short CREATE statement be compressed. The setting is
    // made in the setup because it has to be in force when the session that runs the statements
    // starts.
    auto events = DecodeAll(
        decoder, EventsOf(fmt::format("SET GLOBAL log_bin_compress={}; SET GLOBAL log_bin_compress_min_len=10",
                                      compress ? "ON" : "OFF"),
                          "DROP TABLE IF EXISTS q1; " + create + "; INSERT INTO q1 VALUES (1, 'x')"));
    // Set back as soon as the events are collected, so that later tests do not get compressed
    // events.
    g_primary->Sql("SET GLOBAL log_bin_compress=OFF");
    bool sawCreate = false;
    for (const auto& e : events) {
      auto* q = std::get_if<binlog::QueryEvent>(&e.body);
      // Matching the full text skips the other query events and also proves, in the compressed
      // run, that the statement was inflated exactly.
      if (q == nullptr || q->statement != create) continue;
      sawCreate = true;
      EXPECT_EQ(q->database, "velmora");
      EXPECT_EQ(e.header.type, compress ? binlog::kQueryCompressedEvent : binlog::kQueryEvent);
    }
    EXPECT_TRUE(sawCreate);
    auto xids = BodiesOf<binlog::XidEvent>(events);
    // Just the INSERT commits rows in InnoDB; the DROP and CREATE are logged as query events
    // without an xid.
    ASSERT_EQ(xids.size(), 1u);
    EXPECT_GT(xids[0].xid, 0u);
    // The file ends with the rotation to the next one.
    ASSERT_FALSE(events.empty());
    auto* rot = std::get_if<binlog::RotateEvent>(&events.back().body);
    ASSERT_NE(rot, nullptr);
    // A binlog file starts with a 4-byte magic number, so its first event is at offset 4.
    EXPECT_EQ(rot->position, 4u);
    // EventsOf has already flushed, so the server's current file is the one this rotation leads
    // to.
    EXPECT_EQ(rot->nextFile, decodertest::CurrentBinlog(*g_primary));
    EXPECT_EQ(events.front().header.type, binlog::kFormatDescriptionEvent);
    // Each event records its end position, so strictly rising values show that the events are in
    // file order with none repeated.
    for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].header.logPos, events[i - 1].header.logPos);
  }
}

// The session a statement ran in, as its status variables carry it.
struct ContextCase {
  std::string name;
  std::string session;    // SET statements of the primary's session
  std::string statement;  // the statement whose event is checked
  // A fatal assertion in here leaves only the lambda, so the loop still goes on to the next case.
  std::function<void(const binlog::QueryEvent&)> check;
};

// The bits of flags2 that the cases judge; others are masked out and may have any value. The first
// two are set when the session has switched the checks off, so 0 means that both checks are on.
constexpr uint32_t kChecks =
    binlog::kFlags2NoForeignKeyChecks | binlog::kFlags2RelaxedUniqueChecks | binlog::kFlags2AutoIsNull;

TEST(DecoderEvents, StatementEventsCarryTheirSessionContext) {
  using binlog::QueryContext;
  // Each case has its own table, ctx0 to ctx3, so its statement text is unique and identifies the
  // event to check.
  const std::vector<ContextCase> cases = {
      {"defaults", "SET NAMES utf8mb4", "CREATE TABLE ctx0 (id INT)",
       [](const binlog::QueryEvent& q) {
         const QueryContext& c = q.context;
         ASSERT_TRUE(c.flags2.has_value());
         EXPECT_EQ(*c.flags2 & kChecks, 0u) << *c.flags2;
         // 45 is utf8mb4_general_ci, used here for both the client and the connection after SET
         // NAMES utf8mb4.
         EXPECT_EQ(c.clientCollation, 45);
         EXPECT_EQ(c.connectionCollation, 45);
         EXPECT_TRUE(c.serverCollation.has_value());
         EXPECT_TRUE(c.sqlMode.has_value());
         // What the event does not carry stays empty and is not filled with a default, so a reader
         // can tell an absent value from a zero one.
         EXPECT_FALSE(c.timeZone.has_value());
         EXPECT_FALSE(c.lcTimeNames.has_value());
         EXPECT_FALSE(c.autoIncrementIncrement.has_value());
         EXPECT_FALSE(c.unknownStatusCode.has_value());
       }},
      {"modes, checks and names",
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES'; SET foreign_key_checks = 0; SET unique_checks = 0; "
       "SET sql_auto_is_null = 1; SET NAMES gbk COLLATE gbk_bin",
       "CREATE TABLE ctx1 (id INT)",
       [](const binlog::QueryEvent& q) {
         const QueryContext& c = q.context;
         // Bits 2 and 20 give 4 + 1048576 = 1048580. The comparison is exact, so a further mode
         // bit would fail it.
         EXPECT_EQ(c.sqlMode, (1u << 2) | (1u << 20));  // ANSI_QUOTES, NO_BACKSLASH_ESCAPES
         ASSERT_TRUE(c.flags2.has_value());
         // Comparing with the whole mask requires all three bits; testing for nonzero would be
         // satisfied by any one.
         EXPECT_EQ(*c.flags2 & kChecks, kChecks) << *c.flags2;
         EXPECT_EQ(c.clientCollation, 87);  // gbk, as gbk_bin
         EXPECT_EQ(c.connectionCollation, 87);
       }},
      {"latin1", "SET NAMES latin1", "CREATE TABLE ctx2 (id INT)",
       [](const binlog::QueryEvent& q) {
         EXPECT_EQ(q.context.clientCollation, 8);
         EXPECT_EQ(q.context.connectionCollation, 8);
       }},
      {"time, zone, locale and steps",
       "SET binlog_format = 'STATEMENT'; CREATE TABLE ctx3 (id INT, at DATETIME(6)); SET time_zone = '+05:00'; "
       "SET lc_time_names = 'de_DE'; SET auto_increment_increment = 5; SET auto_increment_offset = 3; "
       "SET TIMESTAMP = 1000000000.123456",
       "INSERT INTO ctx3 VALUES (1, NOW(6))",
       [](const binlog::QueryEvent& q) {
         // Statement format is what makes this INSERT a query event; in row format its values
         // would arrive as a rows event.
         const QueryContext& c = q.context;
         EXPECT_EQ(c.timeZone, "+05:00");
         EXPECT_EQ(c.lcTimeNames, 4);  // de_DE
         EXPECT_EQ(c.autoIncrementIncrement, 5);
         EXPECT_EQ(c.autoIncrementOffset, 3);
         // The session's TIMESTAMP of 1000000000.123456 arrives in two parts: the whole seconds
         // here and the fraction as 123456 microseconds in the context.
         EXPECT_EQ(q.timestamp, 1000000000u);
         EXPECT_EQ(c.microseconds, 123456u);
       }},
  };
  // The cases create their tables without dropping them first, so leftovers would make the CREATE
  // statements fail.
  g_primary->Sql("DROP TABLE IF EXISTS velmora.ctx0, velmora.ctx1, velmora.ctx2, velmora.ctx3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventDecoder decoder;
    // The SET statements and the checked statement go into one call, and so into one session;
    // otherwise the settings would not apply to it.
    const auto events = DecodeAll(decoder, EventsOf("", c.session + "; " + c.statement));
    const binlog::QueryEvent* found = nullptr;
    for (const auto& e : events) {
      auto* q = std::get_if<binlog::QueryEvent>(&e.body);
      // Points into `events`, which must outlive the check. If the text occurs more than once, the
      // last event wins.
      if (q && q->statement == c.statement) found = q;
    }
    ASSERT_NE(found, nullptr);
    c.check(*found);
  }
}

TEST(DecoderEvents, XaTransactionGroups) {
  EventDecoder decoder;
  const auto events = DecodeAll(
      decoder, EventsOf("DROP TABLE IF EXISTS velmora.xa1; CREATE TABLE velmora.xa1 (id INT) ENGINE=InnoDB",
                        "XA START 'g1', 'b-q', 3; INSERT INTO xa1 VALUES (1); XA END 'g1', 'b-q', 3; "
                        "XA PREPARE 'g1', 'b-q', 3; XA COMMIT 'g1', 'b-q', 3"));
  const auto gtids = BodiesOf<binlog::GtidEvent>(events);
  const auto prepares = BodiesOf<binlog::XaPrepareEvent>(events);
  // Format id, global part and branch part, while the SQL text puts the format id last.
  const binlog::XaId xid{3, "g1", "b-q"};
  // The prepare and the later commit are logged as separate groups, each opened by a GTID event of
  // its own.
  ASSERT_EQ(gtids.size(), 2u);
  EXPECT_TRUE(gtids[0].preparedXa());
  EXPECT_FALSE(gtids[0].completedXa());
  EXPECT_EQ(gtids[0].xa, xid);
  EXPECT_TRUE(gtids[1].completedXa());
  EXPECT_EQ(gtids[1].xa, xid);
  EXPECT_EQ(gtids[1].sequence, gtids[0].sequence + 1);
  ASSERT_EQ(prepares.size(), 1u);
  // Would be true for XA COMMIT ... ONE PHASE, which has no separate prepare.
  EXPECT_FALSE(prepares[0].onePhase);
  EXPECT_EQ(prepares[0].xid, xid);
  // The prepare group (gtid, annotation, table map, rows, XA END, XA PREPARE), then the commit's group.
  // A binlog checkpoint event may come between them, whenever the server's
  // background thread writes it: it belongs to neither.
  size_t at = 0;
  while (at < events.size() && !std::holds_alternative<binlog::GtidEvent>(events[at].body)) ++at;
  std::vector<const binlog::Event*> group;
  // Collects the six events of the prepare group and the first two of the commit's. If the run
  // ends early the group is shorter, and the comparison of types below fails before anything is
  // indexed.
  for (size_t i = at; i < events.size() && group.size() < 8; ++i) {
    if (events[i].header.type != binlog::kBinlogCheckpointEvent) group.push_back(&events[i]);
  }
  std::vector<int> types;
  for (const binlog::Event* e : group) types.push_back(e->header.type);
  // Fatal on purpose of order: the next two checks index group[4] and group[7] and take a
  // QueryEvent out of each.
  ASSERT_EQ(types, (std::vector<int>{162, 160, 19, 23, 2, 38, 162, 2}));
  // The server writes both parts in hex: 'g1' is the bytes 67 31 and 'b-q' is 62 2d 71.
  EXPECT_EQ(std::get<binlog::QueryEvent>(group[4]->body).statement, "XA END X'6731',X'622d71',3");
  EXPECT_EQ(std::get<binlog::QueryEvent>(group[7]->body).statement, "XA COMMIT X'6731',X'622d71',3");
}

TEST(DecoderEvents, TimestampIsUtcWhateverTheInsertingSessionZone) {
  EventDecoder decoder;
  auto events = DecodeAll(decoder, EventsOf("", "DROP TABLE IF EXISTS ts; CREATE TABLE ts (id INT, t TIMESTAMP(2));"
                                                "SET time_zone='+05:30'; INSERT INTO ts VALUES (1, '2024-01-02 08:34:05.25')"));
  auto rows = BodiesOf<binlog::RowsEvent>(events);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].rows.size(), 1u);
  // 08:34:05.25 at +05:30 is 03:04:05.25 in UTC. A TIMESTAMP is stored as a point in time, so the
  // session's zone must not show in the decoded text.
  EXPECT_EQ(rows[0].rows[0][1].str(), "2024-01-02 03:04:05.25");
}

// A rotate as the primary sends it first on a connection, with or without
// the checksum trailer.
Bytes ArtificialRotate(const std::string& file, bool withCrc) {
  // Starts from a zeroed 19-byte header, so the timestamp, server id and log position are 0; the
  // type, the size and the flags are filled in at offsets 4, 9 and 17.
  Bytes e(19, 0);
  e[4] = binlog::kRotateEvent;
  e[17] = 0x20;  // artificial
  // The body opens with the position to start from, 4, as eight little-endian bytes; the file name
  // follows without a length or terminator.
  for (int i = 0; i < 8; ++i) e.push_back(i == 0 ? 4 : 0);
  e.insert(e.end(), file.begin(), file.end());
  // The size counts the checksum and must be stored before the checksum is taken, because the
  // checksum covers the size field too. For mysql-bin.000042 it is 19 + 8 + 16 = 43, or 47 with
  // the trailer.
  const uint32_t size = static_cast<uint32_t>(e.size() + (withCrc ? 4 : 0));
  for (int i = 0; i < 4; ++i) e[9 + i] = static_cast<uint8_t>(size >> (8 * i));
  if (withCrc) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, e.data(), static_cast<uInt>(e.size())));
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  }
  return e;
}

TEST(DecoderEvents, ArtificialRotateWithAndWithoutChecksum) {
  for (bool crc : {false, true}) {
    for (bool afterFormat : {false, true}) {
      SCOPED_TRACE(fmt::format("crc {} after format {}", crc, afterFormat));
      EventDecoder decoder;
      if (afterFormat) {  // the format of a CRC32 file, then a rotate framed otherwise
        auto raw = EventsOf("SET GLOBAL binlog_checksum=CRC32", "DO 1");
        ASSERT_FALSE(raw.empty());
        ASSERT_TRUE(decoder.Decode(raw[0], "test").ok());
      }
      auto ev = decoder.Decode(ArtificialRotate("mysql-bin.000042", crc), "test");
      ASSERT_TRUE(ev.ok()) << ev.error().message();
      auto* rot = std::get_if<binlog::RotateEvent>(&ev->body);
      ASSERT_NE(rot, nullptr);
      // A wrong guess about the trailer shows up in the name, which runs to the end of the event:
      // four stray bytes after it, or only "mysql-bin.00" left of it.
      EXPECT_EQ(rot->nextFile, "mysql-bin.000042");
      EXPECT_EQ(rot->position, 4u);
    }
  }
}

TEST(DecoderEvents, RowsOfAnUnknownTableAndAnUnknownColumnType) {
  // Without a checksum trailer the bytes can be edited below without leaving a checksum that no
  // longer matches them.
  auto raw = EventsOf("SET GLOBAL binlog_checksum=NONE",
                      "DROP TABLE IF EXISTS u1; CREATE TABLE u1 (id INT, v VARCHAR(4)); INSERT INTO u1 VALUES (1, 'a')");
  size_t mapIndex = 0, rowsIndex = 0;
  {
    EventDecoder decoder;
    auto events = DecodeAll(decoder, raw);
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].header.type == binlog::kTableMapEvent) mapIndex = i;
      if (std::holds_alternative<binlog::RowsEvent>(events[i].body)) rowsIndex = i;
    }
    // Also fails if no rows event was found, since rowsIndex would still be 0.
    ASSERT_GT(rowsIndex, mapIndex);
  }
  {  // without its table map
    EventDecoder decoder;
    // The format description is supplied, so the missing table map is the one thing left to fail
    // on.
    ASSERT_TRUE(decoder.Decode(raw[0], "f:4").ok());
    auto ev = decoder.Decode(raw[rowsIndex], "mysql-bin.000009:1234");
    ASSERT_FALSE(ev.ok());
    // The table id is chosen by the server, so the message is checked around it: the fixed start,
    // and the position label the caller passed in.
    EXPECT_TRUE(ev.error().message().starts_with("rows event for unknown table id ")) << ev.error().message();
    EXPECT_TRUE(ev.error().message().ends_with(" at mysql-bin.000009:1234")) << ev.error().message();
  }
  {  // the VARCHAR column's type code changed to one no server writes
    Bytes map = raw[mapIndex];
    // post-header 8, then length-prefixed and terminated schema and table names
    size_t pos = 19 + 8;
    pos += 1 + map[pos] + 1;
    pos += 1 + map[pos] + 1;
    ASSERT_EQ(map[pos], 2);  // column count
    // For velmora.u1 pos goes from 27 over the schema to 36 and over the table name to 40, where
    // the column count is. The type codes follow, INT at 41 and VARCHAR at 42.
    map[pos + 2] = 99;
    EventDecoder decoder;
    ASSERT_TRUE(decoder.Decode(raw[0], "f:4").ok());
    // The map with the unknown type still decodes; the error is due only when a row has to be read
    // with it.
    ASSERT_TRUE(decoder.Decode(map, "f:100").ok());
    auto ev = decoder.Decode(raw[rowsIndex], "mysql-bin.000009:1234");
    ASSERT_FALSE(ev.ok());
    // The text is compared in full: 23 is the type of the rows event, and the column number counts
    // from 0, so the second column is column 1.
    EXPECT_EQ(ev.error().message(),
              "unknown column type 99 in rows event at mysql-bin.000009:1234 (type 23): column 1 (type 99) of "
              "velmora.u1: unknown column type 99");
  }
  g_primary->Sql("SET GLOBAL binlog_checksum=CRC32");
}

}  // namespace

namespace {

// Stores the current length, little-endian, in the header's size field. It has to run after the
// last change of length.
void SetSizeField(Bytes& e) {
  for (int i = 0; i < 4; ++i) e[9 + i] = static_cast<uint8_t>(e.size() >> (8 * i));
}

// The same rows event in the other layouts of the format: version 2 with
// extra data after the flags, and version 0 (the layout of version 1).
Bytes WithType(Bytes e, uint8_t type, const Bytes& extra) {
  // `e` is the function's own copy, so the caller's raw event can be rewritten again into the next
  // layout.
  e[4] = type;
  if ((type >= binlog::kWriteRowsEventV2 && type <= binlog::kDeleteRowsEventV2) ||
      type >= binlog::kWriteRowsCompressedEvent) {
    // The length field counts its own two bytes: no extra data gives {2, 0}, and three bytes of it
    // give {5, 0} followed by the data. The high byte is fixed at 0, so `extra` must stay below
    // 254 bytes.
    Bytes field = {static_cast<uint8_t>(extra.size() + 2), 0};
    field.insert(field.end(), extra.begin(), extra.end());
    // Goes after the header and the 8 bytes of table id and flags, ahead of the column count.
    e.insert(e.begin() + 19 + 8, field.begin(), field.end());
  }
  SetSizeField(e);
  return e;
}

TEST(DecoderEvents, RowsEventLayoutsOfEveryVersion) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    auto raw = EventsOf(fmt::format("SET GLOBAL binlog_checksum=NONE; SET GLOBAL log_bin_compress={}; "
                                    "SET GLOBAL log_bin_compress_min_len=10",
                                    compress ? "ON" : "OFF"),
                        "DROP TABLE IF EXISTS lv; CREATE TABLE lv (id INT PRIMARY KEY, v VARCHAR(40));"
                        "INSERT INTO lv VALUES (1, 'one one one one'), (2, NULL);"
                        "UPDATE lv SET v = 'uno uno uno uno' WHERE id = 1; DELETE FROM lv WHERE id = 2");
    // Set back before any assertion can end the test early.
    g_primary->Sql("SET GLOBAL binlog_checksum=CRC32; SET GLOBAL log_bin_compress=OFF");
    EventDecoder decoder;
    auto events = DecodeAll(decoder, raw);
    size_t checked = 0, expectedChecks = 0, compressedSeen = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      auto* v1 = std::get_if<binlog::RowsEvent>(&events[i].body);
      if (v1 == nullptr) continue;
      const uint8_t t = raw[i][4];
      const bool compressed = t >= binlog::kWriteRowsCompressedEventV1;  // small ones stay plain
      compressedSeen += compressed;
      const uint8_t base = compressed ? binlog::kWriteRowsCompressedEventV1 : binlog::kWriteRowsEventV1;
      ASSERT_GE(t, base);
      ASSERT_LE(t, base + 2);
      // Write, update and delete follow one another in the same order in every numbering, so the
      // offset 0, 1 or 2 carries over to the other base codes.
      const int offset = t - base;
      std::vector<uint8_t> others;
      if (compressed) {
        others = {static_cast<uint8_t>(binlog::kWriteRowsCompressedEvent + offset)};
      } else {
        others = {static_cast<uint8_t>(binlog::kWriteRowsEventV2 + offset),
                  static_cast<uint8_t>(binlog::kWriteRowsEventV0 + offset)};
      }
      // Each other layout is tried with and without extra data, so a plain event gives 4 checks
      // and a compressed one 2.
      expectedChecks += 2 * others.size();
      for (uint8_t other : others) {
        for (const Bytes& extra : {Bytes{}, Bytes{0, 1, 0xff}}) {
          // The decoder still holds the table map from DecodeAll and the rewritten event keeps its
          // table id, so it can be decoded on its own.
          auto ev = decoder.Decode(WithType(raw[i], other, extra), "test");
          ASSERT_TRUE(ev.ok()) << ev.error().message();
          const auto& got = std::get<binlog::RowsEvent>(ev->body);
          EXPECT_EQ(got.kind, v1->kind);
          EXPECT_EQ(got.typeCode, other);
          ASSERT_EQ(got.rows.size(), v1->rows.size());
          for (size_t r = 0; r < got.rows.size(); ++r) {
            for (size_t c = 0; c < got.rows[r].size(); ++c) {
              EXPECT_TRUE(decodertest::SameValue(got.rows[r][c], v1->rows[r][c])) << "type " << int(other);
            }
          }
          ++checked;
        }
      }
    }
    EXPECT_EQ(checked, expectedChecks);
    // Confirms that the compressed run really contained compressed rows, and the plain run none.
    EXPECT_EQ(compressedSeen > 0, compress);
    // Three statements change rows, and each of their events gives at least 2 checks.
    EXPECT_GE(expectedChecks, 6u);
  }
}

}  // namespace

namespace {

// Tables made with mysql56_temporal_format=OFF keep the older TIME, DATETIME
// and TIMESTAMP formats (without fraction digits they are decodable).
TEST(DecoderEvents, OlderTemporalFormats) {
  EventDecoder decoder;
  auto events = DecodeAll(
      decoder, EventsOf("SET GLOBAL mysql56_temporal_format=OFF",
                        "SET time_zone='+00:00'; SET sql_mode=''; DROP TABLE IF EXISTS ot;"
                        "CREATE TABLE ot (id INT, a TIME, b DATETIME, c TIMESTAMP NULL);"
                        "INSERT INTO ot VALUES (1, '-10:11:12', '2024-01-02 03:04:05', '2024-01-02 03:04:05'),"
                        " (2, '838:59:59', '0000-00-00 00:00:00', '0000-00-00 00:00:00')"));
  // Set back before the first fatal assertion, so that tables of later tests get the newer formats
  // even if this one fails.
  g_primary->Sql("SET GLOBAL mysql56_temporal_format=ON");
  auto map = MapOf(events, "ot");
  ASSERT_NE(map, nullptr);
  // 11, 12 and 7 are the older codes of TIME, DATETIME and TIMESTAMP; the newer formats use 19, 18
  // and 17. This shows that the setting took effect before the values are compared.
  EXPECT_EQ(map->columns[1].type, 11);
  EXPECT_EQ(map->columns[2].type, 12);
  EXPECT_EQ(map->columns[3].type, 7);
  auto rows = BodiesOf<binlog::RowsEvent>(events);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].rows.size(), 2u);
  // The second row holds the edges: the largest TIME, and zero dates, which the empty sql_mode
  // lets in. A stored TIMESTAMP of 0 must be given as the zero date and not as the start of 1970.
  const std::vector<std::vector<std::string>> want = {
      {"-10:11:12", "2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      {"838:59:59", "0000-00-00 00:00:00", "0000-00-00 00:00:00"}};
  for (size_t r = 0; r < 2; ++r) {
    // Column 0 of the row is the id, so the wanted text c is compared with column c + 1.
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(rows[0].rows[r][c + 1].str(), want[r][c]) << r << "," << c;
  }
}

}  // namespace
