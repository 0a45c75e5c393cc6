// The end of an initial copy and a stop inside it, through the service on
// its own servers: whatever moment a start is cut short at, the next start
// ends identical and streams from where the copied data ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "binlog_sync/copy/initial_transfer.h"
#include "binlog_sync/service/service.h"
#include "support/captured_log.h"
#include "support/digest.h"
#include "support/server_pair.h"
#include "support/streaming_service.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;

const std::vector<std::string> kSystem = {"information_schema", "performance_schema", "mysql", "sys"};
// In the pair's working directory.
constexpr const char* kCheckpoint = "transfer_progress_mariadb-primary.json";

testsupport::ServerPairEnvironment& kServers =
    testsupport::AddServerPair("end", 3440, 3441, testsupport::GeneralLog::kOff);

class TransferEnd : public testsupport::ServiceFixture<> {
 protected:
  void SetUp() override {
    const char* ddl =
        "DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora; DROP DATABASE IF EXISTS other; "
        "CREATE DATABASE other; CREATE TABLE velmora.t (id INT PRIMARY KEY, v INT, f FLOAT); "
        "CREATE TABLE other.nokey (a INT, b INT)";
    kServers.primary->Sql(ddl);
    kServers.secondary->Sql(ddl);
    kServers.primary->Sql(
        "INSERT INTO velmora.t SELECT seq, seq, seq / 3 FROM velmora.seq_1_to_3500; "
        "INSERT INTO other.nokey SELECT seq, seq FROM velmora.seq_1_to_2200");
    std::filesystem::remove(kCheckpoint);
    ASSERT_NO_FATAL_FAILURE(OpenPools(*kServers.primary, *kServers.secondary));
  }

  // Changes after the copy's snapshot, which only the stream brings.
  static void WriteAfterTheCopy() {
    kServers.primary->Sql(
        "INSERT INTO velmora.t VALUES (9001, 1, 0.1); UPDATE velmora.t SET v = -1 WHERE id = 5; "
        "DELETE FROM velmora.t WHERE id = 6");
  }
  // All three changes: a count alone would also match the insert and the
  // undeleted row before the update arrives.
  static bool StreamedAfterTheCopy() {
    return kServers.secondary->Sql(
               "SELECT SUM(id = 9001) + SUM(id = 5 AND v = -1) + 10 * SUM(id = 6) FROM velmora.t") == "2\n";
  }
  static void ExpectIdentical() {
    auto p = kServers.primary->OpenPool(), s = kServers.secondary->OpenPool();
    EXPECT_EQ(testsupport::TableDigest(*s, "velmora", "t"), testsupport::TableDigest(*p, "velmora", "t"));
    EXPECT_EQ(testsupport::TableDigest(*s, "other", "nokey"), testsupport::TableDigest(*p, "other", "nokey"));
    const char* exact = "SELECT id, v, CAST(f AS DOUBLE) FROM velmora.t ORDER BY id";
    EXPECT_EQ(kServers.secondary->Sql(exact), kServers.primary->Sql(exact));
  }
  static std::optional<TransferProgress> Checkpoint() {
    std::ifstream in(kCheckpoint);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto p = DecodeProgress(text.str());
    if (!p.ok()) return std::nullopt;
    return p.value();
  }

  // A second start runs to streaming, takes the later changes and stops on a signal.
  void StartAgainAndStream(CapturedLog& log, const std::string& streamFrom) {
    auto service = MakeService();
    testsupport::ServiceRun run(signals_, [&] { return service->StartWithResync(1000, kSystem); });
    ASSERT_TRUE(log.WaitFor(testsupport::kStreamingStarted, 120s));
    // The primary names the GTID state of the copy's position; by GTID the stream starts just past it.
    const auto started = log.StartingWith(testsupport::kStreamingStarted);
    ASSERT_EQ(started.size(), 1u);
    const std::string fromFile = testsupport::kStreamingStarted + streamFrom + " (GTID 0-1-";
    const std::string fromGtid = testsupport::kStreamingStarted + "GTID 0-1-";
    if (positionMode_ == PositionMode::kFile) {
      EXPECT_EQ(started[0].rfind(fromFile, 0), 0u) << started[0];
    } else {
      EXPECT_EQ(started[0].rfind(fromGtid, 0), 0u) << started[0];
      EXPECT_TRUE(started[0].ends_with(" (saved at " + streamFrom + ")")) << started[0];
    }
    // The copy's position was saved with its GTID state: the history is checked.
    EXPECT_FALSE(log.Has("[mariadb-primary] No GTID state is saved yet: the history check is skipped this once"));
    EXPECT_TRUE(testsupport::WaitUntil(StreamedAfterTheCopy, 60s, 50ms));
    ASSERT_NO_FATAL_FAILURE(run.Stop(30s));
    for (const auto& m : log.Messages()) {
      EXPECT_EQ(m.rfind("[ERROR]", 0), std::string::npos) << m;
      EXPECT_EQ(m.rfind("[FAILURE]", 0), std::string::npos) << m;
    }
  }
};

struct EndCase {
  const char* name;
  TransferEndStep cutBefore;
};

class CutAtTheEnd : public TransferEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CutAtTheEnd, NextStartEndsIdenticalStreamingFromTheSnapshot) {
  const EndCase& c = GetParam();
  std::string snapshot;
  {
    CapturedLog log;
    auto service = MakeService();
    service->beforeTransferEndStep = [&](TransferEndStep step) {
      return step == c.cutBefore ? platform::Status(platform::Error("cut here")) : platform::Status();
    };
    auto st = service->StartWithResync(1000, kSystem);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->message(), "initial transfer failed: transfer failed: cut here");
    auto lines = log.StartingWith("[TRANSFER] Binlog position before transfer: ");
    ASSERT_EQ(lines.size(), 1u);
    snapshot = lines[0].substr(std::string("[TRANSFER] Binlog position before transfer: ").size());
    auto p = Checkpoint();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Finished);
  }
  WriteAfterTheCopy();
  CapturedLog log;
  StartAgainAndStream(log, snapshot);
  EXPECT_TRUE(log.StartingWith("[TRANSFER] Inserted ").empty());
  if (c.cutBefore == TransferEndStep::kRemoveCheckpoint) {
    EXPECT_TRUE(log.Has("[TRANSFER] Removed the checkpoint of a copy whose position was kept"));
  } else {
    EXPECT_TRUE(log.Has("[TRANSFER] Copy already complete, keeping its binlog position"));
    EXPECT_TRUE(log.Has("[mariadb-primary] Initial transfer completed successfully"));
  }
  EXPECT_FALSE(std::filesystem::exists(kCheckpoint));
  ExpectIdentical();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CutAtTheEnd,
    ::testing::Values(EndCase{"BeforeTheReplayEnd", TransferEndStep::kSaveReplayEnd},
                      EndCase{"BeforeThePosition", TransferEndStep::kSavePosition},
                      EndCase{"BeforeTheCheckpointGoes", TransferEndStep::kRemoveCheckpoint}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

struct InterruptCase {
  const char* name;
  bool sessionsKilled;  // the primary's sessions are killed; else a SIGTERM comes
  PositionMode resumeBy = PositionMode::kFile;  // of the start that finishes the copy
};

class InterruptedCopy : public TransferEnd, public ::testing::WithParamInterface<InterruptCase> {};

// A signal inside the copy ends it after the chunk under way; a lost
// snapshot session ends it with an error. Either way the checkpoint is
// saved, no position is, nothing streams, and the next start finishes the copy.
TEST_P(InterruptedCopy, NextStartFinishesTheCopy) {
  const InterruptCase& c = GetParam();
  std::string snapshot;
  {
    CapturedLog log;
    log.OnMessage([&](const std::string& m) {
      if (m != "[TRANSFER] Inserted 1000 rows into velmora.t") return;
      if (c.sessionsKilled) {
        kServers.primary->KillClientSessions();
      } else {
        signals_.Deliver(SIGTERM);
      }
    });
    auto service = MakeService();
    auto st = service->StartWithResync(1000, kSystem);
    log.OnMessage(nullptr);
    if (c.sessionsKilled) {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->message().rfind("initial transfer failed: transfer failed: ", 0), 0u) << st->message();
      EXPECT_NE(st->message().find("velmora.t"), std::string::npos) << st->message();
      EXPECT_EQ(log.Messages().back(), "[ERROR] Transfer failed (tables failed: velmora.t); the checkpoint is kept "
                                       "and the next start resumes the copy");
      EXPECT_FALSE(log.Has("[mariadb-primary] Initial transfer completed successfully"));
    } else {
      EXPECT_FALSE(st);
      EXPECT_TRUE(log.Has("[TRANSFER] Stopped at a chunk boundary; the next start resumes the copy"));
      EXPECT_TRUE(log.Has("[mariadb-primary] Shutting down..."));
    }
    EXPECT_TRUE(log.StartingWith("[mariadb-primary] Started streaming").empty());
    EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.binlog_position"), "0\n");
    EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM other.nokey"), "2200\n");  // listed first
    EXPECT_EQ(kServers.secondary->Sql("SELECT COUNT(*) FROM velmora.t"), "1000\n");
    auto p = Checkpoint();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Finished);
    EXPECT_EQ(p->TablesProcessed.at("velmora.t"), 1001);
    ASSERT_TRUE(p->FirstSnapshot);
    snapshot = fmt::format("{}:{}", p->FirstSnapshot->first, p->FirstSnapshot->second);
  }
  WriteAfterTheCopy();
  CapturedLog log;
  positionMode_ = c.resumeBy;
  StartAgainAndStream(log, snapshot);
  EXPECT_TRUE(log.Has("[mariadb-primary] Initial transfer completed successfully"));
  EXPECT_FALSE(std::filesystem::exists(kCheckpoint));
  ExpectIdentical();
}

INSTANTIATE_TEST_SUITE_P(Interruptions, InterruptedCopy,
                         ::testing::Values(InterruptCase{"Signal", false}, InterruptCase{"SnapshotSessionKilled", true},
                                           InterruptCase{"SignalThenByGtid", false, PositionMode::kGtid}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace binlog_sync
