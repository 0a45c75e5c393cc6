#pragma once
// The rows of prepared XA transactions, held until the primary commits or
// rolls them back. The binlog writes an XA transaction's rows at its XA
// PREPARE; whether they count is told by a later group of its own.

#include <cstddef>
#include <optional>
#include <vector>

#include "binlog_sync/common/position.h"
#include "platform/binlogclient/events.h"

namespace binlog_sync {

class HeldXaTransactions {
 public:
  struct HeldRows {
    binlog::EventHeader header;
    binlog::RowsEvent rows;
  };
  struct Transaction {
    binlog::XaId xid;
    BinlogPosition start;  // where its group begins: resuming there reads it again
    std::vector<HeldRows> rows;
    size_t bytes = 0;
    bool spilled = false;  // past the bound: its rows were applied as they came
  };

  explicit HeldXaTransactions(size_t maxBytes) : maxBytes_(maxBytes) {}

  // The group of a prepared XA transaction begins at `start`.
  void BeginPrepare(binlog::XaId xid, BinlogPosition start);
  bool collecting() const { return collecting_.has_value(); }
  bool collectingSpilled() const { return collecting_ && collecting_->spilled; }
  const binlog::XaId& collectingXid() const { return collecting_->xid; }
  // Keeps a rows event of the group being collected. When the held rows
  // would pass the bound, gives back every row of the transaction so far
  // (this event included) to be applied now, and holds none of it later.
  std::vector<HeldRows> Hold(const binlog::EventHeader& header, const binlog::RowsEvent& rows);
  // The group ended with its XA PREPARE: the transaction waits for its end.
  void EndPrepare();
  // The group ended some other way: gives back what it held.
  std::optional<Transaction> AbandonCollecting();
  // Removes and gives back the prepared transaction `xid`.
  std::optional<Transaction> Take(const binlog::XaId& xid);
  // The start of the oldest transaction whose rows are held.
  std::optional<BinlogPosition> earliestStart() const;
  size_t maxBytes() const { return maxBytes_; }
  void SetMaxBytes(size_t maxBytes) { maxBytes_ = maxBytes; }

 private:
  size_t maxBytes_;
  size_t heldBytes_ = 0;  // over every held transaction
  std::optional<Transaction> collecting_;
  std::vector<Transaction> prepared_;  // in binlog order
};

}  // namespace binlog_sync
