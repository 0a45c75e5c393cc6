// Rows of prepared XA transactions held in memory, within a bound.

#include <gtest/gtest.h>

#include "binlog_sync/apply/xa_hold.h"

namespace binlog_sync {
namespace {

binlog::RowsEvent RowsOf(std::string text) {
  binlog::RowsEvent rows;
  rows.rows.push_back({binlog::RowValue::Text(std::move(text))});
  return rows;
}

const binlog::XaId kA{1, "a", ""}, kB{1, "b", ""};

TEST(HeldXa, RowsWaitForTheirTransactionsEndAndTheOldestStartIsKept) {
  HeldXaTransactions held(1 << 20);
  EXPECT_FALSE(held.earliestStart());
  held.BeginPrepare(kA, {"f.1", 100, ""});
  EXPECT_TRUE(held.Hold({}, RowsOf("a1")).empty());
  EXPECT_TRUE(held.Hold({}, RowsOf("a2")).empty());
  held.EndPrepare();
  held.BeginPrepare(kB, {"f.1", 300, ""});
  EXPECT_TRUE(held.Hold({}, RowsOf("b1")).empty());
  held.EndPrepare();
  ASSERT_TRUE(held.earliestStart());
  EXPECT_EQ(held.earliestStart()->offset, 100u);

  EXPECT_FALSE(held.Take({1, "a", "other"}));
  auto a = held.Take(kA);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->rows.size(), 2u);
  EXPECT_EQ(a->rows[1].rows.rows[0][0].str(), "a2");
  EXPECT_FALSE(held.Take(kA));
  EXPECT_EQ(held.earliestStart()->offset, 300u);
  ASSERT_TRUE(held.Take(kB));
  EXPECT_FALSE(held.earliestStart());
}

TEST(HeldXa, PastTheBoundATransactionsRowsAreGivenBackToApply) {
  // Room for about two small rows events.
  HeldXaTransactions held(2 * (sizeof(binlog::RowsEvent) + 64 + sizeof(binlog::RowValue)) + 8);
  held.BeginPrepare(kA, {"f.1", 100, ""});
  EXPECT_TRUE(held.Hold({}, RowsOf("1")).empty());
  EXPECT_FALSE(held.collectingSpilled());
  auto now = held.Hold({}, RowsOf(std::string(200, 'x')));
  ASSERT_EQ(now.size(), 2u);  // the held one and this one, in order
  EXPECT_EQ(now[0].rows.rows[0][0].str(), "1");
  EXPECT_TRUE(held.collectingSpilled());
  EXPECT_EQ(held.Hold({}, RowsOf("2")).size(), 1u);
  // A spilled transaction holds nothing, so it keeps no position back.
  EXPECT_FALSE(held.earliestStart());
  held.EndPrepare();
  auto a = held.Take(kA);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->spilled);
  EXPECT_TRUE(a->rows.empty());

  // Its room is free again for the next one.
  held.BeginPrepare(kB, {"f.1", 500, ""});
  EXPECT_TRUE(held.Hold({}, RowsOf("3")).empty());
  EXPECT_TRUE(held.Hold({}, RowsOf("4")).empty());
}

TEST(HeldXa, AGroupThatEndsWithoutPrepareGivesItsRowsBack) {
  HeldXaTransactions held(1 << 20);
  EXPECT_FALSE(held.AbandonCollecting());
  held.BeginPrepare(kA, {"f.1", 100, ""});
  EXPECT_TRUE(held.Hold({}, RowsOf("1")).empty());
  auto t = held.AbandonCollecting();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rows.size(), 1u);
  EXPECT_FALSE(held.collecting());
  EXPECT_FALSE(held.earliestStart());
}

}  // namespace
}  // namespace binlog_sync
