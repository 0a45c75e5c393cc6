/*
 * Keeps the row events of an XA group in memory within one byte budget until a caller asks for
 * them by transaction id. A group opens with BeginPrepare, gathers events through Hold, and leaves
 * through EndPrepare, which moves it to prepared_, or AbandonCollecting. heldBytes_ is the sum of
 * the bytes of the collecting and prepared transactions, so whatever hands rows back also
 * subtracts their size.
 */
#include "binlog_sync/apply/xa_hold.h"

#include <algorithm>

namespace binlog_sync {
namespace {

// An estimate from element counts plus text and bytes payloads: one image of two values, one a
// 5-byte text, adds sizeof(image) + 2 * sizeof(RowValue) + 5.
size_t SizeOf(const binlog::RowsEvent& rows) {
  size_t bytes = sizeof(binlog::RowsEvent);
  for (const auto& image : rows.rows) {
    bytes += sizeof(image) + image.size() * sizeof(binlog::RowValue);
    for (const auto& value : image) {
      if (value.kind() == binlog::RowValue::Kind::kText || value.kind() == binlog::RowValue::Kind::kBytes) {
        bytes += value.str().size();
      }
    }
  }
  return bytes;
}

}  // namespace

void HeldXaTransactions::BeginPrepare(binlog::XaId xid, BinlogPosition start) {
  collecting_ = Transaction{std::move(xid), std::move(start), {}, 0, false};
}

std::vector<HeldXaTransactions::HeldRows> HeldXaTransactions::Hold(const binlog::EventHeader& header,
                                                                  const binlog::RowsEvent& rows) {
  // Needs a BeginPrepare first: collecting_ is dereferenced unchecked.
  Transaction& t = *collecting_;
  if (t.spilled) return {{header, rows}};
  const size_t bytes = SizeOf(rows);
  if (heldBytes_ + bytes <= maxBytes_) {
    t.rows.push_back({header, rows});
    t.bytes += bytes;
    heldBytes_ += bytes;
    return {};
  }
  // With a bound of 100 and 80 held, 30 of it by this transaction, an event of 25 would make 105:
  // all its rows go back to the caller and heldBytes_ falls to 50.
  std::vector<HeldRows> out = std::move(t.rows);
  out.push_back({header, rows});
  heldBytes_ -= t.bytes;
  t.rows.clear();
  t.bytes = 0;
  t.spilled = true;
  return out;
}

void HeldXaTransactions::EndPrepare() {
  if (!collecting_) return;
  // A spilled transaction is kept too, with no rows and zero bytes, so Take still finds its xid
  // and the caller can read the flag.
  prepared_.push_back(std::move(*collecting_));
  collecting_.reset();
}

std::optional<HeldXaTransactions::Transaction> HeldXaTransactions::AbandonCollecting() {
  if (!collecting_) return std::nullopt;
  Transaction t = std::move(*collecting_);
  collecting_.reset();
  heldBytes_ -= t.bytes;
  return t;
}

std::optional<HeldXaTransactions::Transaction> HeldXaTransactions::Take(const binlog::XaId& xid) {
  auto it = std::ranges::find_if(prepared_, [&](const Transaction& t) { return t.xid == xid; });
  if (it == prepared_.end()) return std::nullopt;
  Transaction t = std::move(*it);
  prepared_.erase(it);
  heldBytes_ -= t.bytes;
  return t;
}

std::optional<BinlogPosition> HeldXaTransactions::earliestStart() const {
  for (const Transaction& t : prepared_) {
    // A spilled transaction's rows were already handed out, so its start need not be read again.
    if (!t.spilled) return t.start;
  }
  if (collecting_ && !collecting_->spilled) return collecting_->start;
  return std::nullopt;
}

}  // namespace binlog_sync
