/*
 * Reads what the primary reports about itself and judges whether its binlog carries on from a
 * saved position. ReadPrimaryHistory and GtidStateAt run the queries and return errors that say
 * what was being read. CheckPrimary and CheckFirstGtid run no query: they compare values already
 * at hand and return a refusal text, or nullopt when nothing conflicts. CheckPrimary works on the
 * snapshot that ReadPrimaryHistory took, so it judges the binlog's end as it was at that moment.
 */
#include "binlog_sync/service/history_check.h"

#include <fmt/format.h>

#include "platform/binlogclient/binlog_file_name.h"

namespace binlog_sync {
namespace {

// The saved GTID that names the server file positions belong to: the one of
// the primary's own domain, else any of its server id.
const binlog::Gtid* OwnGtid(const binlog::GtidState& saved, const PrimaryHistory& primary) {
  // A match by domain wins even when that GTID carries another server id, so the caller still has
  // to compare server ids.
  if (const binlog::Gtid* own = saved.Find(primary.domainId)) return own;
  for (const auto& [domain, gtid] : saved.gtids()) {
    if (gtid.serverId == primary.serverId) return &gtid;
  }
  return nullptr;
}

}  // namespace

platform::Result<PrimaryHistory> ReadPrimaryHistory(sql::Pool& primary) {
  PrimaryHistory h;
  std::string binlogPos;
  if (auto err = primary.QueryRow("SELECT @@global.server_id, @@global.gtid_domain_id, @@global.gtid_binlog_pos", {},
                                  {h.serverId, h.domainId, binlogPos})) {
    return err->Wrap("failed to read the primary's GTID settings");
  }
  auto state = binlog::GtidState::Parse(binlogPos);
  if (!state) return platform::Error(fmt::format("the primary's gtid_binlog_pos \"{}\" is unreadable", binlogPos));
  h.binlogState = std::move(*state);
  // Outside a transaction the snapshot status is the binlog's end, readable
  // without BINLOG MONITOR (which SHOW MASTER STATUS needs); no binlog: empty.
  if (auto err = primary.QueryRow(
          "SELECT COALESCE(MAX(IF(VARIABLE_NAME = 'BINLOG_SNAPSHOT_FILE', VARIABLE_VALUE, NULL)), ''), "
          "CAST(COALESCE(MAX(IF(VARIABLE_NAME = 'BINLOG_SNAPSHOT_POSITION', VARIABLE_VALUE, NULL)), 0) AS UNSIGNED) "
          "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME LIKE 'BINLOG\\_SNAPSHOT\\_%'",
          {}, {h.endFile, h.endOffset})) {
    return err->Wrap("failed to read the primary's binlog end");
  }
  return h;
}

platform::Result<std::string> GtidStateAt(sql::Pool& primary, const BinlogPosition& at) {
  std::string state;
  // A NULL from BINLOG_GTID_POS becomes an empty string, so an unknown position is an ordinary
  // result and only a failed query is an error.
  if (auto err = primary.QueryRow("SELECT COALESCE(BINLOG_GTID_POS(?, ?), '')", {at.file, int64_t{at.offset}},
                                  {state})) {
    return err->Wrap("failed to read the GTID state of the saved position");
  }
  return state;
}

std::optional<std::string> CheckPrimary(const BinlogPosition& saved, const binlog::GtidState& savedState,
                                        PositionMode mode, const PrimaryHistory& primary) {
  const binlog::Gtid* own = OwnGtid(savedState, primary);
  const bool sameServer = own && own->serverId == primary.serverId;
  // File names and offsets mean something only on the server that wrote them. With 0-1-100 saved
  // and a primary of domain 0 and server id 2, the GTID is found by domain but the server ids
  // differ, so file mode refuses.
  if (mode == PositionMode::kFile && !sameServer) {
    // Taking the first entry relies on the saved state not being empty.
    const binlog::Gtid& expected = own ? *own : savedState.gtids().begin()->second;
    return fmt::format(
        "expected the server that wrote GTID {} (server_id {}), found server_id {} with gtid_domain_id {}: its file "
        "positions are not the saved ones",
        expected.Text(), expected.serverId, primary.serverId, primary.domainId);
  }
  // Each saved domain must be present and at least as far: 0-1-100 with 1-1-40 saved is refused by
  // a binlog at 0-1-120, which lacks domain 1.
  for (const auto& [domain, gtid] : savedState.gtids()) {
    const binlog::Gtid* held = primary.binlogState.Find(domain);
    if (!held || held->sequence < gtid.sequence) {
      return fmt::format("expected the primary's binlog to reach GTID {} in domain {}, found gtid_binlog_pos \"{}\"",
                         gtid.Text(), domain, primary.binlogState.Text());
    }
  }
  // Offsets are compared only on the same server and when it reported a binlog file. An end equal
  // to the saved position passes, as there is simply nothing new yet.
  if (sameServer && !primary.endFile.empty() &&
      binlog::CompareBinlogPositions(primary.endFile, primary.endOffset, saved.file, saved.offset) < 0) {
    return fmt::format("expected the primary's binlog to reach {}:{}, found it ending at {}:{}", saved.file,
                       saved.offset, primary.endFile, primary.endOffset);
  }
  return std::nullopt;
}

std::optional<std::string> CheckFirstGtid(const binlog::GtidState& expected, const binlog::Gtid& found) {
  const binlog::Gtid* last = expected.Find(found.domain);
  // A domain not seen before is accepted, and so are gaps. After 0-1-100, both 0-1-101 and 0-2-105
  // pass, while 0-1-100 itself is refused as a repeat.
  if (!last || found.sequence > last->sequence) return std::nullopt;
  return fmt::format("expected a GTID after {} in domain {}, found {}", last->Text(), found.domain, found.Text());
}

}  // namespace binlog_sync
