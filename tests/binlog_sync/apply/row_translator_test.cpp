/*
 * Feeds row images and event flags to the translator and compares what comes out: the change kind
 * for a type code, the SET STATEMENT prefix for a flag word, and the entries handed one by one to
 * a callback. Most expected statements are built with SQLBuilder, so what is checked is which
 * statement each image gives, in what order and under which prefix, not the wording. Translate()
 * reports success as an empty Status, which is why success is asserted as has_value() being false.
 */
#include "binlog_sync/apply/row_translator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "binlog_sync/apply/handlers_fixture.h"

namespace binlog_sync {
namespace {

using namespace testing_support;

// Five codes lead to each of the three changes. Codes just outside the runs, such as 19 before 20
// and 165 before 166, must give UNKNOWN and not the nearest change.
TEST(RowTranslator, KindByTypeCode) {
  struct Case {
    uint8_t code;
    std::string_view kind;
  };
  const Case cases[] = {
      {20, "INSERT"},  {23, "INSERT"},  {30, "INSERT"},  {166, "INSERT"}, {169, "INSERT"},
      {21, "UPDATE"},  {24, "UPDATE"},  {31, "UPDATE"},  {167, "UPDATE"}, {170, "UPDATE"},
      {22, "DELETE"},  {25, "DELETE"},  {32, "DELETE"},  {168, "DELETE"}, {171, "DELETE"},
      {39, "UNKNOWN"}, {19, "UNKNOWN"}, {2, "UNKNOWN"},  {0, "UNKNOWN"},  {165, "UNKNOWN"},
  };
  // The cast to int makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(ChangeKindText(ChangeKindOf(c.code)), c.kind) << int(c.code);
}

TEST(PrimaryChecks, ClauseFollowsTheRowsEventFlags) {
  struct Case {
    uint16_t flags;
    std::string clause;
  };
  // Only two of the flag bits add a setting: the statement-end flag and 0x0008 leave the clause
  // empty. With 0x0007 both settings appear, foreign keys first, joined by a comma under one SET
  // STATEMENT. The clause ends in "FOR " with its space, so a statement can follow it directly.
  const Case cases[] = {
      {0x0000, ""},
      {binlog::kRowsStatementEndFlag, ""},
      {0x0008, ""},
      {binlog::kRowsStatementEndFlag | binlog::kRowsNoForeignKeyChecksFlag, "SET STATEMENT foreign_key_checks=0 FOR "},
      {binlog::kRowsRelaxedUniqueChecksFlag, "SET STATEMENT unique_checks=0 FOR "},
      {0x0007, "SET STATEMENT foreign_key_checks=0, unique_checks=0 FOR "},
  };
  for (const Case& c : cases) {
    binlog::RowsEvent e;
    e.flags = c.flags;
    EXPECT_EQ(PrimaryChecksClause(e), c.clause) << c.flags;
  }
}

// What row mode sends is each statement's Statement(); transaction mode may
// merge INSERTs by their head and DELETEs by their key tuple.
TEST(RowTranslator, OneStatementPerRowAsRowModeSendsIt) {
  auto map = MakeMap(1, "velmora", "t", {"id", "v", "ended"}, {Column(false), Column(), Column()});
  TableFacts facts;
  facts.shape.columns = {{true, false, false}, {true, false, true}, {true, false, true}};
  facts.shape.key = {0};
  // Column 2 tells a current row from an ended one: -1 there means current, 42 means ended. The
  // row {3, 30, 42} is therefore dropped from the inserts, and three images give two statements.
  facts.rowEnd = 2;
  const binlog::RowValue current = binlog::RowValue::Signed(-1, 8);
  const binlog::RowValue ended = binlog::RowValue::Signed(42, 8);
  const std::string checks = "SET STATEMENT foreign_key_checks=0 FOR ";
  SQLBuilder builder;
  RowTranslator translator;

  struct Case {
    const char* label;
    ChangeKind kind;
    const TableFacts* facts;
    // For an update the images come in pairs, before and then after, so four images are two
    // changes.
    std::vector<RowImage> rows;
    std::vector<std::string> statements;  // as row mode sends them
    std::vector<bool> keyTuples;           // a DELETE that may merge by key
  };
  const std::vector<RowImage> two = {{Int(1), Int(10), current}, {Int(2), Int(20), current}};
  // In the update case the first pair turns (1, 10) into (2, 20) and stays an UPDATE; the second
  // pair's after image is ended, so its before image is deleted instead. That delete carries no
  // key tuple, unlike those of a delete event whose facts name a key.
  const Case cases[] = {
      {"inserts under one head, history left out", ChangeKind::kInsert, &facts,
       {two[0], {Int(3), Int(30), ended}, two[1]},
       {checks + builder.BuildInsert("velmora", "t", map.get(), two[0], &facts.shape),
        checks + builder.BuildInsert("velmora", "t", map.get(), two[1], &facts.shape)},
       {false, false}},
      {"an update, and a versioned row ended as a delete", ChangeKind::kUpdate, &facts,
       {two[0], two[1], two[1], {Int(2), Int(20), ended}},
       {checks + builder.BuildUpdate("velmora", "t", map.get(), two[0], two[1], &facts.shape),
        checks + builder.BuildDelete("velmora", "t", map.get(), two[1], &facts.shape)},
       {false, false}},
      {"deletes found by a key", ChangeKind::kDelete, &facts, two,
       {checks + builder.BuildDelete("velmora", "t", map.get(), two[0], &facts.shape),
        checks + builder.BuildDelete("velmora", "t", map.get(), two[1], &facts.shape)},
       {true, true}},
      {"deletes without catalogue facts", ChangeKind::kDelete, nullptr, two,
       {checks + builder.BuildDelete("velmora", "t", map.get(), two[0]),
        checks + builder.BuildDelete("velmora", "t", map.get(), two[1])},
       {false, false}},
      {"an unknown kind", ChangeKind::kUnknown, &facts, two, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> statements;
    std::vector<bool> keyTuples;
    const RowsTarget target{map.get(), c.facts, "velmora", "t", checks};
    ASSERT_FALSE(translator
                     .Translate(c.kind, target, c.rows,
                                [&](GroupEntry entry) -> platform::Status {
                                  statements.push_back(entry.Statement());
                                  keyTuples.push_back(!entry.keyTuple.empty());
                                  return platform::Ok();
                                })
                     .has_value());
    EXPECT_EQ(statements, c.statements);
    EXPECT_EQ(keyTuples, c.keyTuples);
  }
}

// Rows of a table whose rows stand alone carry their key's values, so that
// a group may fold them; a row moved to another key carries none, and so
// does every row under a checks clause or in the replay window.
TEST(RowTranslator, RowsThatStandAloneCarryTheirKey) {
  auto map = MakeMap(1, "velmora", "t", {"id", "v"}, {Column(false), Column()});
  TableFacts facts;
  facts.shape.columns = {{true, false, false}, {true, false, true}};
  facts.shape.key = {0};
  facts.rowsStandAlone = true;
  // tied differs from facts in one flag only, so the missing key tuple in its case comes from that
  // flag alone.
  TableFacts tied = facts;
  tied.rowsStandAlone = false;
  struct Case {
    const char* label;
    const TableFacts* facts;
    std::string checks;
    bool replayWindow;
    ChangeKind kind;
    std::vector<RowImage> rows;
    std::vector<std::string> keys;  // each entry's key tuple
    bool foldable;
  };
  // Foldable belongs to the entry's target and the key tuple to the single row: the update from id
  // 2 to 3 has an empty tuple while its target stays foldable. A checks clause or the replay
  // window turns both off, although the facts are the same.
  const Case cases[] = {
      {"inserts", &facts, "", false, ChangeKind::kInsert, {{Int(1), Int(10)}, {Int(2), Int(20)}}, {"('1')", "('2')"}, true},
      {"an update in place, and one that moves its row", &facts, "", false, ChangeKind::kUpdate,
       {{Int(1), Int(10)}, {Int(1), Int(11)}, {Int(2), Int(20)}, {Int(3), Int(20)}}, {"('1')", ""}, true},
      {"deletes", &facts, "", false, ChangeKind::kDelete, {{Int(4), Int(40)}}, {"('4')"}, true},
      {"rows tied to others", &tied, "", false, ChangeKind::kUpdate, {{Int(1), Int(10)}, {Int(1), Int(11)}}, {""},
       false},
      {"under a checks clause", &facts, "SET STATEMENT unique_checks=0 FOR ", false, ChangeKind::kInsert,
       {{Int(1), Int(10)}}, {""}, false},
      {"in the replay window", &facts, "", true, ChangeKind::kInsert, {{Int(1), Int(10)}}, {""}, false},
  };
  RowTranslator translator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RowsTarget target{map.get(), c.facts, "velmora", "t", c.checks};
    target.replayWindow = c.replayWindow;
    std::vector<std::string> keys;
    ASSERT_FALSE(translator
                     .Translate(c.kind, target, c.rows,
                                [&](GroupEntry entry) -> platform::Status {
                                  EXPECT_EQ(entry.target->foldable, c.foldable);
                                  keys.push_back(entry.keyTuple);
                                  return platform::Ok();
                                })
                     .has_value());
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(RowTranslator, AnErrorFromTheSinkEndsTheEvent) {
  auto map = MakeMap(1, "velmora", "t", {"id", "v"}, {Column(false), Column()});
  int taken = 0;
  platform::Status st = RowTranslator().Translate(
      ChangeKind::kInsert, RowsTarget{map.get(), nullptr, "velmora", "t", ""},
      {{Int(1), Int(1)}, {Int(2), Int(2)}, {Int(3), Int(3)}}, [&](GroupEntry) -> platform::Status {
        // The second call returns the error, so taken stops at 2: the third row is never offered,
        // and the caller gets the error back with its kind kept.
        return ++taken == 2 ? platform::Status(platform::Error("stopped", platform::ErrorKind::kStopped))
                            : platform::Ok();
      });
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsStopped());
  EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace binlog_sync
