/*
 * Checks that row values are retyped to the signedness of the map's columns, and that the row
 * itself is handed back, with no copy into scratch, when nothing needs retyping.
 */
#include "binlog_sync/apply/row_values.h"

#include <gtest/gtest.h>

#include "binlog_sync/apply/handlers_fixture.h"

namespace binlog_sync {
namespace {

using binlog::ColumnDef;
using binlog::RowValue;
using namespace testing_support;

TEST(RowValues, FixRowValuesCopiesOnlyWhenSomethingChanges) {
  ColumnDef signedInt;
  signedInt.isUnsigned = false;
  binlog::TableMap map;
  map.columns = {signedInt, signedInt};
  RowImage row = {Int(-1), Int(2)};
  RowImage scratch;
  EXPECT_EQ(&FixRowValues(map, row, scratch), &row);

  map.columns[1].isUnsigned = true;
  const RowImage& fixed = FixRowValues(map, row, scratch);
  EXPECT_EQ(&fixed, &scratch);
  EXPECT_EQ(fixed[0].kind(), RowValue::Kind::kSigned);
  EXPECT_EQ(fixed[1].kind(), RowValue::Kind::kUnsigned);
  // A row longer than the map's columns keeps its extra values unchanged.
  RowImage longer = {Int(-1), Int(-1), Int(-1)};
  // scratch is filled anew, and fixed refers to it, so the checks on fixed must come first.
  const RowImage& fixedLonger = FixRowValues(map, longer, scratch);
  ASSERT_EQ(fixedLonger.size(), 3u);
  // The value keeps its four-byte width: -1 becomes 4294967295, not 64 set bits.
  EXPECT_EQ(fixedLonger[1].asUnsigned(), 0xFFFFFFFFu);
  EXPECT_EQ(fixedLonger[2].asSigned(), -1);
}

}  // namespace
}  // namespace binlog_sync
