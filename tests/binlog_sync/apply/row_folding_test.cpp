// Which row changes of a group fold into their net effect, step by step.

#include "binlog_sync/apply/row_folding.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "binlog_sync/apply/transaction_group.h"

namespace binlog_sync {
namespace {

std::shared_ptr<const RowTarget> Target(const char* table, bool foldable, bool autoIncrementKey = false) {
  RowTarget target{"velmora", table, "", std::string("INSERT INTO `velmora`.`") + table + "` (`id`)", "", ""};
  target.foldable = foldable;
  target.autoIncrementKey = autoIncrementKey;
  return std::make_shared<const RowTarget>(std::move(target));
}

// Steps as "<kind><id>" on velmora.t (rows standing alone), "a:" before it
// for velmora.a (an AUTO_INCREMENT key), "o:" for velmora.o (standing alone
// too), "n:" for velmora.n (not): I, U and D insert, update and delete row
// <id>; M moves it to another key; R inserts it in the replay window; S is
// a savepoint.
std::vector<GroupEntry> Entries(const std::string& steps) {
  const auto t = Target("t", true);
  const auto a = Target("a", true, true);
  const auto o = Target("o", true);
  const auto n = Target("n", false);
  std::vector<GroupEntry> out;
  std::istringstream in(steps);
  for (std::string step; in >> step;) {
    GroupEntry e;
    if (step == "S") {
      e.kind = GroupEntry::Kind::kSavepoint;
      e.text = "SAVEPOINT `s`";
      out.push_back(std::move(e));
      continue;
    }
    e.target = t;
    if (step.size() > 2 && step[1] == ':') {
      e.target = step[0] == 'a' ? a : step[0] == 'o' ? o : n;
      step.erase(0, 2);
    }
    e.keyTuple = std::string(1, '(').append(std::string_view(step).substr(1)).append(1, ')');
    switch (step[0]) {
      case 'I': e.kind = GroupEntry::Kind::kInsert; break;
      case 'U': e.kind = GroupEntry::Kind::kUpdate; break;
      case 'D': e.kind = GroupEntry::Kind::kDelete; break;
      case 'M': e.kind = GroupEntry::Kind::kUpdate; e.keyTuple.clear(); break;
      case 'R': e.kind = GroupEntry::Kind::kInsert; e.duplicateMeansApplied = true; break;
      default: ADD_FAILURE() << step;
    }
    e.text = step;
    out.push_back(std::move(e));
  }
  return out;
}

TEST(FoldRowChanges, LeavesEachRowsNetChange) {
  struct Case {
    const char* name;
    const char* steps;
    const char* kept;  // the steps sent, as written
    size_t from = 0;
  };
  const Case cases[] = {
      {"updates before the row's delete", "U1 U1 D1", "D1"},
      {"an insert after the row's delete, to its next delete", "D1 I1 U1 U1 D1", "D1"},
      {"the first insert may meet the secondary's row: it stays", "I1 U1 D1", "I1 D1"},
      {"each row by itself", "U1 U2 D1 U2", "U2 D1 U2"},
      {"the same key in another table is another row", "U1 o:D1", "U1 o:D1"},
      {"the last insert and the updates after it stay", "D1 I1 D1 I1 U1 U1", "D1 I1 U1 U1"},
      {"updates before an insert with no delete between stay", "U1 I1 D1", "U1 I1 D1"},
      {"a table whose rows do not stand alone", "n:U1 n:D1 n:I1 n:D1", "n:U1 n:D1 n:I1 n:D1"},
      {"AUTO_INCREMENT key: the last pair stays", "a:D1 a:I1 a:D1 a:I1 a:D1", "a:D1 a:I1 a:D1"},
      {"AUTO_INCREMENT key: a later insert keeps the count", "a:D1 a:I1 a:D1 a:I1", "a:D1 a:I1"},
      {"nothing folds across a savepoint", "U1 S D1", "U1 S D1"},
      {"nor across a row moved to another key", "U1 U2 M1 D1 D2", "U1 U2 M1 D1 D2"},
      {"nor across an insert that may find its row there", "D1 R1 D1", "D1 R1 D1"},
      {"entries before the range are not seen", "D1 I1 D1", "I1 D1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GroupEntry> entries = Entries(c.steps);
    const std::vector<bool> folded = FoldRowChanges(entries, c.from, entries.size());
    ASSERT_EQ(folded.size(), entries.size() - c.from);
    std::string kept;
    for (size_t i = c.from; i < entries.size(); ++i) {
      if (folded[i - c.from]) continue;
      if (!kept.empty()) kept += ' ';
      const GroupEntry& e = entries[i];
      if (e.target && e.target->table != "t") kept += e.target->table + ":";
      kept += e.target ? e.text : "S";
    }
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace binlog_sync
