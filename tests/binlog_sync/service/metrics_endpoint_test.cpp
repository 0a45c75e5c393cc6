// The binary with its metrics endpoint on, against servers of this program:
// the health endpoint's states, a live scrape and the shipped rules checked
// by promtool, a real Prometheus seeing lag rise and fall, and hostile
// clients that leave the service applying.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/streaming_service.h"
#include "support/test_servers.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Role;
using testsupport::ServiceProcess;
using testsupport::TestServer;
using testsupport::WaitUntil;

// Starts a primary and a secondary of its own, runs the service binary between them with its HTTP
// endpoint on, and reads that endpoint while replication is healthy, held up or broken. Reset
// prepares both servers, Launch starts the process and StopService ends it; Reset must come while
// no service runs, since it drops the schema the service works on. Writer adds rows on the primary
// and SecondaryLock keeps them from being applied, so the two together make lag grow. The servers
// last for the whole run, so each test has to undo what it does to them.
constexpr uint16_t kPrimaryPort = 3346;
constexpr uint16_t kSecondaryPort = 3347;
// Goes into the service's environment, the Prometheus target and the tests' own requests, so all
// three stay in step.
constexpr int kMetricsPort = 9561;
constexpr int kPrometheusPort = 9590;

class Servers : public testing::Environment {
 public:
  void SetUp() override {
    primary = TestServer::Start("metrics-primary", kPrimaryPort, Role::kPrimary);
    secondary = TestServer::Start("metrics-secondary", kSecondaryPort, Role::kSecondary);
  }
  void TearDown() override {
    primary.reset();
    secondary.reset();
  }
  std::unique_ptr<TestServer> primary, secondary;
};

// Registered while statics are initialised, before the tests run. GoogleTest owns and deletes the
// object; both server pointers are null until its SetUp has run.
Servers* servers = static_cast<Servers*>(testing::AddGlobalTestEnvironment(new Servers));

const char* kTable = "CREATE TABLE velmora.t (id INT PRIMARY KEY, v INT)";

// Inserts into velmora.t on the primary every few milliseconds until stopped.
class Writer {
 public:
  // The thread starts in the constructor body, not in the initialiser list, so stop_ and failed_
  // are already set when the loop first reads them.
  explicit Writer(int firstId) : pool_(servers->primary->OpenPool("velmora")), id_(firstId) {
    thread_ = std::thread([this] {
      while (!stop_) {
        // A failed insert is only noted and the loop goes on. The id moves on either way, so one
        // failure does not lead to duplicate keys later.
        if (!pool_->Execute("INSERT INTO t VALUES (?, 0)", {int64_t{id_}}).ok()) failed_ = true;
        ++id_;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // Destroying a thread that is still joinable ends the program, so a test left early by an ASSERT
  // depends on this call.
  ~Writer() { Stop(); }
  // Can be called again, as the destructor does after an explicit call. Once it returns no insert
  // is under way, so row counts on the primary hold still and failed() is final.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  std::shared_ptr<sql::Pool> pool_;
  std::atomic<int> id_;
  std::atomic<bool> stop_ = false, failed_ = false;
  std::thread thread_;
};

// LOCK TABLES ... WRITE held on the secondary's velmora.t: the service's
// writes to it wait.
class SecondaryLock {
 public:
  SecondaryLock() : pool_(servers->secondary->OpenPool("velmora")) {
    auto session = pool_->Acquire();
    EXPECT_TRUE(session.ok());
    // A table lock belongs to the session that took it, so that session is kept for as long as the
    // lock is wanted and is the one that unlocks.
    session_.emplace(std::move(session).value());
    EXPECT_TRUE(session_->Execute("LOCK TABLES t WRITE").ok());
  }
  ~SecondaryLock() { Release(); }
  // Does nothing the second time, because the session is gone after the first; the destructor
  // relies on that.
  void Release() {
    if (!session_) return;
    EXPECT_TRUE(session_->Execute("UNLOCK TABLES").ok());
    session_.reset();
  }

 private:
  std::shared_ptr<sql::Pool> pool_;
  std::optional<sql::Session> session_;
};

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// A refused or timed-out request gives status 0 and does not throw, so polling callers simply try
// again.
Reply Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto res = client.Get(path.c_str());
  if (!res) return {};
  return {res->status, res->body};
}

int64_t Count(const TestServer& server) {
  // Asks the server directly, not the service; stoll stops at the line end after the number.
  return std::stoll(server.Sql("SELECT COUNT(*) FROM velmora.t"));
}

class MetricsEndpoint : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    // The process has to end before its working directory is removed.
    StopService();
    std::filesystem::remove_all(workDir_);
  }

  // The same empty table on both sides, the position at the primary's end.
  void Reset() {
    workDir_ = std::filesystem::temp_directory_path() / ("binlog-sync-metrics-" + std::to_string(getpid()));
    std::filesystem::create_directories(workDir_);
    for (TestServer* s : {servers->primary.get(), servers->secondary.get()}) {
      // Dropping velmora on the secondary also drops the saved position kept in it.
      s->Sql(std::string("DROP DATABASE IF EXISTS velmora; CREATE DATABASE velmora; ") + kTable);
    }
    // Comes after the tables are made: the primary's own DROP and CREATE then lie before the saved
    // position and are not streamed.
    testsupport::SavePositionAtPrimaryEnd(*servers->primary, *servers->secondary);
  }
  void StopService() {
    // Lets TearDown call this after a test that has already stopped the service.
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    EXPECT_TRUE(proc_->WaitExit(20s).has_value());
    proc_.reset();
  }

  void Launch(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"BINLOG_SYNC_PRIMARY_PASSWORD", servers->primary->password()},
        {"BINLOG_SYNC_SECONDARY_PASSWORD", servers->secondary->password()},
        {"BINLOG_SYNC_PRIMARY_PORT", std::to_string(kPrimaryPort)},
        {"BINLOG_SYNC_SECONDARY_PORT", std::to_string(kSecondaryPort)},
        {"BINLOG_SYNC_METRICS_ADDR", "127.0.0.1:" + std::to_string(kMetricsPort)}};
    // Entries in extra replace the defaults of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    proc_ = std::make_unique<ServiceProcess>(BINLOG_SYNC_BINARY, workDir_.string(), env);
    // Waits for the endpoint only. Streaming or a copy may not have begun, so callers poll for the
    // state they need.
    ASSERT_TRUE(proc_->WaitForLine("Metrics on http://", 20s));
  }

  // Waits for /healthz to answer `status` with a reason containing `reason`.
  bool WaitForHealth(int status, const std::string& reason, std::chrono::milliseconds limit = 30s) {
    // Lives outside the lambda so that a failure can show the last reply seen.
    Reply last;
    const bool seen = WaitUntil(
        [&] {
          last = Get(kMetricsPort, "/healthz");
          // Status and reason must come in the same reply; two different states cannot add up to a
          // match.
          return last.status == status && last.body.find(reason) != std::string::npos;
        },
        limit, 100ms);
    // Records the failure itself, so callers may ignore the result.
    if (!seen) ADD_FAILURE() << "last /healthz: " << last.status << " " << last.body;
    return seen;
  }

  // The value of one series in a scrape; nullopt when absent.
  static std::optional<double> Sample(const std::string& scrape, const std::string& series) {
    // The newline before and the space after make this match a whole series at the start of a
    // line, not a comment line or a longer name. For binlog_sync_healthy, 19 characters, the value
    // starts 21 past the match.
    const size_t at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(scrape.substr(at + series.size() + 2));
  }

  std::filesystem::path workDir_;
  std::unique_ptr<ServiceProcess> proc_;
};

TEST_F(MetricsEndpoint, HealthAnswersEachState) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::function<void()> before;  // before the start
    std::function<void()> act;     // once started
    int status;
    std::string reason;
    std::function<void()> undo;
  };
  // Declared outside the table because one lambda of a case takes the lock or starts the writer
  // and another one ends it.
  std::unique_ptr<SecondaryLock> lock;
  std::unique_ptr<Writer> writer;
  // Without a saved position the service makes an initial copy. The rows are written with binary
  // logging off, so they can reach the secondary only by that copy.
  auto needCopy = [] {
    servers->secondary->Sql("DELETE FROM velmora.binlog_position");
    servers->primary->Sql("SET sql_log_bin = 0; INSERT INTO velmora.t VALUES (1, 1), (2, 2)");
  };
  // In the copying case the lock is taken before the start, so the copy stays blocked on the table
  // long enough to be seen. In the failing one, a table that exists on the primary alone leaves
  // the copy nowhere to put its row.
  const Case cases[] = {
      {"streaming", {}, [] {}, [] {}, 200, "streaming", [] {}},
      {"copying", {}, [&] { needCopy(); lock = std::make_unique<SecondaryLock>(); }, [] {}, 200, "copying",
       [&] { lock.reset(); }},
      {"copy failed", {}, [&] {
         needCopy();
         servers->primary->Sql("SET sql_log_bin = 0; CREATE TABLE velmora.only_here (id INT PRIMARY KEY);"
                               "INSERT INTO velmora.only_here VALUES (1)");
       },
       [] {}, 503, "the initial copy failed", [] {}},
      {"a table skipped", {},
       [] {
         // Every row of it breaks the secondary's check.
         servers->primary->Sql("SET sql_log_bin = 0; CREATE TABLE velmora.lost (id INT)");
         // The primary's half was created with logging off, so this definition is not met by a
         // streamed CREATE.
         servers->secondary->Sql("CREATE TABLE velmora.lost (id INT CHECK (id < 0))");
       },
       [] {
         // The ids 0 to 4 are all not below 0, so each insert is refused; separate statements make
         // them separate transactions and so repeated failures.
         for (int i = 0; i < 5; ++i) servers->primary->Sql("INSERT INTO velmora.lost VALUES (" + std::to_string(i) + ")");
       },
       503, "table velmora.lost is skipped after repeated failures", [] {}},
      {"secondary away", {}, [] {}, [] { servers->secondary->Stop(); }, 503, "the secondary does not answer",
       [] { servers->secondary->Restart(); }},
      {"lag bound crossed", {{"BINLOG_SYNC_MAX_LAG_S", "1"}}, [] {},
       [&] {
         // Locked before the first insert, so none of the writer's rows can be applied and the lag
         // passes 1 s.
         lock = std::make_unique<SecondaryLock>();
         writer = std::make_unique<Writer>(1000);
       },
       503, "is above the bound of 1 s",
       [&] {
         writer.reset();
         lock.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.before();
    Launch(c.env);
    c.act();
    WaitForHealth(c.status, c.reason);
    const std::string scrape = Get(kMetricsPort, "/metrics").body;
    // The gauge has to agree with the health status: 1 for 200, 0 for 503. It comes from a
    // separate request, so the state must last until undo; an absent series is nullopt and fails.
    EXPECT_EQ(Sample(scrape, "binlog_sync_healthy"), c.status == 200 ? 1 : 0);
    // Runs before the stop, so the service is not left waiting on the lock when the signal comes,
    // and a stopped secondary is up again for the next Reset.
    c.undo();
    StopService();
  }
}

TEST_F(MetricsEndpoint, PromtoolPassesAndPrometheusSeesLagRiseAndFall) {
  Launch();
  {
    // The block ends this writer before the scrape, so the lag can fall back to 0 while the
    // counters already hold values.
    Writer warmUp(1);
    ASSERT_TRUE(WaitUntil([] { return Count(*servers->secondary) > 20; }));
  }
  const std::filesystem::path scrapeFile = workDir_ / "scrape.txt";
  std::ofstream(scrapeFile) << Get(kMetricsPort, "/metrics").body;
  EXPECT_EQ(testsupport::Shell("promtool check metrics < " + scrapeFile.string()), 0);
  const std::string rules = testsupport::SourceDir() + "/deploy/prometheus/binlog-sync-rules.yml";
  EXPECT_EQ(testsupport::Shell("promtool check rules " + rules + " >/dev/null"), 0);

  const std::filesystem::path config = workDir_ / "prometheus.yml";
  // Prometheus scrapes once a minute by default; one second lets it follow a lag that lasts only a
  // few.
  std::ofstream(config) << "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                        << "rule_files: ['" << rules << "']\n"
                        << "scrape_configs:\n  - job_name: binlog-sync\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << kMetricsPort << "']\n";
  ServiceProcess prometheus("/usr/bin/prometheus", workDir_.string(), {},
                            {"--config.file=" + config.string(), "--storage.tsdb.path=" + (workDir_ / "tsdb").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)});
  // Gives nullopt while Prometheus is not answering or has no sample. Its API returns a value as a
  // pair of time and text, hence index 1 and the conversion from a string.
  auto lag = [] () -> std::optional<double> {
    Reply r = Get(kPrometheusPort, "/api/v1/query?query=binlog_sync_lag_seconds");
    if (r.status != 200) return std::nullopt;
    auto result = nlohmann::json::parse(r.body, nullptr, false)["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  };
  // An empty optional is not equal to 0.0, so this waits for a real sample and not just for the
  // absence of lag.
  ASSERT_TRUE(WaitUntil([&] { return lag() == 0.0; }, 30s, 250ms)) << "Prometheus never scraped the service";
  // Every query of the shipped dashboard is one Prometheus takes.
  std::ifstream dashboardFile(testsupport::SourceDir() + "/deploy/grafana/binlog-sync-dashboard.json");
  const auto dashboard = nlohmann::json::parse(dashboardFile, nullptr, false);
  ASSERT_TRUE(dashboard.is_object());
  int queries = 0;
  for (const auto& panel : dashboard["panels"]) {
    for (const auto& target : panel["targets"]) {
      const std::string expr = target["expr"].get<std::string>();
      // The expressions can hold characters such as braces and quotes, which a query string cannot
      // carry as they are.
      Reply r = Get(kPrometheusPort, "/api/v1/query?query=" + httplib::detail::encode_query_param(expr));
      EXPECT_EQ(r.status, 200) << expr << ": " << r.body;
      ++queries;
    }
  }
  // Keeps the loops from passing on a dashboard in which they found little or nothing to run.
  EXPECT_GE(queries, 10);

  auto lock = std::make_unique<SecondaryLock>();
  // Starts at 1000 to stay clear of the ids of the warm-up, which began at 1 and ended soon after
  // the secondary had more than 20 rows.
  Writer writer(1000);
  EXPECT_TRUE(WaitUntil([&] { return lag().value_or(0) >= 3; }, 30s, 250ms)) << "lag seen: " << lag().value_or(-1);
  // Released while inserts still arrive, so the service has to catch up with a moving end; the
  // writer stops only after that.
  lock.reset();
  writer.Stop();
  EXPECT_FALSE(writer.failed());
  EXPECT_TRUE(WaitUntil([&] { return lag() == 0.0; }, 30s, 250ms)) << "lag seen: " << lag().value_or(-1);
  // A lag of 0 is backed by the data: both sides must hold the same number of rows.
  EXPECT_TRUE(WaitUntil([] { return Count(*servers->primary) == Count(*servers->secondary); }));
}

// Rows by table and kind, the transactions and the saved position as the
// secondary has them; a dropped table's series go with it, a namesake's stay.
TEST_F(MetricsEndpoint, SeriesFollowTheTables) {
  for (TestServer* s : {servers->primary.get(), servers->secondary.get()}) {
    // The quote in the table name tests label escaping. Logging is off, so the primary does not
    // stream these statements and the count of statement events stays at 0 until the DROP below.
    s->Sql("SET sql_log_bin = 0; CREATE TABLE velmora.`we\"ird` (id INT PRIMARY KEY, v INT);"
           "CREATE DATABASE IF NOT EXISTS other; CREATE TABLE IF NOT EXISTS other.t (id INT PRIMARY KEY)");
  }
  Launch({{"BINLOG_SYNC_SCHEMAS", "velmora,other"}});
  // Five statements, each its own transaction, as checked below. The insert into velmora.t is
  // last, so once its series shows 1 the earlier four have been applied too.
  servers->primary->Sql(
      "INSERT INTO velmora.`we\"ird` VALUES (1, 0), (2, 0), (3, 0);"
      "UPDATE velmora.`we\"ird` SET v = 1 WHERE id = 1; DELETE FROM velmora.`we\"ird` WHERE id = 2;"
      "INSERT INTO other.t VALUES (1); INSERT INTO velmora.t VALUES (1, 1)");
  std::string scrape;
  ASSERT_TRUE(WaitUntil([&] {
    scrape = Get(kMetricsPort, "/metrics").body;
    return Sample(scrape, "binlog_sync_rows_applied_total{database=\"velmora\",table=\"t\",kind=\"insert\"}") == 1;
  })) << scrape;
  // Reads whichever scrape was taken last, so it serves again after the DROP. The label writes the
  // quote with a backslash before it.
  auto rows = [&](const std::string& kind) {
    return Sample(scrape, "binlog_sync_rows_applied_total{database=\"velmora\",table=\"we\\\"ird\",kind=\"" + kind +
                              "\"}");
  };
  EXPECT_EQ(rows("insert"), 3);
  EXPECT_EQ(rows("update"), 1);
  EXPECT_EQ(rows("delete"), 1);
  EXPECT_EQ(Sample(scrape, "binlog_sync_transactions_applied_total"), 5);
  EXPECT_EQ(Sample(scrape, "binlog_sync_statement_events_total{outcome=\"run\"}"), 0);
  // The last commit's position is saved after its rows are counted.
  std::string file, offset, gtid;
  EXPECT_TRUE(WaitUntil([&] {
    const std::string saved =
        servers->secondary->Sql("SELECT CONCAT_WS(' ', log_file, log_pos, gtid_state) FROM velmora.binlog_position");
    std::istringstream(saved) >> file >> offset >> gtid;
    // Table and endpoint are both read anew on each try, since the position may move between the
    // two reads.
    scrape = Get(kMetricsPort, "/metrics").body;
    return !offset.empty() && Sample(scrape, "binlog_sync_saved_position_offset_bytes") == std::stod(offset);
  })) << offset << "\n" << scrape;
  // The file index is the number after the last dot: 000003 gives 3.
  EXPECT_EQ(Sample(scrape, "binlog_sync_saved_position_file_index"), std::stod(file.substr(file.rfind('.') + 1)));
  // The local primary writes domain 0 only: "0-<server id>-<sequence>".
  ASSERT_EQ(gtid.rfind("0-", 0), 0u) << gtid;
  // The sequence is the part after the last dash: 0-1-60 gives 60.
  EXPECT_EQ(Sample(scrape, "binlog_sync_saved_position_gtid_sequence{domain=\"0\"}"),
            std::stod(gtid.substr(gtid.rfind('-') + 1)));

  servers->primary->Sql("DROP TABLE velmora.t");
  ASSERT_TRUE(WaitUntil([&] {
    scrape = Get(kMetricsPort, "/metrics").body;
    return Sample(scrape, "binlog_sync_statement_events_total{outcome=\"run\"}") == 1;
  })) << scrape;
  EXPECT_EQ(scrape.find("database=\"velmora\",table=\"t\""), std::string::npos) << scrape;
  // The namesake in the other database keeps its count, so series are dropped by database and
  // table, not by table name alone.
  EXPECT_EQ(Sample(scrape, "binlog_sync_rows_applied_total{database=\"other\",table=\"t\",kind=\"insert\"}"), 1);
  EXPECT_EQ(rows("insert"), 3);
}

// A socket connected to the endpoint; -1 on failure.
int Connect(bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kMetricsPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS and finishes later, so the descriptor
  // returned may still be connecting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed `fd` (end of stream or reset) within `limit`,
// sending `trickle` one byte a second meanwhile.
bool ClosedByPeer(int fd, std::chrono::seconds limit, const std::string& trickle = "") {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (size_t sent = 0; std::chrono::steady_clock::now() < until;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test program. The poll below, of up to a second, sets the pace between bytes.
    if (sent < trickle.size() && ::send(fd, &trickle[sent], 1, MSG_NOSIGNAL) == 1) ++sent;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Data that came before the close is read and dropped on each pass. Only end of stream or an
      // error other than EAGAIN counts as closed.
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}

int64_t RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmRSS:"; stoll passes over the blanks and stops before the
    // unit, so "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(MetricsEndpoint, HostileClientsLeaveTheServiceApplying) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // The thousand connections below are all open in this process. The limit is raised before
  // Launch, since a child process inherits it, and is capped by the hard limit, which the check
  // for 1100 guards.
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 1100u);

  Launch();
  Writer writer(1);
  ASSERT_TRUE(WaitUntil([] { return Count(*servers->secondary) > 20; }));
  // One scrape is served before memory is measured, so the cost of a first request is not counted
  // as growth.
  ASSERT_EQ(Get(kMetricsPort, "/metrics").status, 200);
  const int64_t rssBefore = RssKiB(proc_->pid());

  {
    // A 1 MB request line: cut off, not read whole.
    const int fd = Connect(true);
    ASSERT_GE(fd, 0);
    // Bounds the blocking send if the service stops reading. The result is ignored, because being
    // cut off partway is what is expected.
    timeval t{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    const std::string line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ClosedByPeer(fd, 5s));
    ::close(fd);
  }
  {
    // One byte a second: cut off at the connection's deadline.
    const int fd = Connect(true);
    ASSERT_GE(fd, 0);
    const auto began = std::chrono::steady_clock::now();
    // The request has 34 bytes and would take about that many seconds, so a close within 5 s
    // cannot come from a request that was completed.
    EXPECT_TRUE(ClosedByPeer(fd, 10s, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ::close(fd);
  }
  const int64_t appliedBefore = Count(*servers->secondary);
  {
    // A thousand at once, held open while rows go on applying.
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      // Non-blocking, so a connection the endpoint is slow to accept does not hold up the loop.
      const int fd = Connect(false);
      if (fd >= 0) fds.push_back(fd);
    }
    EXPECT_EQ(fds.size(), 1000u);
    // Counts from a figure taken before the crowd connected: more than 50 further rows must arrive
    // while every connection is still open.
    EXPECT_TRUE(WaitUntil([&] { return Count(*servers->secondary) > appliedBefore + 50; }));
    for (int fd : fds) ::close(fd);
  }
  // Retried for up to 20 s, since the endpoint may first have to get through the connections just
  // closed.
  EXPECT_TRUE(WaitUntil([] { return Get(kMetricsPort, "/metrics").status == 200; }, 20s, 200ms));
  EXPECT_EQ(Get(kMetricsPort, "/nowhere").status, 404);
  EXPECT_TRUE(proc_->running());
  const int64_t rssAfter = RssKiB(proc_->pid());
  // Both figures are in KiB, so the allowance is 32 MiB over the whole test.
  EXPECT_LT(rssAfter, rssBefore + 32 * 1024) << "RSS " << rssBefore << " KiB before, " << rssAfter << " after";
  writer.Stop();
  EXPECT_FALSE(writer.failed());
  EXPECT_TRUE(WaitUntil([] { return Count(*servers->primary) == Count(*servers->secondary); }));
}

}  // namespace
