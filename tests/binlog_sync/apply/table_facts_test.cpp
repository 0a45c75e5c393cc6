/*
 * Checks how a binlog table map is matched with what the catalogue lists for the same table.
 * ResolveTableFacts takes the map, its column names if there are any, and the catalogue, and gives
 * back which columns to write, which key finds a row and where the row end lies, or nothing when
 * the two do not line up. The first test covers that matching, by name and by position. The others
 * cover telling current row versions from ended ones, and deciding whether the rows of a table can
 * be treated independently of each other.
 */
#include "binlog_sync/apply/table_facts.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binlog_sync/apply/handlers_fixture.h"

namespace binlog_sync {
namespace {

using binlog::ColumnDef;
using binlog::RowValue;
using binlog::TextEncoding;
using namespace testing_support;

// Builds one catalogue column. Nullable is the default, so a column that is meant to serve in a
// non-null key has to pass false.
CatalogColumn Listed(std::string name, std::string extra = "", std::string generation = "", bool nullable = true) {
  return {std::move(name), std::move(extra), std::move(generation), nullable};
}

struct FactsCase {
  std::string label;
  std::vector<std::string> names;  // as the binlog gives them; empty: none
  std::vector<ColumnDef> columns;
  // Indexes into the map's columns. When it is empty, the key has to come from the catalogue.
  std::vector<uint32_t> binlogKey;
  TableCatalog catalog;
  // False means that no facts are expected at all, and the fields after it are then not looked at.
  bool linedUp;
  std::vector<bool> written;
  // Indexes of the columns flagged alwaysSet, as for ON UPDATE current_timestamp().
  std::vector<size_t> alwaysSet;
  // Column indexes in key order. Empty means that no usable key was found and a row is matched by
  // every column.
  std::vector<uint32_t> key;
  std::optional<size_t> rowEnd;
};

TEST(TableFactsOf, CatalogueAndMapLineUp) {
  const CatalogColumn id = Listed("id", "", "", false);
  const CatalogColumn a = Listed("a");
  const CatalogColumn b = Listed("b");
  const CatalogKey primaryId{"PRIMARY", "BTREE", {"id"}, false};
  // A unique key of type HASH stands for a hidden hash column, which the map carries and the
  // catalogue does not list.
  const CatalogKey hashB{"b", "HASH", {"b"}, true};
  const std::vector<ColumnDef> two = {Column(false), Column()};
  const std::vector<ColumnDef> three = {Column(false), Column(), Column()};
  const std::vector<ColumnDef> four = {Column(false), Column(), Column(), Column()};
  const std::vector<ColumnDef> five = {Column(false), Column(), Column(), Column(), Column()};

  // By position, the hidden columns have to explain the surplus exactly. Five map columns against
  // id and b are the two listed ones, row start and row end at 2 and 3, and the hash at 4, so
  // rowEnd is 3. A surplus with no such reason gives no facts. For the key, the binlog's own comes
  // first, less the row end: {0, 3} becomes {0}. After it comes the catalogue's primary key, then
  // the narrowest unique key without nullable parts, so among wide, null_c and narrow the choice
  // is column 2.
  const FactsCase cases[] = {
      {"generated columns by name", {"id", "a", "v", "s"}, four, {0},
       {{id, a, Listed("v", "VIRTUAL GENERATED"), Listed("s", "STORED GENERATED")}, {primaryId}, false},
       true, {true, true, false, false}, {}, {0}, {}},
      {"generated columns by position", {}, four, {},
       {{id, a, Listed("v", "VIRTUAL GENERATED"), Listed("s", "STORED GENERATED")}, {primaryId}, false},
       true, {true, true, false, false}, {}, {0}, {}},
      {"invisible is written, on update is always set", {"id", "inv", "ts"}, three, {0},
       {{id, Listed("inv", "INVISIBLE"), Listed("ts", "on update current_timestamp()")}, {primaryId}, false},
       true, {true, true, true}, {2}, {0}, {}},
      {"long-unique hash by name", {"id", "b", "DB_ROW_HASH_1"}, three, {0}, {{id, b}, {primaryId, hashB}, false},
       true, {true, true, false}, {}, {0}, {}},
      {"long-unique hash by position", {}, three, {}, {{id, b}, {primaryId, hashB}, false},
       true, {true, true, false}, {}, {0}, {}},
      {"implicit versioning and a hash by position", {}, five, {}, {{id, b}, {primaryId, hashB}, true},
       true, {true, true, false, false, false}, {}, {0}, 3},
      {"implicit versioning by name, the row end left out of the key", {"id", "b", "row_start", "row_end"}, four,
       {0, 3}, {{id, b}, {primaryId}, true}, true, {true, true, false, false}, {}, {0}, 3},
      {"explicit period columns", {}, four, {},
       {{id, a, Listed("rs", "STORED GENERATED", "ROW START"), Listed("re", "STORED GENERATED", "ROW END")},
        {{"PRIMARY", "BTREE", {"id", "re"}, false}},
        true},
       true, {true, true, false, false}, {}, {0}, 3},
      {"names compared without letter case", {"ID", "A"}, two, {}, {{id, a}, {primaryId}, false},
       true, {true, true}, {}, {0}, {}},
      {"catalogue primary key in key order", {}, three, {},
       {{id, a, b}, {{"PRIMARY", "BTREE", {"b", "a"}, false}}, false}, true, {true, true, true}, {}, {2, 1}, {}},
      {"narrowest unique key of non-null columns", {}, four, {},
       {{id, a, b, Listed("c")},
        {{"wide", "BTREE", {"a", "b"}, false}, {"null_c", "BTREE", {"c"}, true}, {"narrow", "BTREE", {"b"}, false}},
        false},
       true, {true, true, true, true}, {}, {2}, {}},
      {"only a nullable unique key: every column", {}, two, {}, {{id, a}, {{"u", "BTREE", {"a"}, true}}, false},
       true, {true, true}, {}, {}, {}},
      {"a key on a generated column is passed over", {}, three, {},
       {{id, a, Listed("v", "STORED GENERATED", "", false)}, {{"uv", "BTREE", {"v"}, false}}, false},
       true, {true, true, false}, {}, {}, {}},
      {"a key with a part the map cannot name is passed over", {}, two, {},
       {{id, a}, {{"PRIMARY", "BTREE", {"id", "gone"}, false}, {"ua", "BTREE", {"a"}, false}}, false},
       true, {true, true}, {}, {1}, {}},
      {"the binlog's primary key first", {}, three, {1}, {{id, a, b}, {primaryId}, false},
       true, {true, true, true}, {}, {1}, {}},
      {"a name the catalogue lacks", {"id", "gone"}, two, {0}, {{id}, {primaryId}, false}, false, {}, {}, {}, {}},
      {"more columns than the catalogue explains", {}, three, {0}, {{id}, {primaryId}, false}, false, {}, {}, {}, {}},
      {"hash-like names are hidden only when unlisted", {"id", "db_row_hash_1"}, two, {0},
       {{id, Listed("db_row_hash_1")}, {primaryId}, false}, true, {true, true}, {}, {0}, {}},
  };
  for (const FactsCase& c : cases) {
    SCOPED_TRACE(c.label);
    binlog::TableMap map;
    map.columnNames = c.names;
    map.columns = c.columns;
    map.primaryKey = c.binlogKey;
    // The names are handed over apart from the map. An empty list makes the columns line up by
    // position.
    std::optional<TableFacts> facts = ResolveTableFacts(map, c.names, c.catalog);
    ASSERT_EQ(facts.has_value(), c.linedUp);
    // The assertion above has already matched this against linedUp, so only the cases that want no
    // facts leave here.
    if (!facts) continue;
    std::vector<bool> written;
    std::vector<size_t> alwaysSet;
    for (size_t i = 0; i < facts->shape.columns.size(); ++i) {
      written.push_back(facts->shape.columns[i].written);
      if (facts->shape.columns[i].alwaysSet) alwaysSet.push_back(i);
      // Whether a column is nullable is expected as the map has it, even where the catalogue entry
      // says otherwise.
      EXPECT_EQ(facts->shape.columns[i].nullable, c.columns[i].nullable) << i;
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(alwaysSet, c.alwaysSet);
    EXPECT_EQ(facts->shape.key, c.key);
    EXPECT_EQ(facts->rowEnd, c.rowEnd);
  }
}

TEST(TableFactsOf, CurrentVersionsByTheirRowEnd) {
  struct Case {
    const char* label;
    RowValue rowEnd;
    bool current;
  };
  // A current version has the highest possible row end. For timestamps that is the last second of
  // a signed or an unsigned 32-bit count, and the fraction .999999 is part of it, so 03:14:07
  // alone is a real end time. For transaction ids it is 2^64 - 1, whose eight bytes read as a
  // signed number are -1. A null row end also counts as current.
  const Case cases[] = {
      {"timestamp maximum", RowValue::Text("2038-01-19 03:14:07.999999", TextEncoding::kUtf8), true},
      {"timestamp maximum of wider timestamps", RowValue::Text("2106-02-07 06:28:15.999999"), true},
      {"ended at a time", RowValue::Text("2026-12-21 05:06:30.602740", TextEncoding::kUtf8), false},
      {"maximum without its fraction", RowValue::Text("2038-01-19 03:14:07"), false},
      {"transaction id maximum", RowValue::Unsigned(std::numeric_limits<uint64_t>::max()), true},
      {"transaction id maximum read signed", RowValue::Signed(-1, 8), true},
      {"ended at a transaction", RowValue::Unsigned(42), false},
      {"ended at a transaction read signed", RowValue::Signed(42, 8), false},
      {"no row end value", RowValue::Null(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCurrentVersion(c.rowEnd), c.current) << c.label;
}

TEST(TableFactsOf, RowsStandAloneFoundByTheOneUniqueKeyWithNothingTyingThem) {
  const CatalogColumn id = Listed("id", "", "", false);
  const CatalogColumn autoId = Listed("id", "auto_increment", "", false);
  const CatalogColumn a = Listed("a", "", "", false);
  const CatalogKey primaryId{"PRIMARY", "BTREE", {"id"}, false};
  struct Case {
    const char* label;
    TableCatalog catalog;
    std::vector<uint32_t> binlogKey;
    // True only when one unique key finds the rows and nothing else, such as a foreign key, a
    // trigger or versioning, can tie one row to another.
    bool standAlone;
    bool autoIncrementKey;
  };
  // As an account that may see the table's triggers reads it.
  auto seen = [](TableCatalog c) {
    c.triggersVisible = true;
    return c;
  };
  // Takes the catalogue by value and returns the changed copy, so plain stays as it is for the
  // cases after it.
  auto with = [&](TableCatalog c, auto change) {
    change(c);
    return c;
  };
  const TableCatalog plain = seen({{id, a}, {primaryId}, false});
  // Each refusal differs from an accepted table in one respect. A trigger that the account may not
  // see counts like one that is there, because its absence cannot be known. An AUTO_INCREMENT
  // column is accepted inside the key and refused outside it, where it is not part of what finds
  // the row. In the last case the binlog names column 1 as the key and the catalogue names id,
  // column 0.
  const Case cases[] = {
      {"one primary key", plain, {0}, true, false},
      {"one unique key found by the catalogue", seen({{id, a}, {{"ua", "BTREE", {"a"}, false}}, false}), {}, true, false},
      {"the AUTO_INCREMENT column in the key", seen({{autoId, a}, {primaryId}, false}), {0}, true, true},
      {"an AUTO_INCREMENT column outside the key",
       seen({{id, Listed("a", "auto_increment", "", false)}, {primaryId}, false}), {0}, false, false},
      {"a second unique key", seen({{id, a}, {primaryId, {"ua", "BTREE", {"a"}, false}}, false}), {0}, false, false},
      {"no key", seen({{id, a}, {}, false}), {}, false, false},
      {"a foreign key", with(plain, [](TableCatalog& c) { c.foreignKeys = true; }), {0}, false, false},
      {"a trigger", with(plain, [](TableCatalog& c) { c.triggers = true; }), {0}, false, false},
      {"triggers the account may not see", with(plain, [](TableCatalog& c) { c.triggersVisible = false; }), {0}, false,
       false},
      {"system-versioned", seen({{id, a, Listed("rs", "STORED GENERATED", "ROW START"),
                                  Listed("re", "STORED GENERATED", "ROW END")},
                                 {{"PRIMARY", "BTREE", {"id", "re"}, false}},
                                 true}),
       {}, false, false},
      {"the binlog's key is not the catalogue's", plain, {1}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    binlog::TableMap map;
    // One map column for each catalogue column, all non-null, so the two line up by position and
    // no case fails for want of matching.
    for (size_t i = 0; i < c.catalog.columns.size(); ++i) map.columns.push_back(Column(false));
    map.primaryKey = c.binlogKey;
    std::optional<TableFacts> facts = ResolveTableFacts(map, {}, c.catalog);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->rowsStandAlone, c.standAlone);
    // Checked for the refused tables as well, where it is expected to be false.
    EXPECT_EQ(facts->autoIncrementKey, c.autoIncrementKey);
  }
}

}  // namespace
}  // namespace binlog_sync
