#include "binlog_sync/copy/copy_mode.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace binlog_sync {

platform::Result<CopyMode> CopyModeFromEnvironment() {
  const char* value = std::getenv(kCopyModeVariable);
  if (value == nullptr || std::string_view(value) == "row") return CopyMode::kRow;
  if (std::string_view(value) == "bulk") return CopyMode::kBulk;
  return platform::Error(
      fmt::format("Environment variable {} must be \"row\" or \"bulk\", not \"{}\"", kCopyModeVariable, value));
}

}  // namespace binlog_sync
