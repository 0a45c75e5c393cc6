#pragma once
// The row changes of consecutive binlog transactions committed in one
// secondary transaction, folded into their net effect row by row, so that
// a row changed many times is written a few times. No reader sees inside a
// secondary transaction, and the rows of a table whose rows stand alone
// (RowTarget::foldable) do not bear on one another, so the secondary ends
// the same as with every change. Only what a commit sends is folded: a
// group applied row by row runs every change.
//
// Invariants, each kept in FoldRowChanges:
//  1. An entry folds only with entries of the same row: same schema, table
//     and key values, of a foldable target.
//  2. UPDATEs of a row followed by its DELETE fold away: the DELETE finds
//     the row by its key whatever they wrote.
//  3. An INSERT of a row that a DELETE of the range removed, and its next
//     DELETE, fold away (with the UPDATEs between): the row was absent
//     before the INSERT and is absent after the DELETE, and the INSERT
//     could meet nothing on the secondary that an error would have shown.
//  4. In a table whose key holds its AUTO_INCREMENT column, a row's last
//     pair folded under 3 stays unless a later INSERT of the row stays: the
//     secondary's counter follows the INSERTs it runs.
//  5. Nothing folds across a savepoint, an entry that may meet its row
//     already there (replay), or one that moves its row to another key.

#include <cstddef>
#include <vector>

#include "binlog_sync/apply/transaction_group.h"

namespace binlog_sync {

// Which of entries [from, to) fold away: one flag per entry.
std::vector<bool> FoldRowChanges(const std::vector<GroupEntry>& entries, size_t from, size_t to);

}  // namespace binlog_sync
