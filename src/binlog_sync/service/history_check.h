#pragma once
// Whether the binlog a start is about to read continues the history applied
// on the secondary: the same server (file positions), a primary whose binlog
// holds the saved GTIDs, a first GTID that follows them.

#include <cstdint>
#include <optional>
#include <string>

#include "binlog_sync/common/position.h"
#include "binlog_sync/common/start_settings.h"
#include "platform/binlogclient/gtid.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

// What the primary says of itself before the stream starts.
struct PrimaryHistory {
  uint32_t serverId = 0;
  uint32_t domainId = 0;
  binlog::GtidState binlogState;  // @@gtid_binlog_pos: the last GTID of each domain in its binlog
  std::string endFile;            // where its binlog ends now
  uint32_t endOffset = 0;
};

platform::Result<PrimaryHistory> ReadPrimaryHistory(sql::Pool& primary);
// The GTID state at file:offset of the primary's binlog; empty when unknown.
platform::Result<std::string> GtidStateAt(sql::Pool& primary, const BinlogPosition& at);

// The refusal when the primary does not continue `saved` (whose GTID state
// is `savedState`, not empty): what was expected and what was found.
std::optional<std::string> CheckPrimary(const BinlogPosition& saved, const binlog::GtidState& savedState,
                                        PositionMode mode, const PrimaryHistory& primary);

// The refusal when `found`, the first GTID after a resume, does not follow
// `expected` in its domain.
std::optional<std::string> CheckFirstGtid(const binlog::GtidState& expected, const binlog::Gtid& found);

}  // namespace binlog_sync
