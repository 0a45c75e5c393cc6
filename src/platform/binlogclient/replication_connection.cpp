#include "platform/binlogclient/replication_connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <mariadb_rpl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "platform/common/connect_options.h"

namespace binlog::detail {
namespace {

// Bounds a connect to a host that does not answer, so that a reconnect loop
// stays responsive to Close. Reads are bounded by the heartbeat period: an
// idle stream still receives heartbeats.
constexpr unsigned kConnectTimeoutSeconds = 5;
// Ending the dump session is only worth a short wait at a stop.
constexpr unsigned kEndSessionTimeoutSeconds = 1;

// Without the first two the primary refuses CRC32 streams and rewrites
// MariaDB's own events (GTID, checkpoints, annotations) into dummy queries;
// the third asks for heartbeats (in nanoseconds). Each new session needs them
// again.
std::string SessionSetup(const BinlogClientSettings& settings) {
  std::string sql = "SET @master_binlog_checksum=@@global.binlog_checksum, @mariadb_slave_capability=4";
  if (settings.heartbeatPeriod.count() > 0) {
    sql += fmt::format(", @master_heartbeat_period={}",
                       std::chrono::nanoseconds(settings.heartbeatPeriod).count());
  }
  return sql;
}

// Collation ids above 255 (uca1400 and friends) are listed only here on 10.10+;
// the fallback serves servers whose applicability table has no ID column.
constexpr std::string_view kCollationQuery =
    "SELECT ID, CHARACTER_SET_NAME FROM information_schema.COLLATION_CHARACTER_SET_APPLICABILITY";
constexpr std::string_view kCollationFallbackQuery =
    "SELECT ID, CHARACTER_SET_NAME FROM information_schema.COLLATIONS WHERE ID IS NOT NULL";

constexpr size_t kOkByte = 1;
constexpr size_t kEventHeaderSize = 19;

}  // namespace

bool IsConnectionLoss(unsigned code) {
  switch (code) {
    case 0:  // an end-of-stream packet: with dump flags 0, sent by a primary shutting down
    case CR_CONNECTION_ERROR:   // 2002
    case CR_CONN_HOST_ERROR:    // 2003
    case CR_SERVER_GONE_ERROR:  // 2006
    case CR_SERVER_LOST:        // 2013
      return true;
    default:
      return false;
  }
}

std::chrono::seconds ReadTimeout(const BinlogClientSettings& settings) {
  if (settings.heartbeatPeriod.count() <= 0) return std::chrono::seconds(0);
  const auto silence = settings.heartbeatPeriod * std::max(settings.heartbeatMissesAllowed, 1u);
  return std::chrono::ceil<std::chrono::seconds>(silence);  // the client counts whole seconds
}

ReplicationConnection::ReplicationConnection(st_mysql* mysql) : mysql_(mysql) {}

ReplicationConnection::~ReplicationConnection() {
  if (event_) mariadb_free_rpl_event(event_);
  if (rpl_) mariadb_rpl_close(rpl_);
  mysql_close(mysql_);
}

Failure ReplicationConnection::LastFailure() const {
  unsigned code = mysql_errno(mysql_);
  if (code != 0) return {code, mysql_error(mysql_)};
  if (rpl_ && mariadb_rpl_errno(rpl_) != 0) return {mariadb_rpl_errno(rpl_), mariadb_rpl_error(rpl_)};
  return {0, "the primary ended the stream"};  // an EOF packet
}

std::unique_ptr<ReplicationConnection> ReplicationConnection::Open(const BinlogClientSettings& settings,
                                                                   unsigned connectTimeout, unsigned readTimeout,
                                                                   Failure* failure) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql) {
    *failure = {CR_OUT_OF_MEMORY, "out of memory"};
    return nullptr;
  }
  std::unique_ptr<ReplicationConnection> conn(new ReplicationConnection(mysql));
  platform::SetConnectOptions(mysql, settings.host, settings.tls);
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (readTimeout != 0) mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  const platform::ConnectTarget target = platform::TargetOf(settings.host);
  if (!mysql_real_connect(mysql, target.host, settings.user.c_str(), settings.password.c_str(), nullptr, settings.port,
                          target.socket, 0)) {
    *failure = conn->LastFailure();
    return nullptr;
  }
  if (auto refused = platform::ClearTextRefusal(mysql, settings.tls)) {
    *failure = {CR_SSL_CONNECTION_ERROR, *refused};
    return nullptr;
  }
  return conn;
}

std::unique_ptr<ReplicationConnection> ReplicationConnection::Connect(const BinlogClientSettings& settings,
                                                                      Failure* failure) {
  std::unique_ptr<ReplicationConnection> conn =
      Open(settings, kConnectTimeoutSeconds, static_cast<unsigned>(ReadTimeout(settings).count()), failure);
  if (!conn) return nullptr;
  const std::string setup = SessionSetup(settings);
  if (mysql_real_query(conn->mysql_, setup.data(), setup.size()) != 0) {
    *failure = conn->LastFailure();
    failure->text = "failed to set up the replication session: " + failure->text;
    return nullptr;
  }
  return conn;
}

bool EndSession(const BinlogClientSettings& settings, uint64_t id, Failure* failure) {
  std::unique_ptr<ReplicationConnection> conn =
      ReplicationConnection::Open(settings, kEndSessionTimeoutSeconds, kEndSessionTimeoutSeconds, failure);
  if (!conn) return false;
  const std::string kill = fmt::format("KILL CONNECTION {}", id);
  if (mysql_real_query(conn->mysql_, kill.data(), kill.size()) == 0) return true;
  *failure = conn->LastFailure();
  // Gone already: what the KILL was for.
  return failure->code == ER_NO_SUCH_THREAD;
}

uint64_t ReplicationConnection::SessionId() const { return mysql_thread_id(mysql_); }

std::optional<std::string> ReplicationConnection::NegotiatedTls() const { return platform::NegotiatedTls(mysql_); }

std::optional<std::unordered_map<uint16_t, std::string>> ReplicationConnection::ReadCollations(Failure* failure) {
  for (std::string_view query : {kCollationQuery, kCollationFallbackQuery}) {
    if (mysql_real_query(mysql_, query.data(), query.size()) != 0) {
      *failure = LastFailure();
      continue;
    }
    MYSQL_RES* res = mysql_store_result(mysql_);
    if (!res) {
      *failure = LastFailure();
      continue;
    }
    std::unordered_map<uint16_t, std::string> map;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (row[0] && row[1]) map.emplace(static_cast<uint16_t>(std::strtoul(row[0], nullptr, 10)), row[1]);
    }
    mysql_free_result(res);
    return map;
  }
  failure->text = "failed to read the primary's collations: " + failure->text;
  return std::nullopt;
}

bool ReplicationConnection::StartDump(const BinlogClientSettings& settings, const std::string& file, uint64_t offset,
                                      const std::string& gtidState, Failure* failure) {
  if (!gtidState.empty()) {
    // Strict, and no duplicates skipped: a GTID the primary lacks is refused
    // rather than jumped over. The state is digits, dashes and commas only.
    const std::string sql = fmt::format(
        "SET @slave_connect_state='{}', @slave_gtid_strict_mode=1, @slave_gtid_ignore_duplicates=0", gtidState);
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      *failure = LastFailure();
      failure->text = "failed to set the GTID connect state: " + failure->text;
      return false;
    }
  }
  rpl_ = mariadb_rpl_init(mysql_);
  if (!rpl_) {
    *failure = LastFailure();
    failure->text = "failed to prepare replication: " + failure->text;
    return false;
  }
  mariadb_rpl_optionsv(rpl_, MARIADB_RPL_SERVER_ID, static_cast<unsigned>(settings.serverId));
  // Registration (COM_REGISTER_SLAVE) is sent only when a host is given; it is
  // what lists the client under SHOW SLAVE HOSTS.
  mariadb_rpl_optionsv(rpl_, MARIADB_RPL_HOST, settings.host.c_str());
  mariadb_rpl_optionsv(rpl_, MARIADB_RPL_PORT, static_cast<uint32_t>(settings.port));
  mariadb_rpl_optionsv(rpl_, MARIADB_RPL_FILENAME, file.c_str(), file.size());
  mariadb_rpl_optionsv(rpl_, MARIADB_RPL_START, static_cast<unsigned long>(offset));
  mariadb_rpl_optionsv(rpl_, MARIADB_RPL_FLAGS, 0u);
  if (mariadb_rpl_open(rpl_) != 0) {
    *failure = LastFailure();
    failure->text = "failed to request the binlog: " + failure->text;
    return false;
  }
  return true;
}

std::optional<std::span<const uint8_t>> ReplicationConnection::Fetch(Failure* failure) {
  MARIADB_RPL_EVENT* ev = mariadb_rpl_fetch(rpl_, event_);
  if (!ev) {
    event_ = nullptr;  // the library freed the event it was given
    *failure = LastFailure();
    return std::nullopt;
  }
  event_ = ev;
  if (ev->raw_data_size < kOkByte + kEventHeaderSize) {
    *failure = {CR_MALFORMED_PACKET, fmt::format("short packet of {} bytes in the binlog stream", ev->raw_data_size)};
    return std::nullopt;
  }
  return std::span<const uint8_t>(ev->raw_data + kOkByte, ev->raw_data_size - kOkByte);
}

void ReplicationConnection::Interrupt() {
  my_socket fd = mysql_get_socket(mysql_);
  if (fd != MARIADB_INVALID_SOCKET) shutdown(fd, SHUT_RDWR);
}

}  // namespace binlog::detail
