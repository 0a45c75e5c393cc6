#pragma once
// The connection settings a start reads from the environment, once, before
// any connection; each defaults to the built-in value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "binlog_sync/common/kept_schemas.h"
#include "platform/common/connect_options.h"
#include "platform/common/error.h"

namespace binlog_sync {

inline constexpr uint16_t kPrimaryPort = 3306;
inline constexpr uint16_t kSecondaryPort = 3307;

// One server as the service reaches it.
struct ServerAddress {
  std::string host = "127.0.0.1";  // or a Unix socket path
  uint16_t port = kPrimaryPort;
  std::string user = "root";
  platform::TlsSettings tls;
};

inline ServerAddress SecondaryAddress() {
  ServerAddress s;
  s.port = kSecondaryPort;
  return s;
}

// Where a start resumes the binlog: at the saved file:offset, or just past
// the saved GTID state (which survives a move to a promoted replica).
enum class PositionMode { kFile, kGtid };
// Where the metrics and health endpoint listens.
struct ListenAddress {
  std::string host;  // an IP address or a host name; never empty
  uint16_t port = 0;
};

struct StartSettings {
  ServerAddress primary;
  ServerAddress secondary = SecondaryAddress();
  // The secondary connections' default database, which holds the position table.
  std::string secondaryDatabase = "velmora";
  uint32_t serverId = 100;  // on the replication link
  // Tags the log lines and names the checkpoint file.
  std::string name = "mariadb-primary";
  // BINLOG_SYNC_SCHEMAS.
  KeptSchemas schemas;
  PositionMode positionMode = PositionMode::kFile;  // BINLOG_SYNC_POSITION
  // BINLOG_SYNC_METRICS_ADDR; unset, no endpoint.
  std::optional<ListenAddress> metricsAddress;
  // BINLOG_SYNC_MAX_LAG_S: lag above it fails the health check.
  std::optional<int64_t> maxLagSeconds;
};

// The value of an environment variable; nullopt when it is not set.
using VariableLookup = std::function<std::optional<std::string>(const char* variable)>;

// The settings the variables give; the first bad value is an error naming
// its variable and what it accepts.
platform::Result<StartSettings> ParseStartSettings(const VariableLookup& lookup);
platform::Result<StartSettings> StartSettingsFromEnvironment();

// The values in use, for the log; no password.
std::string DescribeStartSettings(const StartSettings& settings);

}  // namespace binlog_sync
