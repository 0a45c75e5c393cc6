// The binary against servers on hosts apart (network namespaces of their own,
// each reached over a veth pair only) while the link to one of them is taken
// down and brought up again under a steady write load: nothing lost, nothing
// doubled, no success logged over a change not made, the service still up;
// also when the secondary's reply to a statement is lost with the link.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/digest.h"
#include "support/process.h"
#include "support/test_servers.h"
#include "support/veth_namespace.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Role;
using testsupport::ServiceProcess;
using testsupport::TestServer;
using testsupport::VethNamespace;

constexpr const char* kPassword = "links-Secret-4k";
constexpr const char* kPrimaryAddress = "10.201.1.2";
constexpr const char* kSecondaryAddress = "10.201.2.2";

class ApartServers : public testing::Environment {
 public:
  void SetUp() override {
    primaryNet = VethNamespace::Create("bsl-p", "10.201.1.1", kPrimaryAddress);
    secondaryNet = VethNamespace::Create("bsl-s", "10.201.2.1", kSecondaryAddress);
    primary = TestServer::Start("links-primary", 3306, Role::kPrimary,
                                {std::string("--bind-address=") + kPrimaryAddress}, primaryNet->Enter());
    secondary = TestServer::Start("links-secondary", 3307, Role::kSecondary,
                                  {std::string("--bind-address=") + kSecondaryAddress}, secondaryNet->Enter());
    const std::string account = "CREATE USER sync@'%' IDENTIFIED BY '" + std::string(kPassword) +
                                "'; GRANT ALL ON *.* TO sync@'%';";
    const std::string tables = "CREATE TABLE velmora.keyed (id INT PRIMARY KEY, v INT);"
                               "CREATE TABLE velmora.keyless (n INT, v INT);";
    primary->Sql("SET sql_log_bin = 0;" + account + tables);
    secondary->Sql(account + tables);
  }
  void TearDown() override {
    primary.reset();
    secondary.reset();
    primaryNet.reset();
    secondaryNet.reset();
  }
  std::unique_ptr<VethNamespace> primaryNet, secondaryNet;
  std::unique_ptr<TestServer> primary, secondary;
};

ApartServers* servers = static_cast<ApartServers*>(testing::AddGlobalTestEnvironment(new ApartServers));

std::shared_ptr<sql::Pool> SocketPool(const TestServer& server, const std::string& database = "") {
  auto pool = sql::Pool::Open(server.SocketSettings(database));
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  return pool.ok() ? pool.value() : nullptr;
}

// Small transactions on the primary over its socket (the application's own
// path, never the cut link) until stopped: an insert into each table, an
// update, now and then a delete from the keyless table.
class WriteLoad {
 public:
  explicit WriteLoad(int firstId)
      : pool_(SocketPool(*servers->primary, "velmora")),
        nextId_(firstId),
        thread_([this, firstId] { run(firstId); }) {}
  ~WriteLoad() { Stop(); }

  // Ends the load; the row changes it made, or nullopt after a failed write.
  std::optional<int64_t> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (failed_) return std::nullopt;
    return rows_.load();
  }
  int committed() const { return committed_; }
  int nextId() const { return nextId_; }

 private:
  void run(int id) {
    for (; !stop_; nextId_ = ++id) {
      auto session = pool_->Acquire();
      if (!session.ok()) return fail();
      const std::string i = std::to_string(id), n = std::to_string(id % 4);
      int64_t rows = 0;
      for (const std::string& statement :
           {std::string("BEGIN"), "INSERT INTO keyed VALUES (" + i + ", 0)",
            "INSERT INTO keyless VALUES (" + n + ", " + n + ")", "UPDATE keyed SET v = v + 1 WHERE id = " + i + " - 2",
            id % 3 == 0 ? "DELETE FROM keyless WHERE n = " + n + " LIMIT 1" : std::string("DO 0"),
            std::string("COMMIT")}) {
        auto done = session->Execute(statement);
        if (!done.ok()) return fail();
        rows += done.value();
      }
      rows_ += rows;
      ++committed_;
      std::this_thread::sleep_for(20ms);
    }
  }
  void fail() {
    failed_ = true;
    stop_ = true;
  }

  std::shared_ptr<sql::Pool> pool_;
  std::atomic<bool> stop_ = false, failed_ = false;
  std::atomic<int64_t> rows_ = 0;
  std::atomic<int> committed_ = 0, nextId_ = 0;
  std::thread thread_;
};

std::string PrimaryEnd() {
  std::string status = servers->primary->Sql("SHOW MASTER STATUS");
  std::smatch m;
  return std::regex_search(status, m, std::regex("^(\\S+)\t(\\d+)")) ? m[1].str() + ":" + m[2].str() : status;
}
std::string SavedPosition() {
  std::string row = servers->secondary->Sql(
      "SELECT CONCAT(log_file, ':', log_pos) FROM velmora.binlog_position WHERE id = 1");
  return row.empty() ? row : row.substr(0, row.size() - 1);
}
int SecondaryRows() {
  return std::stoi(servers->secondary->Sql("SELECT COUNT(*) FROM velmora.keyed"));
}

// The row changes the log says were applied: one per "[SUCCESS]" line (a
// row statement; a retry that finds its row applied may affect none), R per
// "[APPLIED] T transactions, R rows" (grouped).
int64_t RowsLoggedApplied(const std::vector<std::string>& messages) {
  const std::regex grouped("^\\[APPLIED\\] \\d+ transactions, (\\d+) rows");
  int64_t rows = 0;
  for (const std::string& m : messages) {
    std::smatch match;
    if (std::regex_search(m, match, grouped)) {
      rows += std::stoll(match[1].str());
    } else if (m.rfind("[SUCCESS]", 0) == 0) {
      ++rows;
    }
  }
  return rows;
}

bool HasLineStarting(const std::vector<std::string>& messages, const std::string& start) {
  for (const auto& m : messages) {
    if (m.rfind(start, 0) == 0) return true;
  }
  return false;
}

// What becomes of a statement of the service's that the secondary holds (a
// table locked there) when its link goes down.
enum class Held {
  kNo,
  // The lock ends meanwhile and the server gives up resending its reply
  // (as it does after a long outage; here it is told to give up early):
  // nothing tells the service that its session is gone.
  kReplyLost,
};

// Makes the TCP of a namespace give up resending soon; set back when it ends.
class ShortRetransmission {
 public:
  explicit ShortRetransmission(const VethNamespace& net) : net_(net) { set(2); }
  ~ShortRetransmission() { set(15); }

 private:
  void set(int retries) {
    ASSERT_EQ(testsupport::Shell(net_.Enter() + "sh -c 'echo " + std::to_string(retries) +
                                 " > /proc/sys/net/ipv4/tcp_retries2'"),
              0);
  }
  const VethNamespace& net_;
};

// The id of the service's session that waits on a lock on the secondary.
std::string WaitingSession() {
  std::string id = servers->secondary->Sql(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'sync' AND STATE = 'Waiting for table metadata "
      "lock'");
  return id.empty() ? id : id.substr(0, id.find('\n'));
}

class LostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    workDir_ = std::filesystem::temp_directory_path() / ("binlog-sync-links-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
  }
  void TearDown() override { std::filesystem::remove_all(workDir_); }

  std::unique_ptr<ServiceProcess> Launch(const std::string& applyMode) {
    return std::make_unique<ServiceProcess>(
        BINLOG_SYNC_BINARY, workDir_.string(),
        std::map<std::string, std::optional<std::string>>{{"BINLOG_SYNC_PRIMARY_PASSWORD", kPassword},
                                                          {"BINLOG_SYNC_PRIMARY_HOST", kPrimaryAddress},
                                                          {"BINLOG_SYNC_PRIMARY_USER", "sync"},
                                                          {"BINLOG_SYNC_SECONDARY_PASSWORD", kPassword},
                                                          {"BINLOG_SYNC_SECONDARY_HOST", kSecondaryAddress},
                                                          {"BINLOG_SYNC_SECONDARY_USER", "sync"},
                                                          {"BINLOG_SYNC_APPLY", applyMode}});
  }

  std::filesystem::path workDir_;
};

TEST_F(LostLink, StreamingGoesOnAfterTheLinkComesBack) {
  struct Case {
    const char* applyMode;
    bool primaryLink;  // else the secondary's
    std::chrono::seconds outage;
    std::vector<std::string> lines;  // log lines that must start so
    Held held = Held::kNo;
  };
  const std::string reader = std::string("binlog connection to ") + kPrimaryAddress + ":3306 lost at ";
  const std::string reconnected = std::string("binlog reconnected to ") + kPrimaryAddress + ":3306 at ";
  const Case cases[] = {
      {"row", true, 4s, {}},
      {"row", false, 4s, {}},
      {"transaction", true, 4s, {}},
      {"transaction", false, 4s, {}},
      // Past the binlog reader's 15 s of silence: the link counts as lost.
      {"row", true, 17s, {reader, reconnected}},
      {"row", false, 5s, {}, Held::kReplyLost},
      {"transaction", false, 5s, {}, Held::kReplyLost},
  };
  int firstId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.applyMode) + (c.primaryLink ? " primary" : " secondary") + " link down " +
                 std::to_string(c.outage.count()) + " s" + (c.held == Held::kReplyLost ? ", reply lost" : ""));
    auto proc = Launch(c.applyMode);
    ASSERT_TRUE(proc->WaitForLine("Started streaming from", 60s));
    auto load = std::make_unique<WriteLoad>(firstId);
    const int before = SecondaryRows();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return SecondaryRows() >= before + 5; }));

    std::shared_ptr<sql::Pool> lockPool;
    std::optional<sql::Session> lock;
    std::string waiting;
    if (c.held != Held::kNo) {
      lockPool = SocketPool(*servers->secondary);
      lock.emplace(std::move(lockPool->Acquire().value()));
      ASSERT_TRUE(lock->Execute("LOCK TABLES velmora.keyed WRITE").ok());
      ASSERT_TRUE(testsupport::WaitUntil([&] { return !(waiting = WaitingSession()).empty(); }));
      // Once the server has acknowledged the statement, only its reply is
      // owed: the service has nothing left to resend that could meet a reset.
      ASSERT_TRUE(testsupport::WaitUntil([] {
        return testsupport::Shell(std::string("ss -tnH dst ") + kSecondaryAddress + " | awk '$3 != 0' | grep -q .") != 0;
      }));
    }
    std::optional<ShortRetransmission> shortRetransmission;
    if (c.held == Held::kReplyLost) shortRetransmission.emplace(*servers->secondaryNet);
    VethNamespace& link = c.primaryLink ? *servers->primaryNet : *servers->secondaryNet;
    link.SetLink(false);
    if (c.held == Held::kReplyLost) {
      ASSERT_TRUE(lock->Execute("UNLOCK TABLES").ok());
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        return servers->secondary->Sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + waiting) ==
               "0\n";
      }));
    }
    std::this_thread::sleep_for(c.outage);  // the outage itself, not a wait on state
    const bool behind = SavedPosition() != PrimaryEnd();
    const int writtenByUp = load->committed();
    link.SetLink(true);

    // The writes of the outage arrive while the load goes on.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return SecondaryRows() >= before + writtenByUp; }, 40s));
    const std::optional<int64_t> written = load->Stop();
    ASSERT_TRUE(written.has_value()) << "a write on the primary failed";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return SavedPosition() == PrimaryEnd(); }, 30s));
    EXPECT_TRUE(behind) << "the outage did not hold the stream up";
    EXPECT_TRUE(proc->running());
    proc->Signal(SIGTERM);
    ASSERT_EQ(proc->WaitExit(15s), std::optional<int>(0));

    for (const char* table : {"keyed", "keyless"}) {
      EXPECT_EQ(testsupport::TableDigest(*SocketPool(*servers->secondary), "velmora", table),
                testsupport::TableDigest(*SocketPool(*servers->primary), "velmora", table))
          << table;
    }
    const auto messages = proc->Messages();
    EXPECT_EQ(RowsLoggedApplied(messages), *written);
    for (const std::string& line : c.lines) EXPECT_TRUE(HasLineStarting(messages, line)) << line;
    for (const std::string& m : messages) EXPECT_NE(m.rfind("[ERROR]", 0), 0u) << m;
    firstId = load->nextId();
    if (HasFailure()) {
      for (const std::string& m : messages) std::cerr << m << "\n";
    }
  }
}

}  // namespace
