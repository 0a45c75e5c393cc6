#pragma once
// What every session of the service sets for itself, so that the servers'
// global settings cannot change what its statements mean.

#include <string>
#include <vector>

namespace binlog_sync {

// Primary sessions: the copy's reads and catalogue queries.
const std::vector<std::string>& PrimarySessionStatements();
// Secondary sessions that run row statements, catalogue queries and the
// position store.
const std::vector<std::string>& RowSessionStatements();
// Secondary sessions of the copy: as the row sessions, but without foreign
// key checks, so tables copy in any order.
const std::vector<std::string>& CopySessionStatements();

}  // namespace binlog_sync
