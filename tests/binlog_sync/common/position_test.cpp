/*
 * Checks how the stream position is created, saved, loaded and reset in a table on a real
 * secondary. One server serves the whole suite, and each test starts without the position table
 * and with a new pool and store. The tests drive the store's methods and then look at three
 * things: the returned status, the row as the server shows it, and the exact log lines. A status
 * converts to true when it holds an error, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "binlog_sync/common/position.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binlog_sync/common/logging.h"
#include "support/captured_log.h"
#include "support/test_servers.h"

namespace binlog_sync {
namespace {

using testing_support::CapturedLog;
using testing_support::Messages;


class PositionStore : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Released into a plain static pointer, so TearDownTestSuite decides when the server is
    // deleted, not the end of the process.
    server_ = testsupport::TestServer::Start("builder-position", 3351, testsupport::Role::kSecondary).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The table is dropped and not just emptied, since several tests depend on InitTable having
    // something to create or on the table being absent.
    server_->Sql("DROP TABLE IF EXISTS velmora.binlog_position");
    ref_ = std::make_unique<sql::PoolRef>(server_->OpenPool("velmora"));
    store_ = std::make_unique<PositionManager>(*ref_);
  }
  void TearDown() override {
    // The store was built on *ref_, so it goes first. The pool is asked for through the reference
    // because a test may have replaced the one opened in SetUp.
    store_.reset();
    if (auto pool = ref_->Get()) pool->Close();
  }

  // Puts a row into the table by hand (the store never writes such rows).
  static void PutRow(const std::string& file, const std::string& pos) {
    // Both arguments are pasted in as SQL, so a string must bring its own quotes, and NULL or a
    // number out of range can be passed as well.
    server_->Sql("REPLACE INTO velmora.binlog_position (id, log_file, log_pos) VALUES (1, " + file + ", " + pos + ")");
  }
  static std::string Stored() { return server_->Sql("SELECT log_file, log_pos FROM velmora.binlog_position"); }

  static inline testsupport::TestServer* server_ = nullptr;
  std::unique_ptr<sql::PoolRef> ref_;
  std::unique_ptr<PositionManager> store_;
  CapturedLog log_;
};

// A table without a row is the normal first start: Load succeeds with an empty file name and
// offset 0, and logs nothing.
TEST_F(PositionStore, FirstStartCreatesTableAndLoadsEmptyQuietly) {
  ASSERT_FALSE(store_->InitTable());
  EXPECT_EQ(server_->Sql("SELECT COUNT(*) FROM information_schema.TABLES "
                         "WHERE TABLE_SCHEMA = 'velmora' AND TABLE_NAME = 'binlog_position'"),
            "1\n");
  auto pos = store_->Load();
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  EXPECT_EQ(pos->file, "");
  EXPECT_EQ(pos->offset, 0u);
  EXPECT_EQ(log_.Messages(), Messages{});

  // An existing table is left as it is.
  PutRow("'mariadb-bin.000002'", "77");
  ASSERT_FALSE(store_->InitTable());
  EXPECT_EQ(Stored(), "mariadb-bin.000002\t77\n");
}

// The table is made by hand without the column for the GTID state. Load must already work on it,
// and InitTable must add the column and keep the row.
TEST_F(PositionStore, AnOlderTableGetsTheGtidColumnAndTheStateRoundTrips) {
  server_->Sql(
      "CREATE TABLE velmora.binlog_position (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP)");
  PutRow("'mariadb-bin.000002'", "77");
  struct Step {
    const char* name;
    std::function<platform::Status()> run;
    std::string file;
    uint32_t offset;
    std::string gtid;
  };
  // The steps build on each other and must stay in this order: each one starts from the row the
  // one before it left.
  const Step steps[] = {
      {"read before the upgrade", [] { return platform::Ok(); }, "mariadb-bin.000002", 77, ""},
      {"upgraded in place", [&] { return store_->InitTable(); }, "mariadb-bin.000002", 77, ""},
      {"saved with a state", [&] { return store_->Save("mariadb-bin.000002", 900, "0-1-5,2-1-7"); },
       "mariadb-bin.000002", 900, "0-1-5,2-1-7"},
      // A state left from the earlier position would send a resume by GTID elsewhere.
      {"a save without a state clears it", [&] { return store_->Save("mariadb-bin.000003", 4); }, "mariadb-bin.000003",
       4, ""},
      {"saved inside a transaction",
       [&] {
         // SaveOn writes through the caller's session, so the position belongs to the same
         // transaction as the other work on it and is committed with it. The session ends with the
         // lambda, before Load reads the result.
         auto session = ref_->Get()->Acquire();
         if (!session.ok()) return platform::Status(session.error());
         if (auto err = session->Execute("START TRANSACTION").status()) return err;
         if (auto err = store_->SaveOn(*session, {"mariadb-bin.000003", 120, "0-1-6,2-1-7"})) return err;
         return session->Execute("COMMIT").status();
       },
       "mariadb-bin.000003", 120, "0-1-6,2-1-7"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_FALSE(step.run());
    auto pos = store_->Load();
    ASSERT_TRUE(pos.ok()) << pos.error().message();
    EXPECT_EQ(pos->file, step.file);
    EXPECT_EQ(pos->offset, step.offset);
    EXPECT_EQ(pos->gtid, step.gtid);
  }
  EXPECT_EQ(Stored(), "mariadb-bin.000003\t120\n");
}

TEST_F(PositionStore, ReplayEndIsKeptUntilCleared) {
  // SetUp drops just the position table, so this one has to be removed here to start from nothing.
  server_->Sql("DROP TABLE IF EXISTS velmora.binlog_replay_end");
  // Neither a missing table nor a missing row is an error: nothing is kept.
  auto none = store_->LoadReplayEnd();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(none->file, "");
  EXPECT_FALSE(store_->ClearReplayEnd());

  // No InitTable comes before this, so the save itself has to make the table.
  ASSERT_FALSE(store_->SaveReplayEnd("mariadb-bin.000003", 4096));
  // The second save replaces the first. 4294967295 is the largest 32-bit offset and would come
  // back changed if it passed through a signed 32-bit type.
  ASSERT_FALSE(store_->SaveReplayEnd("mariadb-bin.000004", 4294967295u));
  auto kept = store_->LoadReplayEnd();
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->file, "mariadb-bin.000004");
  EXPECT_EQ(kept->offset, 4294967295u);

  ASSERT_FALSE(store_->ClearReplayEnd());
  auto cleared = store_->LoadReplayEnd();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared->file, "");
}

// The logged row count is the server's own: 1 for a new row, 0 when the values are unchanged, and
// 2 when an existing row is changed, as MariaDB counts an insert that turns into an update.
TEST_F(PositionStore, SaveReportsServerCountsAndLoadReadsBack) {
  ASSERT_FALSE(store_->InitTable());
  ASSERT_FALSE(store_->Save("mariadb-bin.000001", 4));
  // A past time, so that an unchanged updated_at is told apart from a fresh one.
  server_->Sql("UPDATE velmora.binlog_position SET updated_at = '2001-02-03 04:05:06'");
  ASSERT_FALSE(store_->Save("mariadb-bin.000001", 4));
  // The same position was saved again and the old time is still there, so the server did not touch
  // the row.
  EXPECT_EQ(server_->Sql("SELECT updated_at FROM velmora.binlog_position"), "2001-02-03 04:05:06\n");
  // A changed offset updates the row, and with it the time.
  ASSERT_FALSE(store_->Save("mariadb-bin.000001", 4294967295u));
  EXPECT_NE(server_->Sql("SELECT updated_at FROM velmora.binlog_position"), "2001-02-03 04:05:06\n");

  auto pos = store_->Load();
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  EXPECT_EQ(pos->file, "mariadb-bin.000001");
  EXPECT_EQ(pos->offset, 4294967295u);
  EXPECT_EQ(log_.Messages(), (Messages{
                                 "[INFO] Saved position: mariadb-bin.000001:4 (rows: 1)",
                                 "[INFO] Saved position: mariadb-bin.000001:4 (rows: 0)",
                                 "[INFO] Saved position: mariadb-bin.000001:4294967295 (rows: 2)",
                                 "[INFO] Loaded position: mariadb-bin.000001:4294967295",
                             }));
  EXPECT_EQ(Stored(), "mariadb-bin.000001\t4294967295\n");
  EXPECT_EQ(server_->Sql("SELECT COUNT(*) FROM velmora.binlog_position"), "1\n");
}

// A stored row with an empty name is told apart from no row at all. Both load as an empty
// position, but this one is logged.
TEST_F(PositionStore, EmptyFileNameRowIsLoadedAndLogged) {
  ASSERT_FALSE(store_->InitTable());
  PutRow("''", "0");
  auto pos = store_->Load();
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  EXPECT_EQ(pos->file, "");
  EXPECT_EQ(pos->offset, 0u);
  EXPECT_EQ(log_.Messages(), Messages{"[INFO] Loaded position: :0"});
}

// Saving an empty name succeeds without doing anything. The stored row survives, even when an
// offset comes with the empty name, and no line is logged.
TEST_F(PositionStore, EmptyFileNameIsNeverSaved) {
  ASSERT_FALSE(store_->InitTable());
  EXPECT_FALSE(store_->Save("", 0));
  EXPECT_EQ(Stored(), "");
  ASSERT_FALSE(store_->Save("mariadb-bin.000003", 120));
  log_.Clear();
  EXPECT_FALSE(store_->Save("", 0));
  EXPECT_FALSE(store_->Save("", 500));
  EXPECT_EQ(Stored(), "mariadb-bin.000003\t120\n");
  EXPECT_EQ(log_.Messages(), Messages{});
}

TEST_F(PositionStore, ResetThenLoadIsEmpty) {
  ASSERT_FALSE(store_->InitTable());
  // Deleting nothing is not an error.
  EXPECT_FALSE(store_->Reset());  // no row yet
  ASSERT_FALSE(store_->Save("mariadb-bin.000001", 256));
  ASSERT_FALSE(store_->Reset());
  EXPECT_EQ(Stored(), "");
  log_.Clear();
  auto pos = store_->Load();
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  EXPECT_EQ(pos->file, "");
  EXPECT_EQ(pos->offset, 0u);
  EXPECT_EQ(log_.Messages(), Messages{});
}

TEST_F(PositionStore, UnreadableRowsFailToLoad) {
  ASSERT_FALSE(store_->InitTable());
  // A NULL in either column, an offset below zero, and 4294967296, one more than 32 bits can hold.
  const std::pair<const char*, const char*> rows[] = {
      {"NULL", "4"},
      {"'mariadb-bin.000001'", "NULL"},
      {"'mariadb-bin.000001'", "-1"},
      {"'mariadb-bin.000001'", "4294967296"},
  };
  for (const auto& [file, pos] : rows) {
    SCOPED_TRACE(std::string(file) + ", " + pos);
    PutRow(file, pos);
    auto got = store_->Load();
    ASSERT_FALSE(got.ok());
    // The error must not count as "no row", or a damaged position would be taken for a first
    // start.
    EXPECT_FALSE(got.error().IsNoRows());
    EXPECT_NE(got.error().message().find("convert"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(log_.Messages(), Messages{});
}

TEST_F(PositionStore, ServerErrorsAreReturnedAndLogged) {
  // No table: Load and Save fail with the server's error; Save also logs it.
  auto loaded = store_->Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find("binlog_position"), std::string::npos) << loaded.error().message();
  auto saveErr = store_->Save("mariadb-bin.000001", 4);
  ASSERT_TRUE(saveErr);
  EXPECT_NE(saveErr->message().find("binlog_position"), std::string::npos) << saveErr->message();
  EXPECT_TRUE(store_->Reset().has_value());

  // A secondary whose default database is missing: the CREATE fails.
  auto settings = server_->Settings("no_such_schema");
  // Opening succeeds although the schema does not exist; the error appears when InitTable first
  // uses the pool.
  auto missing = sql::Pool::Open(settings);
  ASSERT_TRUE(missing.ok());
  // Replace hands back the pool that was current until now, and the test closes it.
  ref_->Replace(missing.value())->Close();
  auto initErr = store_->InitTable();
  ASSERT_TRUE(initErr);

  auto lines = log_.Lines();
  // Four calls failed but two lines were written: Load and Reset return their errors without
  // logging them.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].msg, "[ERROR] Failed to save position: " + saveErr->message());
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_EQ(lines[1].msg, "[ERROR] Failed to create binlog_position table: " + initErr->message());
}

// The store keeps the reference and not a pool, so it asks for the current pool on each call. Had
// it kept the first one, this save would run on a closed pool.
TEST_F(PositionStore, SaveUsesThePoolCurrentAtTheCall) {
  ASSERT_FALSE(store_->InitTable());
  ASSERT_FALSE(store_->Save("mariadb-bin.000001", 4));
  // The applier reconnects: a new pool becomes current and the old one closes.
  ref_->Replace(server_->OpenPool("velmora"))->Close();
  ASSERT_FALSE(store_->Save("mariadb-bin.000001", 800));
  auto pos = store_->Load();
  ASSERT_TRUE(pos.ok()) << pos.error().message();
  EXPECT_EQ(pos->offset, 800u);
  // Index 1 is the save after the switch. Its count of 2 shows that it changed the row written
  // through the old pool.
  EXPECT_EQ(log_.Messages().at(1), "[INFO] Saved position: mariadb-bin.000001:800 (rows: 2)");
}

}  // namespace
}  // namespace binlog_sync
