/*
 * Reads the apply mode from the environment and parses it, refusing an unknown value with an error
 * instead of falling back to a default.
 */
#include "binlog_sync/apply/apply_mode.h"

#include <fmt/format.h>

#include <cstdlib>

namespace binlog_sync {

platform::Result<ApplyMode> ParseApplyMode(std::optional<std::string_view> value) {
  if (!value || *value == "row") return ApplyMode::kRow;
  if (*value == "transaction") return ApplyMode::kTransaction;
  return platform::Error(fmt::format("Environment variable {} must be \"row\" or \"transaction\", not \"{}\"",
                                     kApplyModeVariable, *value));
}

platform::Result<ApplyMode> ApplyModeFromEnvironment() {
  const char* value = std::getenv(kApplyModeVariable);
  // getenv gives null for an unset variable, which ends as row mode; a variable set to nothing is
  // refused.
  return ParseApplyMode(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace binlog_sync
