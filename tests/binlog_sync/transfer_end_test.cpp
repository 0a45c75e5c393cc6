// The end of an initial copy and a stop inside it, through the service on
// its own servers: whatever moment a start is cut short at, the next start
// ends identical and streams from where the copied data ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "binlog_sync/captured_log.h"
#include "binlog_sync/initial_transfer.h"
#include "binlog_sync/service.h"
#include "support/digest.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using namespace std::chrono_literals;
using testing_support::CapturedLog;
using testsupport::Role;
using testsupport::TestServer;

// Cuts an initial copy short at a chosen moment, by an injected error or by a signal, then lets a
// second service finish and compares the two servers. The fixture rebuilds both databases and
// removes the checkpoint before each test. After the cut, WriteAfterTheCopy changes the primary,
// and StartAgainAndStream expects streaming to begin at the first start's snapshot, since a later
// position would miss changes to rows already copied. The checkpoint is a file in the current
// directory, so the suite moves the process into a directory of its own.
const std::vector<std::string> kSystem = {"information_schema", "performance_schema", "mysql", "sys"};
// A relative path whose last part is the server name given in MakeService; the two must change
// together.
constexpr const char* kCheckpoint = "transfer_progress_mariadb-primary.json";

class TransferEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = TestServer::Start("end-primary", 3440, Role::kPrimary).release();
    secondary_ = TestServer::Start("end-secondary", 3441, Role::kSecondary).release();
    // The process id keeps test programs running side by side out of each other's checkpoints.
    workDir_ = std::filesystem::temp_directory_path() / ("transfer-end-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
    std::filesystem::current_path(workDir_);
  }
  static void TearDownTestSuite() {
    // Leaves the directory before it is removed, so that the process does not stay in a deleted
    // one.
    std::filesystem::current_path("/");
    std::filesystem::remove_all(workDir_);
    delete primary_;
    delete secondary_;
  }

  void SetUp() override {
    // Both sides get the same empty tables, one with a primary key and one without, so the copy
    // has to page through both kinds.
    const char* ddl =
        "DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora; DROP DATABASE IF EXISTS other; "
        "CREATE DATABASE other; CREATE TABLE velmora.t (id INT PRIMARY KEY, v INT, f FLOAT); "
        "CREATE TABLE other.nokey (a INT, b INT)";
    primary_->Sql(ddl);
    secondary_->Sql(ddl);
    // The seq_1_to_N tables are MariaDB's sequence engine. At 1000 rows a chunk, 3500 rows make
    // four chunks and 2200 make three, the last one partly filled; seq / 3 gives floats that have
    // no exact form.
    primary_->Sql("INSERT INTO velmora.t SELECT seq, seq, seq / 3 FROM velmora.seq_1_to_3500; "
                  "INSERT INTO other.nokey SELECT seq, seq FROM velmora.seq_1_to_2200");
    // A checkpoint left by an earlier test would make the first start resume instead of copying.
    // Removing a file that is not there is no error.
    std::filesystem::remove(kCheckpoint);
    secondarySettings_ = secondary_->Settings("velmora");
    pool_ = std::make_unique<sql::PoolRef>(secondary_->OpenPool("velmora"));
    primaryPool_ = primary_->OpenPool();
  }

  std::unique_ptr<BinlogSyncService> MakeService() {
    BinlogConfig config{"127.0.0.1", primary_->port(), "root", primary_->password(), 100, "mariadb-primary"};
    return NewBinlogSyncService(primaryPool_, *pool_, config, ServiceContext{&signals_, secondarySettings_});
  }

  // Changes after the copy's snapshot, which only the stream brings.
  static void WriteAfterTheCopy() {
    primary_->Sql("INSERT INTO velmora.t VALUES (9001, 1, 0.1); UPDATE velmora.t SET v = -1 WHERE id = 5; "
                  "DELETE FROM velmora.t WHERE id = 6");
  }
  // All three changes: a count alone would also match the insert and the
  // undeleted row before the update arrives.
  static bool StreamedAfterTheCopy() {
    // Row 9001 and the updated row 5 count 1 each, and row 6 counts 10 while it exists. Before any
    // change the sum is 10, with all but the delete 12, and only with all three 2.
    return secondary_->Sql("SELECT SUM(id = 9001) + SUM(id = 5 AND v = -1) + 10 * SUM(id = 6) FROM velmora.t") ==
           "2\n";
  }
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  static void ExpectIdentical() {
    auto p = primary_->OpenPool(), s = secondary_->OpenPool();
    EXPECT_EQ(testsupport::TableDigest(*s, "velmora", "t"), testsupport::TableDigest(*p, "velmora", "t"));
    EXPECT_EQ(testsupport::TableDigest(*s, "other", "nokey"), testsupport::TableDigest(*p, "other", "nokey"));
    // A FLOAT is printed with about six digits, which would hide a small loss; as DOUBLE the
    // stored value shows in full.
    const char* exact = "SELECT id, v, CAST(f AS DOUBLE) FROM velmora.t ORDER BY id";
    EXPECT_EQ(secondary_->Sql(exact), primary_->Sql(exact));
  }
  // Gives nullopt for a missing file and for one that does not decode alike.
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
    auto run = std::async(std::launch::async, [&] { return service->StartWithResync(1000, kSystem); });
    ASSERT_TRUE(log.WaitFor("[mariadb-primary] Started streaming from ", 120s));
    // Starting anywhere else would skip changes or repeat ones the copy already holds.
    EXPECT_TRUE(log.Has("[mariadb-primary] Started streaming from " + streamFrom)) << streamFrom;
    EXPECT_TRUE(WaitUntil(StreamedAfterTheCopy, 60s));
    signals_.Deliver(SIGTERM);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(run.get());
    for (const auto& m : log.Messages()) {
      // npos means that the message does not begin with the tag; the tag further inside a message
      // is allowed.
      EXPECT_EQ(m.rfind("[ERROR]", 0), std::string::npos) << m;
      EXPECT_EQ(m.rfind("[FAILURE]", 0), std::string::npos) << m;
    }
  }

  static inline TestServer* primary_ = nullptr;
  static inline TestServer* secondary_ = nullptr;
  static inline std::filesystem::path workDir_;
  SignalHub signals_;
  sql::ConnectionSettings secondarySettings_;
  std::unique_ptr<sql::PoolRef> pool_;
  std::shared_ptr<sql::Pool> primaryPool_;
};

struct EndCase {
  const char* name;
  // The step that is not reached; the end steps before it have been carried out.
  TransferEndStep cutBefore;
};

class CutAtTheEnd : public TransferEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CutAtTheEnd, NextStartEndsIdenticalStreamingFromTheSnapshot) {
  const EndCase& c = GetParam();
  std::string snapshot;
  {
    CapturedLog log;
    auto service = MakeService();
    // The service asks this hook before each end step. An error ends the start there, an empty
    // Status lets it go on.
    service->beforeTransferEndStep = [&](TransferEndStep step) {
      return step == c.cutBefore ? platform::Status(platform::Error("cut here")) : platform::Status();
    };
    // Runs on the test's own thread, since the injected error ends it without a signal.
    auto st = service->StartWithResync(1000, kSystem);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->message(), "initial transfer failed: transfer failed: cut here");
    auto lines = log.StartingWith("[TRANSFER] Binlog position before transfer: ");
    ASSERT_EQ(lines.size(), 1u);
    // What remains after the prefix is the "file:position" text in the form the streaming line
    // uses.
    snapshot = lines[0].substr(std::string("[TRANSFER] Binlog position before transfer: ").size());
    auto p = Checkpoint();
    ASSERT_TRUE(p);
    // All rows are copied before the end steps begin, so the next start has nothing left to
    // insert, which is checked below.
    EXPECT_TRUE(p->Finished);
  }
  WriteAfterTheCopy();
  CapturedLog log;
  StartAgainAndStream(log, snapshot);
  EXPECT_TRUE(log.StartingWith("[TRANSFER] Inserted ").empty());
  // Only in this case was the position saved before the cut, so the next start just clears the
  // checkpoint away. In the other two it goes through the end steps again from the finished
  // checkpoint.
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

// A signal inside the copy ends it after the chunk under way, with the
// checkpoint saved and no streaming; the next start finishes the copy.
TEST_F(TransferEnd, SignalInsideTheCopyStopsAtTheChunkAndTheNextStartFinishes) {
  std::string snapshot;
  {
    CapturedLog log;
    log.OnMessage([&](const std::string& m) {
      // Sends the signal from within the log call for the first chunk of velmora.t, so the copy is
      // cut at the same place in every run.
      if (m == "[TRANSFER] Inserted 1000 rows into velmora.t") signals_.Deliver(SIGTERM);
    });
    auto service = MakeService();
    // A copy stopped by a signal is no error, unlike the injected one above.
    EXPECT_FALSE(service->StartWithResync(1000, kSystem));
    log.OnMessage(nullptr);
    EXPECT_TRUE(log.Has("[TRANSFER] Stopped at a chunk boundary; the next start resumes the copy"));
    EXPECT_TRUE(log.Has("[mariadb-primary] Shutting down..."));
    EXPECT_TRUE(log.StartingWith("[mariadb-primary] Started streaming").empty());
    EXPECT_EQ(secondary_->Sql("SELECT COUNT(*) FROM other.nokey"), "2200\n");  // listed first
    EXPECT_EQ(secondary_->Sql("SELECT COUNT(*) FROM velmora.t"), "1000\n");
    auto p = Checkpoint();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->Finished);
    // One past the last id copied: rows 1 to 1000 are there, and the next start goes on at 1001.
    EXPECT_EQ(p->TablesProcessed.at("velmora.t"), 1001);
    ASSERT_TRUE(p->FirstSnapshot);
    // Rows 5 and 6 were copied as of this snapshot and change afterwards, so streaming must start
    // here and not at a position taken by the second start. Row 9001 lies beyond 1001, so the
    // resumed copy can bring it as well as the stream; the tables must still end identical and the
    // log without errors.
    snapshot = fmt::format("{}:{}", p->FirstSnapshot->first, p->FirstSnapshot->second);
  }
  WriteAfterTheCopy();
  CapturedLog log;
  StartAgainAndStream(log, snapshot);
  EXPECT_TRUE(log.Has("[mariadb-primary] Initial transfer completed successfully"));
  EXPECT_FALSE(std::filesystem::exists(kCheckpoint));
  ExpectIdentical();
}

}  // namespace
}  // namespace binlog_sync
