// What counts as the applied history going on: the primary's facts against
// the saved position and GTID state, and the first GTID after a resume.

#include "binlog_sync/service/history_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace binlog_sync {
namespace {

binlog::GtidState State(const std::string& text) { return binlog::GtidState::Parse(text).value(); }

TEST(HistoryCheck, PrimaryFactsAgainstTheSavedPosition) {
  struct Case {
    const char* name;
    PositionMode mode;
    std::string saved;  // GTID state at mysql-bin.000003:900
    PrimaryHistory primary;
    std::optional<std::string> refusal;  // nullopt: it continues
  };
  const PrimaryHistory same{1, 0, State("0-1-60,1-1-9"), "mysql-bin.000004", 120};
  const PrimaryHistory promoted{2, 0, State("0-2-75,1-2-12"), "mysql-bin.000001", 88000};
  const std::string otherServer =
      "expected the server that wrote GTID 0-1-50 (server_id 1), found server_id 2 with gtid_domain_id 0: its file "
      "positions are not the saved ones";
  const Case cases[] = {
      {"same server, later", PositionMode::kFile, "0-1-50,1-1-9", same, std::nullopt},
      {"same server by GTID", PositionMode::kGtid, "0-1-50,1-1-9", same, std::nullopt},
      {"promoted replica by GTID", PositionMode::kGtid, "0-1-50,1-1-9", promoted, std::nullopt},
      {"promoted replica by file", PositionMode::kFile, "0-1-50,1-1-9", promoted, otherServer},
      // A domain the primary does not write: its own server id still tells.
      {"own server found by id", PositionMode::kFile, "5-1-50", {1, 0, State("5-1-50"), "mysql-bin.000003", 900},
       std::nullopt},
      {"replica behind the secondary", PositionMode::kGtid, "0-1-80,1-1-9", promoted,
       "expected the primary's binlog to reach GTID 0-1-80 in domain 0, found gtid_binlog_pos \"0-2-75,1-2-12\""},
      {"a domain the primary never had", PositionMode::kGtid, "0-1-50,3-1-2", same,
       "expected the primary's binlog to reach GTID 3-1-2 in domain 3, found gtid_binlog_pos \"0-1-60,1-1-9\""},
      {"RESET MASTER, nothing written since", PositionMode::kFile, "0-1-50", {1, 0, {}, "mysql-bin.000001", 329},
       "expected the primary's binlog to reach GTID 0-1-50 in domain 0, found gtid_binlog_pos \"\""},
      {"RESET MASTER, sequence past the saved one", PositionMode::kFile, "0-1-50",
       {1, 0, State("0-1-70"), "mysql-bin.000001", 40000},
       "expected the primary's binlog to reach mysql-bin.000003:900, found it ending at mysql-bin.000001:40000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPrimary({"mysql-bin.000003", 900, c.saved}, State(c.saved), c.mode, c.primary), c.refusal);
  }
}

TEST(HistoryCheck, FirstGtidAfterAResume) {
  struct Case {
    binlog::Gtid found;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {{0, 1, 51}, std::nullopt},
      {{0, 2, 51}, std::nullopt},  // the promoted replica's own next transaction
      {{1, 1, 13}, std::nullopt},  // another domain moves on by itself
      {{4, 1, 1}, std::nullopt},   // a domain new since the save
      {{0, 1, 50}, "expected a GTID after 0-1-50 in domain 0, found 0-1-50"},
      {{0, 1, 3}, "expected a GTID after 0-1-50 in domain 0, found 0-1-3"},
      {{1, 2, 9}, "expected a GTID after 1-1-9 in domain 1, found 1-2-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found.Text());
    EXPECT_EQ(CheckFirstGtid(State("0-1-50,1-1-9"), c.found), c.refusal);
  }
}

}  // namespace
}  // namespace binlog_sync
