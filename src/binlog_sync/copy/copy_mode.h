#pragma once
// How the initial transfer writes the rows of a table to the secondary.

#include "platform/common/error.h"

namespace binlog_sync {

enum class CopyMode {
  kRow,   // one prepared INSERT per row, chunk by chunk
  kBulk,  // pages of multi-row INSERTs, one transaction each, several writers
};

inline constexpr const char* kCopyModeVariable = "BINLOG_SYNC_COPY";

// The mode that BINLOG_SYNC_COPY names: unset or "row", or "bulk"; any other
// value is an error naming the variable and the values it takes.
platform::Result<CopyMode> CopyModeFromEnvironment();

}  // namespace binlog_sync
