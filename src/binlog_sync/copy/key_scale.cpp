/*
 * Converts integer keys to unsigned points that sort as the keys do, and points back to SQL
 * literals or saved progress. Of fixes the signedness from one sample value, and Point then
 * refuses a value of the other kind.
 */
#include "binlog_sync/copy/key_scale.h"

#include <fmt/format.h>

#include <limits>

namespace binlog_sync {

namespace {
// Flipping the sign bit maps int64 onto uint64 in order.
constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
}  // namespace

std::optional<KeyScale> KeyScale::Of(const sql::Value& value) {
  if (std::holds_alternative<uint64_t>(value)) return KeyScale(true);
  if (std::holds_alternative<int64_t>(value)) return KeyScale(false);
  return std::nullopt;
}

std::optional<uint64_t> KeyScale::Point(const sql::Value& value) const {
  if (unsigned_) {
    if (const auto* u = std::get_if<uint64_t>(&value)) return *u;
    return std::nullopt;
  }
  // Keys -1, 0 and 1 become 2^63-1, 2^63 and 2^63+1, so unsigned comparison sorts them as signed
  // keys.
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<uint64_t>(*i) ^ kSignBit;
  return std::nullopt;
}

std::string KeyScale::Text(uint64_t point) const {
  if (unsigned_) return fmt::format("{}", point);
  return fmt::format("{}", static_cast<int64_t>(point ^ kSignBit));
}

int64_t KeyScale::Progress(uint64_t point) const {
  if (unsigned_) return point > static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(point);
  return static_cast<int64_t>(point ^ kSignBit);
}

uint64_t KeyScale::FromProgress(int64_t saved) const {
  // Progress yields no negative value for an unsigned key; one met here is read as the start of
  // the scale.
  if (unsigned_) return saved < 0 ? 0 : static_cast<uint64_t>(saved);
  return static_cast<uint64_t>(saved) ^ kSignBit;
}

}  // namespace binlog_sync
