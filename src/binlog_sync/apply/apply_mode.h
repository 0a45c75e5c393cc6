#pragma once
// How the stream's row changes are applied on the secondary.

#include <optional>
#include <string_view>

#include "platform/common/error.h"

namespace binlog_sync {

enum class ApplyMode {
  kRow,          // one autocommitted statement per row
  kTransaction,  // a binlog transaction's rows in one secondary transaction, with its position
};

inline constexpr const char* kApplyModeVariable = "BINLOG_SYNC_APPLY";

// The mode a value of BINLOG_SYNC_APPLY names (nullopt: unset); any value but
// "row" and "transaction" is an error naming the variable and the values.
platform::Result<ApplyMode> ParseApplyMode(std::optional<std::string_view> value);
platform::Result<ApplyMode> ApplyModeFromEnvironment();

}  // namespace binlog_sync
