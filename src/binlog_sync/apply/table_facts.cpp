#include "binlog_sync/apply/table_facts.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "binlog_sync/common/sql_text.h"

namespace binlog_sync {

namespace {

// Names the server gives the columns it adds unseen: a long unique's hash,
// an implicitly system-versioned table's row start and end.
constexpr std::string_view kHiddenHashPrefix = "db_row_hash_";
constexpr std::string_view kImplicitRowStart = "row_start";
constexpr std::string_view kImplicitRowEnd = "row_end";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Column names compare without regard to letter case.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What one column of the map is, as far as the statements care.
enum class ColumnRole : uint8_t { kPlain, kGenerated, kRowStart, kRowEnd, kHiddenHash, kUnknown };

struct LinedUpColumn {
  ColumnRole role = ColumnRole::kUnknown;
  const CatalogColumn* catalog = nullptr;
};

ColumnRole RoleOf(const CatalogColumn& column) {
  if (column.generation == "ROW START") return ColumnRole::kRowStart;
  if (column.generation == "ROW END") return ColumnRole::kRowEnd;
  if (Contains(AsciiLower(column.extra), "generated")) return ColumnRole::kGenerated;
  return ColumnRole::kPlain;
}

bool HasExplicitPeriod(const TableCatalog& catalog) {
  return std::any_of(catalog.columns.begin(), catalog.columns.end(),
                     [](const CatalogColumn& c) { return RoleOf(c) == ColumnRole::kRowStart; });
}

// The map's columns that the catalogue does not list, in the order the server
// keeps them: row start and end of implicit versioning, then one hash per
// long unique.
std::vector<ColumnRole> UnlistedColumns(const TableCatalog& catalog) {
  std::vector<ColumnRole> roles;
  if (catalog.systemVersioned && !HasExplicitPeriod(catalog)) {
    roles.push_back(ColumnRole::kRowStart);
    roles.push_back(ColumnRole::kRowEnd);
  }
  for (const CatalogKey& key : catalog.uniqueKeys) {
    if (key.type == "HASH") roles.push_back(ColumnRole::kHiddenHash);
  }
  return roles;
}

ColumnRole UnlistedRoleByName(const std::string& name, const TableCatalog& catalog) {
  std::string lower = AsciiLower(name);
  if (lower.starts_with(kHiddenHashPrefix)) return ColumnRole::kHiddenHash;
  if (catalog.systemVersioned && !HasExplicitPeriod(catalog)) {
    if (lower == kImplicitRowStart) return ColumnRole::kRowStart;
    if (lower == kImplicitRowEnd) return ColumnRole::kRowEnd;
  }
  return ColumnRole::kUnknown;
}

std::optional<std::vector<LinedUpColumn>> LineUp(size_t count, const std::vector<std::string>& binlogNames,
                                                 const TableCatalog& catalog) {
  std::vector<LinedUpColumn> out(count);
  if (binlogNames.size() == count) {
    for (size_t i = 0; i < count; ++i) {
      auto it = std::find_if(catalog.columns.begin(), catalog.columns.end(),
                             [&](const CatalogColumn& c) { return SameName(c.name, binlogNames[i]); });
      if (it != catalog.columns.end()) {
        out[i] = {RoleOf(*it), &*it};
      } else {
        out[i].role = UnlistedRoleByName(binlogNames[i], catalog);
        if (out[i].role == ColumnRole::kUnknown) return std::nullopt;
      }
    }
    return out;
  }
  const size_t listed = catalog.columns.size();
  std::vector<ColumnRole> unlisted = count == listed ? std::vector<ColumnRole>{} : UnlistedColumns(catalog);
  if (count != listed + unlisted.size()) return std::nullopt;
  for (size_t i = 0; i < listed; ++i) out[i] = {RoleOf(catalog.columns[i]), &catalog.columns[i]};
  for (size_t i = 0; i < unlisted.size(); ++i) out[listed + i].role = unlisted[i];
  return out;
}

// The first key that finds one row by written columns: the primary key the
// binlog names, the catalogue's primary key, then the narrowest unique key of
// non-null columns. A system-versioned table's keys hold its row end, which
// the secondary keeps itself and never differs among current rows: left out.
std::vector<uint32_t> ChooseKey(const binlog::TableMap& map, const std::vector<LinedUpColumn>& columns,
                                const TableCatalog& catalog) {
  auto usable = [&](std::vector<uint32_t> key) -> std::optional<std::vector<uint32_t>> {
    std::erase_if(key, [&](uint32_t k) {
      return k < columns.size() &&
             (columns[k].role == ColumnRole::kRowStart || columns[k].role == ColumnRole::kRowEnd);
    });
    if (key.empty()) return std::nullopt;
    for (uint32_t k : key) {
      if (k >= columns.size() || columns[k].role != ColumnRole::kPlain) return std::nullopt;
    }
    return key;
  };
  auto indexesOf = [&](const CatalogKey& key) -> std::vector<uint32_t> {
    std::vector<uint32_t> indexes;
    for (const std::string& name : key.columns) {
      auto it = std::find_if(columns.begin(), columns.end(),
                             [&](const LinedUpColumn& c) { return c.catalog && SameName(c.catalog->name, name); });
      // A part the map cannot name makes the key unusable: matching on the
      // rest could touch more than one row.
      if (it == columns.end()) return {};
      indexes.push_back(static_cast<uint32_t>(it - columns.begin()));
    }
    return indexes;
  };

  if (auto key = usable(map.primaryKey)) return *key;
  std::vector<const CatalogKey*> candidates;
  for (const CatalogKey& key : catalog.uniqueKeys) {
    if (key.name == "PRIMARY") {
      if (auto chosen = usable(indexesOf(key))) return *chosen;
    } else if (!key.nullable) {
      candidates.push_back(&key);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CatalogKey* a, const CatalogKey* b) { return a->columns.size() < b->columns.size(); });
  for (const CatalogKey* key : candidates) {
    if (auto chosen = usable(indexesOf(*key))) return *chosen;
  }
  return {};
}

// Largest values of the row-end types: TIMESTAMP(6) in UTC (the later one
// where timestamps reach 2106), and a transaction id as BIGINT UNSIGNED.
constexpr std::string_view kTimestampMaxima[] = {"2038-01-19 03:14:07.999999", "2106-02-07 06:28:15.999999"};

// Whether each row's changes stand alone (TableFacts::rowsStandAlone): with a
// second unique key or a foreign key the order of changes to different rows
// matters, and a trigger (or one the account may not see) or a history row
// makes more of a change than it says.
void MarkStandAlone(TableFacts& facts, const std::vector<LinedUpColumn>& columns, const TableCatalog& catalog) {
  const std::vector<uint32_t>& key = facts.shape.key;
  if (key.empty() || catalog.uniqueKeys.size() != 1 || catalog.systemVersioned || catalog.foreignKeys ||
      catalog.triggers || !catalog.triggersVisible) {
    return;
  }
  const CatalogKey& only = catalog.uniqueKeys.front();
  if (only.columns.size() != key.size()) return;
  for (uint32_t k : key) {
    const CatalogColumn* column = columns[k].catalog;
    if (!column || std::none_of(only.columns.begin(), only.columns.end(),
                                [&](const std::string& name) { return SameName(name, column->name); })) {
      return;
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const CatalogColumn* column = columns[i].catalog;
    if (!column || !Contains(AsciiLower(column->extra), "auto_increment")) continue;
    // Counted from the rows inserted: folding an insert away must keep the count.
    if (std::find(key.begin(), key.end(), static_cast<uint32_t>(i)) == key.end()) return;
    facts.autoIncrementKey = true;
  }
  facts.rowsStandAlone = true;
}

}  // namespace

std::optional<TableFacts> ResolveTableFacts(const binlog::TableMap& map, const std::vector<std::string>& binlogNames,
                                            const TableCatalog& catalog) {
  std::optional<std::vector<LinedUpColumn>> columns = LineUp(map.columns.size(), binlogNames, catalog);
  if (!columns) return std::nullopt;
  TableFacts facts;
  facts.shape.columns.resize(columns->size());
  for (size_t i = 0; i < columns->size(); ++i) {
    const LinedUpColumn& c = (*columns)[i];
    ColumnUse& use = facts.shape.columns[i];
    use.written = c.role == ColumnRole::kPlain;
    use.alwaysSet = use.written && c.catalog && Contains(AsciiLower(c.catalog->extra), "on update current_timestamp");
    use.nullable = map.columns[i].nullable;
    if (c.role == ColumnRole::kRowEnd) facts.rowEnd = i;
  }
  facts.shape.key = ChooseKey(map, *columns, catalog);
  MarkStandAlone(facts, *columns, catalog);
  return facts;
}

bool IsCurrentVersion(const RowValue& rowEnd) {
  switch (rowEnd.kind()) {
    case RowValue::Kind::kText:
      return std::find(std::begin(kTimestampMaxima), std::end(kTimestampMaxima), rowEnd.str()) !=
             std::end(kTimestampMaxima);
    case RowValue::Kind::kSigned:
      return rowEnd.asSigned() == -1;
    case RowValue::Kind::kUnsigned:
      return rowEnd.asUnsigned() == std::numeric_limits<uint64_t>::max();
    default:
      // Not a row-end form: applied as it stands rather than dropped.
      return true;
  }
}

}  // namespace binlog_sync
