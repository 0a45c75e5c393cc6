#pragma once
// Integer key values of either signedness on one unsigned scale that keeps
// their order, so that chunk bounds are worked out without overflow over
// the whole range of any integer key, BIGINT UNSIGNED included; and the
// progress value that a key bound is saved as.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sqlclient/pool.h"

namespace binlog_sync {

class KeyScale {
 public:
  // The scale of a key whose value this is (an unsigned BIGINT reads as
  // uint64, every other integer as int64); nothing for other values.
  static std::optional<KeyScale> Of(const sql::Value& value);

  static constexpr uint64_t kTop = UINT64_MAX;

  // The value's place on the scale; nothing for a value of another kind.
  std::optional<uint64_t> Point(const sql::Value& value) const;
  // The key value at `point`, as a literal.
  std::string Text(uint64_t point) const;
  // Progress values are signed: a bound above INT64_MAX is saved as
  // INT64_MAX, from where a resumed copy copies that part again.
  int64_t Progress(uint64_t point) const;
  uint64_t FromProgress(int64_t saved) const;

 private:
  explicit KeyScale(bool isUnsigned) : unsigned_(isUnsigned) {}
  bool unsigned_;
};

}  // namespace binlog_sync
